// Fuzzes the Snappy frame reader: any bytes, delivered in any pieces, give decoded data or an
// error, never a crash, and never more than one block of decoded data per chunk. Also checks
// that what the writer frames reads back unchanged.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tunnel-lib/io/compress.h"

namespace {

using trllib::io::SnappyReader;
using trllib::io::SnappyWriter;

// Feeds `data` to `r`, `step` bytes at most per piece; appends the decoded bytes to `out`.
// Returns true at a clean end of stream.
bool Feed(SnappyReader& r, const std::uint8_t* data, std::size_t size, std::size_t step,
          std::string& out) {
  std::size_t off = 0;
  char take[3000];
  for (;;) {
    while (r.Pending() > 0) {
      const std::size_t n = r.Take(boost::asio::buffer(take, 1 + (off % sizeof take)));
      out.append(take, n);
    }
    if (r.error()) return false;
    if (off == size) return r.Ended() == boost::asio::error::eof;
    auto want = r.Want();
    if (want.size() == 0) __builtin_trap();
    const std::size_t n = std::min({want.size(), size - off, step});
    std::memcpy(want.data(), data + off, n);
    off += n;
    if (r.Got(n)) return false;
    if (r.Pending() > trllib::io::kSnappyMaxBlockSize) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SnappyReader* reader = new SnappyReader;
  static SnappyWriter* writer = new SnappyWriter;

  // The reader on arbitrary input, in pieces whose size the first byte picks.
  const std::size_t step = size > 0 ? 1 + data[0] * 37 : 1;
  std::string out;
  reader->Reset();
  Feed(*reader, data, size, step, out);

  // Framed by the writer, the same bytes read back unchanged.
  std::string wire;
  writer->Reset();
  for (std::size_t off = 0; off < size;) {
    auto frame = writer->Encode(data + off, size - off);
    for (const auto& b : frame.bytes) wire.append(static_cast<const char*>(b.data()), b.size());
    off += frame.consumed;
  }
  std::string back;
  reader->Reset();
  const bool clean =
      Feed(*reader, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), step, back);
  if (!clean || back.size() != size || std::memcmp(back.data(), data, size) != 0) {
    __builtin_trap();
  }
  return 0;
}

// Fuzzes the Snappy frame reader: any bytes, delivered in any pieces, give decoded data or an
// error, never a crash, and never more than one block of decoded data per chunk. Also checks
// that what the writer frames reads back unchanged.
#include <snappy.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tunnel-lib/io/compress.h"
#include "tunnel-lib/io/crc32c.h"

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

// Writes the right checksum into every data chunk of `wire` whose body decodes, so that the
// fuzzer reaches the paths behind the checksum check.
void RepairChecksums(std::string& wire) {
  std::string decoded;
  for (std::size_t off = 0; off + 4 <= wire.size();) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(wire.data() + off);
    const std::size_t len = h[1] | h[2] << 8 | h[3] << 16;
    if (off + 4 + len > wire.size()) break;
    char* body = wire.data() + off + 4;
    if ((h[0] == 0x00 || h[0] == 0x01) && len >= 4) {
      const char* payload = body + 4;
      std::size_t n = len - 4;
      if (h[0] == 0x00) {
        // Only blocks the reader accepts: Uncompress would first make room for any length.
        std::size_t dlen = 0;
        if (!snappy::GetUncompressedLength(payload, n, &dlen) ||
            dlen > trllib::io::kSnappyMaxBlockSize || !snappy::Uncompress(payload, n, &decoded)) {
          decoded.clear();
        }
        payload = decoded.data();
        n = decoded.size();
      }
      const std::uint32_t crc = trllib::io::MaskedCrc32c(payload, n);
      for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(crc >> (8 * i));
    }
    off += 4 + len;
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
  if (size > 1 && (data[0] & 1)) {
    std::string repaired(reinterpret_cast<const char*>(data) + 1, size - 1);
    RepairChecksums(repaired);
    out.clear();
    reader->Reset();
    Feed(*reader, reinterpret_cast<const std::uint8_t*>(repaired.data()), repaired.size(), step,
         out);
  }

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

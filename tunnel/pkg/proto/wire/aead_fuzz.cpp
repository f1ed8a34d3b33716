// The authenticated stream's reader on hostile input. The first byte picks the cipher, the
// read sizes and the mode: either the rest is the whole wire, or it is XORed onto a stream that
// was sealed properly. Every input must end in an error or the end of the stream, never a
// crash, and what the reader hands out must be a prefix of what was sealed: a damaged record
// is never delivered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

#include "tunnel/pkg/msg/testing_stream.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"

namespace wire = trl::wire;

namespace {

wire::Key KeyOf(std::uint8_t seed) {
  wire::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// The stream the XOR mode damages, sealed once per cipher.
const std::string& Plain() {
  static const std::string p = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s.push_back(static_cast<char>(i * 31 + 7));
    return s;
  }();
  return p;
}

std::string Seal(wire::Algorithm a) {
  boost::asio::io_context io;
  auto mem = std::make_shared<trl::msg::testing::MemoryStream>(io.get_executor(), "");
  wire::AEADStreamTestHooks hooks;
  hooks.sendNonce.assign(wire::StreamNonceSize(a), 0xAB);
  auto s = wire::NewAEADStream(mem, a, KeyOf(1), KeyOf(2), hooks);
  if (!s) std::abort();
  boost::asio::co_spawn(
      io,
      [s = *s]() -> common::Task<void> {
        // Records of 3, 1000, 2500 and the rest.
        std::size_t at = 0;
        for (std::size_t n :
             {std::size_t{3}, std::size_t{1000}, std::size_t{2500}, std::size_t{0}}) {
          if (n == 0) n = Plain().size() - at;
          if (!co_await common::WriteAll(*s, boost::asio::buffer(Plain().data() + at, n))) {
            std::abort();
          }
          at += n;
        }
      },
      boost::asio::detached);
  io.run();
  return mem->output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const wire::Algorithm a =
      data[0] & 1 ? wire::Algorithm::kXChaCha20Poly1305 : wire::Algorithm::kAES256GCM;
  const bool damage = data[0] & 2;
  const std::size_t read_size = std::size_t{16} << (data[0] >> 5);  // 16 .. 2048
  static const std::string sealed[2] = {Seal(wire::Algorithm::kAES256GCM),
                                        Seal(wire::Algorithm::kXChaCha20Poly1305)};
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  bool intact = false;
  if (damage) {
    std::string w = sealed[data[0] & 1];
    for (std::size_t i = 0; i < input.size() && i < w.size(); ++i) w[i] ^= input[i];
    intact = w == sealed[data[0] & 1];
    input = std::move(w);
  }

  boost::asio::io_context io;
  auto mem = std::make_shared<trl::msg::testing::MemoryStream>(io.get_executor(), input);
  mem->read_chunk = 1 + data[0] * 37 % 5000;
  auto s = wire::NewAEADStream(mem, a, KeyOf(2), KeyOf(1));
  if (!s) std::abort();
  std::string got;
  common::Error end;
  boost::asio::co_spawn(
      io,
      [s = *s, &got, &end, read_size]() -> common::Task<void> {
        std::string buf(read_size, '\0');
        for (;;) {
          auto n = co_await common::ReadSome(*s, boost::asio::buffer(buf));
          if (!n) {
            end = n.error();
            co_return;
          }
          got.append(buf.data(), *n);
        }
      },
      boost::asio::detached);
  io.run();
  if (damage) {
    if (got.size() > Plain().size() || std::memcmp(got.data(), Plain().data(), got.size()) != 0) {
      std::abort();
    }
    if (intact && (got != Plain() || !common::IsEOF(end))) std::abort();
  }
  return 0;
}

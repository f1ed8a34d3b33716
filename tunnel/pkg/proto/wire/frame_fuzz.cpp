// Feeds arbitrary bytes to the v2 frame reader, V2ReadWriter and the hello decoders: every input
// must give frames, messages or errors, never a crash; what decodes must encode again; and the
// reader must never ask for more than one frame payload at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "tunnel/pkg/msg/msg.h"
#include "tunnel/pkg/msg/testing_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"

namespace wire = trl::wire;

namespace {

void CheckHello(const wire::Frame& f) {
  if (f.type == wire::kFrameClientHello) {
    auto h = wire::DecodeClientHello(f.payload);
    if (h && !wire::DecodeClientHello(wire::EncodeClientHello(*h))) std::abort();
  } else if (f.type == wire::kFrameServerHello) {
    auto h = wire::DecodeServerHello(f.payload);
    if (!h) return;
    if (!wire::DecodeServerHello(wire::EncodeServerHello(*h))) std::abort();
    auto offer = wire::BuildClientHello("tcp", false, true);
    if (!offer) std::abort();
    auto n = wire::ValidateServerHello(*offer, *h);
    if (n && n->algorithm) (void)wire::NewCryptoContext(*n->algorithm, "", f.payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  auto stream = std::make_shared<trl::msg::testing::MemoryStream>(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  stream->read_chunk = 1 + data[0] % 64;
  const bool frames = data[0] & 0x80;
  boost::asio::co_spawn(
      io,
      [stream, frames]() -> common::Task<void> {
        wire::V2ReadWriter rw(stream);
        for (int i = 0; stream->remaining() > 0; ++i) {
          if (frames) {
            auto f = co_await wire::ReadFrame(*stream);
            if (f) CheckHello(*f);
          } else if (i % 2 == 0) {
            auto m = co_await rw.ReadMsg();
            if (m && !wire::PackMessage(**m)) std::abort();
          } else {
            trl::msg::LoginResp target;
            if (co_await rw.ReadMsgInto(target) && !wire::PackMessage(target)) std::abort();
          }
        }
      },
      boost::asio::detached);
  io.run();
  if (stream->largest_read > wire::kMaxFramePayload) std::abort();
  return 0;
}

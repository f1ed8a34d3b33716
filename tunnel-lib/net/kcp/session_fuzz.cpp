// Fuzzes a listener's datagram input path: what arrives from three senders goes through the
// listener's dispatch (new session, known session, replacement) into the sessions' FEC decoder
// and control block, and the sessions answer through the real socket (to senders that never
// read). The input is a script of records, each an operation byte and its operands:
//   0: a raw datagram from sender (op >> 2) % 3: u16 length, bytes;
//   1: a well-formed data shard from that sender: conv index, cmd, sn, una, u8 length, data;
//   2: the end of a batch (replies leave, readers are woken) and a turn of the event loop;
//   3: every accepted session is read as far as it has data, or written to.
// Whatever arrives, nothing may crash, leak or read out of bounds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel-lib/net/kcp/fec.h"
#include "tunnel-lib/net/kcp/kcp.h"
#include "tunnel-lib/net/kcp/session.h"

namespace {

namespace asio = boost::asio;
namespace kcp = trllib::net::kcp;
using udp = asio::ip::udp;

constexpr std::uint32_t kConvs[] = {0x11111111, 0x22222222, 0};

common::Task<void> AcceptAll(kcp::ListenerPtr l, std::vector<kcp::SessionPtr>* out) {
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) co_return;
    out->push_back(*s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  // Where the sessions' answers go: bound, never read (the kernel drops what overflows).
  static udp::socket senders[3] = {udp::socket(io, {asio::ip::address_v4::loopback(), 0}),
                                   udp::socket(io, {asio::ip::address_v4::loopback(), 0}),
                                   udp::socket(io, {asio::ip::address_v4::loopback(), 0})};
  kcp::SessionConfig cfg;
  cfg.socket_buffer = 64 << 10;
  auto listener =
      kcp::Listener::Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, cfg).value();
  std::vector<kcp::SessionPtr> accepted;
  asio::co_spawn(io, AcceptAll(listener, &accepted), asio::detached);
  kcp::FecEncoder enc[3];
  std::vector<std::uint8_t> d;
  std::vector<std::uint8_t> buf(4096);

  std::size_t i = 0;
  auto byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = byte();
    const int from = (op >> 2) % 3;
    const udp::endpoint sender = senders[from].local_endpoint();
    switch (op & 3) {
      case 0: {
        std::size_t n = byte();
        n |= std::size_t{byte()} << 8;
        n = std::min({n, size - i, std::size_t{1500}});
        listener->Input({data + i, n}, sender);
        i += n;
        break;
      }
      case 1: {
        kcp::SegmentHeader h;
        h.conv = kConvs[byte() % 3];
        h.cmd = static_cast<std::uint8_t>(kcp::kCmdPush + byte() % 4);
        h.sn = byte();
        h.una = byte();
        h.wnd = 512;
        h.len = std::min<std::uint32_t>(byte(), static_cast<std::uint32_t>(size - i));
        if (h.cmd != kcp::kCmdPush) h.len = 0;
        d.assign(kcp::kFecDataOverhead + kcp::kOverhead + h.len, 0);
        kcp::EncodeSegmentHeader(h, d.data() + kcp::kFecDataOverhead);
        std::memcpy(d.data() + kcp::kFecDataOverhead + kcp::kOverhead, data + i, h.len);
        i += h.len;
        const auto parity = enc[from].Encode(d);
        listener->Input(d, sender);
        // Now and then a parity shard is lost on the way, so that groups get rebuilt.
        for (std::size_t p = 0; p < parity.size(); ++p) {
          if ((op >> 4) % 4 != p) listener->Input(parity[p], sender);
        }
        break;
      }
      case 2:
        listener->FinishInput();
        io.poll();
        break;
      case 3:
        for (auto& s : accepted) {
          boost::system::error_code ec;
          while (s->TryReadSome(asio::buffer(buf), ec) > 0) {
          }
          if (op & 0x80) {
            s->async_write_some(asio::buffer(buf.data(), 2000),
                                [](boost::system::error_code, std::size_t) {});
          }
          if (op & 0x40) s->Close();
        }
        break;
    }
  }
  listener->FinishInput();
  io.poll();
  for (auto& s : accepted) s->Close();
  listener->Close();
  accepted.clear();
  io.restart();
  io.poll();
  io.restart();
  return 0;
}

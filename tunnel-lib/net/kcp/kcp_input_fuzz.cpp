// Fuzzes the control block's datagram input. The input is a script of records, each an
// operation byte and its operand: a datagram to take in (regular or recovered; its segments'
// conv mostly set to the block's own), a clock step
// followed by Update, a read, or a write. Whatever the datagrams say, the block must not
// crash, and every datagram it sends must fit the MTU and decode into whole segments of this
// conversation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tunnel-lib/net/kcp/kcp.h"

namespace {

using trllib::net::kcp::Config;
using trllib::net::kcp::ControlBlock;
using trllib::net::kcp::DecodeSegmentHeader;
using trllib::net::kcp::kOverhead;
using trllib::net::kcp::SegmentHeader;

constexpr std::uint32_t kConv = 0x4b5a0102;
constexpr std::uint8_t kConvBytes[4] = {0x02, 0x01, 0x5a, 0x4b};  // little-endian

void CheckDatagram(std::span<const std::uint8_t> d, const Config& cfg) {
  if (d.size() > cfg.mtu || d.size() < cfg.reserved + kOverhead) __builtin_trap();
  std::size_t pos = cfg.reserved;
  while (pos < d.size()) {
    if (d.size() - pos < kOverhead) __builtin_trap();
    const SegmentHeader h = DecodeSegmentHeader(d.data() + pos);
    if (h.conv != kConv || h.frg != 0 || h.len > d.size() - pos - kOverhead) __builtin_trap();
    pos += kOverhead + h.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config cfg;
  cfg.reserved = 8;
  cfg.snd_wnd = 8;
  cfg.rcv_wnd = 16;
  std::uint32_t now = 0;
  ControlBlock kcp(
      kConv, cfg, [&](std::span<std::uint8_t> d) { CheckDatagram(d, cfg); }, [&] { return now; });
  std::vector<std::uint8_t> datagram(0x800);
  std::vector<std::uint8_t> buf(8192);  // the largest read or write below fits
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t op = data[i++];
    const std::size_t arg = op >> 2;
    switch (op & 3) {
      case 0: {  // a datagram of up to 2 KiB, its length in the next two bytes
        if (size - i < 2) return 0;
        std::size_t n = (data[i] | data[i + 1] << 8) & 0x7ff;
        i += 2;
        n = std::min(n, size - i);
        // Mostly this conversation's segments, so that the fuzzer explores past the conv check.
        std::memcpy(datagram.data(), data + i, n);
        if ((arg & 2) == 0) {
          for (std::size_t pos = 0; n - pos >= kOverhead;) {
            std::memcpy(datagram.data() + pos, kConvBytes, 4);
            const SegmentHeader h = DecodeSegmentHeader(datagram.data() + pos);
            if (h.len > n - pos - kOverhead) break;
            pos += kOverhead + h.len;
          }
        }
        kcp.Input(std::span(datagram.data(), n), (arg & 1) == 0);
        i += n;
        break;
      }
      case 1:
        now += static_cast<std::uint32_t>(arg * arg * 7);
        kcp.Update();
        break;
      case 2: {
        const std::size_t ready = kcp.PeekSize();
        const std::size_t room = arg * 61 + 1;
        const std::size_t got = kcp.Recv(std::span(buf.data(), room));
        // Everything ready fits or the buffer fills; a read that frees a slot of a full queue
        // makes segments held behind it ready, so there may be more to read afterwards.
        if (got != std::min(ready, room) || kcp.PeekSize() < ready - got) __builtin_trap();
        break;
      }
      default:
        kcp.Send(std::span(buf.data(), arg * 97));
        break;
    }
  }
  // Let the block run on for a while; it must keep its own timing sane.
  for (int step = 0; step < 64; ++step) {
    const auto due = kcp.Check();
    if (!due) break;
    if (static_cast<std::int32_t>(*due - now) < 0) __builtin_trap();
    now = *due;
    kcp.Update();
  }
  return 0;
}

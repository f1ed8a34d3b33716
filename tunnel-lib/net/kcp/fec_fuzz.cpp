// Fuzzes the FEC decoder. Odd first byte: arbitrary datagrams (many given a plausible FEC
// header, with seqids near 0 or near the wrap) at advancing times; every delivered span must
// lie inside the datagram it came from or inside a rebuilt shard, and the decoder must stay
// within its limits. Even first byte: groups from the encoder with input-chosen lengths and
// losses; a group that lost at most three shards must reach KCP whole.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel-lib/net/kcp/fec.h"

namespace {

namespace kcp = trllib::net::kcp;

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool Empty() const { return n_ == 0; }
  std::uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::size_t Take(std::uint8_t* out, std::size_t want) {
    const std::size_t n = std::min(want, n_);
    std::memcpy(out, p_, n);
    p_ += n;
    n_ -= n;
    return n;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Arbitrary(Input& in) {
  kcp::FecDecoder dec;
  std::int64_t now = 0;
  std::uint8_t buf[2048];
  while (!in.Empty()) {
    const std::uint8_t c = in.Byte();
    std::size_t len = in.Byte() | (c & 7) << 8;
    std::size_t at = 0;
    if (c & 0x80) {
      // A header whose type fits the slot, mostly: the decoder's bookkeeping gets exercised.
      const std::uint32_t base = (c & 0x08) ? kcp::kFecPaws - 26 : 0;
      const std::uint32_t seqid = (base + (in.Byte() & 0x3f)) % kcp::kFecPaws;
      const bool data = (seqid % kcp::kFecGroupShards < kcp::kFecDataShards) != ((c & 0x10) != 0);
      for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(seqid >> (8 * i));
      buf[4] = data ? kcp::kFecTypeData : kcp::kFecTypeParity;
      buf[5] = 0;
      at = 6;
    }
    len = at + in.Take(buf + at, std::min(len, sizeof buf - at));
    now += (c & 0x40) ? kcp::kFecExpireMs / 2 : (c & 0x20) ? 1 : 0;
    const std::uint8_t* lo = buf;
    const std::uint8_t* hi = buf + len;
    dec.Decode(std::span<const std::uint8_t>(buf, len), now,
               [&](std::span<const std::uint8_t> b, bool recovered) {
                 if (!recovered) {
                   Check(b.data() >= lo && b.data() + b.size() <= hi);
                 } else {
                   Check(b.size() + kcp::kFecDataOverhead <= kcp::kFecMaxDatagram);
                 }
                 unsigned sum = 0;  // every byte must be readable
                 for (auto x : b) sum += x;
                 return sum % 7 != 0;
               });
    Check(dec.Pending() <= kcp::kFecRxLimit);
  }
}

void Groups(Input& in) {
  kcp::FecEncoder enc;
  kcp::FecDecoder dec;
  std::uint8_t buf[kcp::kFecMaxDatagram];
  while (!in.Empty()) {
    std::vector<std::vector<std::uint8_t>> wire, sent, got;
    for (int i = 0; i < kcp::kFecDataShards; ++i) {
      const std::size_t n = (in.Byte() * 37u + in.Byte()) % (kcp::kFecMaxDatagram - 7);
      for (std::size_t j = 0; j < n; ++j)
        buf[kcp::kFecDataOverhead + j] = static_cast<std::uint8_t>(j * 13 + i);
      const std::span<std::uint8_t> d(buf, kcp::kFecDataOverhead + n);
      sent.emplace_back(d.begin() + kcp::kFecDataOverhead, d.end());
      auto parity = enc.Encode(d);
      wire.emplace_back(d.begin(), d.end());
      for (auto p : parity) wire.emplace_back(p.begin(), p.end());
    }
    const unsigned lost = (in.Byte() | in.Byte() << 8) & 0x1fff;
    for (int i = 0; i < kcp::kFecGroupShards; ++i) {
      if (lost >> i & 1) continue;
      dec.Decode(wire[i], 0, [&](std::span<const std::uint8_t> b, bool) {
        got.emplace_back(b.begin(), b.end());
      });
    }
    if (__builtin_popcount(lost) <= kcp::kFecParityShards) {
      std::sort(sent.begin(), sent.end());
      std::sort(got.begin(), got.end());
      Check(got == sent);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in(data + 1, size - 1);
  if (data[0] & 1) {
    Arbitrary(in);
  } else {
    Groups(in);
  }
  return 0;
}

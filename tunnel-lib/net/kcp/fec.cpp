#include "tunnel-lib/net/kcp/fec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace trllib::net::kcp {
namespace {

constexpr std::size_t kMaxPayload = kFecMaxDatagram - kFecHeaderSize;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutHeader(std::uint8_t* p, std::uint32_t seqid, std::uint16_t type) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(seqid >> (8 * i));
  Put16(p + 4, type);
}

// Order of seqids on the wrapping counter, as a signed distance.
std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

bool IsFecDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kFecHeaderSize) return false;
  const std::uint16_t type = Get16(datagram.data() + 4);
  return type == kFecTypeData || type == kFecTypeParity;
}

FecEncoder::FecEncoder(std::uint32_t first_seqid)
    : rs_(kFecDataShards, kFecParityShards),
      next_(first_seqid),
      storage_(kFecGroupShards * kFecMaxDatagram, 0) {
  if (first_seqid % kFecGroupShards != 0 || first_seqid >= kFecPaws) std::abort();
  for (int i = 0; i < kFecGroupShards; ++i) shards_[i] = storage_.data() + i * kFecMaxDatagram;
}

FecEncoder::Parity FecEncoder::Encode(std::span<std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  if (n < kFecDataOverhead || n > kFecMaxDatagram) std::abort();
  PutHeader(datagram.data(), next_++, kFecTypeData);
  Put16(datagram.data() + kFecHeaderSize, static_cast<std::uint16_t>(n - kFecHeaderSize));
  std::memcpy(shards_[count_] + kFecHeaderSize, datagram.data() + kFecHeaderSize,
              n - kFecHeaderSize);
  lengths_[count_] = n;
  longest_ = std::max(longest_, n);
  if (++count_ < kFecDataShards) return {};

  // The code runs over equal lengths: pad the shorter shards with zeros (the receiver pads the
  // same way before it rebuilds).
  const std::size_t len = longest_ - kFecHeaderSize;
  std::array<const std::uint8_t*, kFecDataShards> data;
  std::array<std::uint8_t*, kFecParityShards> parity;
  for (int i = 0; i < kFecDataShards; ++i) {
    std::memset(shards_[i] + lengths_[i], 0, longest_ - lengths_[i]);
    data[i] = shards_[i] + kFecHeaderSize;
  }
  for (int p = 0; p < kFecParityShards; ++p) {
    std::uint8_t* d = shards_[kFecDataShards + p];
    parity[p] = d + kFecHeaderSize;
    PutHeader(d, next_, kFecTypeParity);
    next_ = (next_ + 1) % kFecPaws;
    parity_[p] = {d, longest_};
  }
  rs_.Encode(data, parity, len);
  count_ = 0;
  longest_ = 0;
  return parity_;
}

FecDecoder::FecDecoder()
    : rs_(kFecDataShards, kFecParityShards),
      storage_((kFecRxLimit + 1 + kFecParityShards) * kMaxPayload, 0) {
  std::uint8_t* p = storage_.data();
  for (auto& b : free_) {
    b = p;
    p += kMaxPayload;
  }
  free_len_ = free_.size();
  for (auto& b : recovered_) {
    b = p;
    p += kMaxPayload;
  }
}

void FecDecoder::DecodeImpl(std::span<const std::uint8_t> datagram, std::int64_t now_ms,
                            DeliverFn fn, void* ctx) {
  if (!IsFecDatagram(datagram)) {
    fn(ctx, datagram, false);
    return;
  }
  if (datagram.size() < kFecDataOverhead || datagram.size() > kFecMaxDatagram) {
    ++stats_.InErrs;
    return;
  }
  const bool data = Get16(datagram.data() + 4) == kFecTypeData;
  if (!data) ++stats_.FECParityShards;
  const int rebuilt = Insert(datagram, now_ms);
  if (data) fn(ctx, datagram.subspan(kFecDataOverhead), false);
  for (int i = 0; i < rebuilt; ++i) {
    // A rebuilt payload carries its own length in front; padding follows it.
    const std::uint8_t* r = recovered_[i];
    const std::size_t size = Get16(r);
    if (size < 2 || size > recovered_len_) {
      ++stats_.FECErrs;
      continue;
    }
    if (fn(ctx, std::span<const std::uint8_t>(r + 2, size - 2), true)) ++stats_.FECRecovered;
  }
}

int FecDecoder::Insert(std::span<const std::uint8_t> datagram, std::int64_t now_ms) {
  const std::uint32_t seqid = Get32(datagram.data());
  const bool data = Get16(datagram.data() + 4) == kFecTypeData;
  const auto slot = static_cast<int>(seqid % kFecGroupShards);
  // A shard in a slot of the other kind is not of a 10+3 group; it cannot help any recovery.
  if ((slot < kFecDataShards) != data) return 0;

  // File it in seqid order, searching from the newest; a seqid seen before is a duplicate.
  std::size_t at = 0;
  for (std::size_t i = rx_len_; i-- > 0;) {
    if (rx_[i].seqid == seqid) return 0;
    if (Diff(seqid, rx_[i].seqid) > 0) {
      at = i + 1;
      break;
    }
  }
  Entry e{seqid, data, static_cast<std::uint16_t>(datagram.size() - kFecHeaderSize), now_ms,
          free_[--free_len_]};
  std::memcpy(e.buf, datagram.data() + kFecHeaderSize, e.len);
  std::copy_backward(rx_.begin() + at, rx_.begin() + rx_len_, rx_.begin() + rx_len_ + 1);
  rx_[at] = e;
  ++rx_len_;

  // The group's shards sit next to each other in rx_, at most `slot` of them before this one.
  int rebuilt = 0;
  const std::uint32_t begin = seqid - slot;
  const std::uint32_t end = begin + kFecGroupShards - 1;
  const std::size_t search_begin = at >= static_cast<std::size_t>(slot) ? at - slot : 0;
  const std::size_t search_end = std::min(search_begin + kFecGroupShards, rx_len_);
  if (search_end - search_begin >= static_cast<std::size_t>(kFecDataShards)) {
    std::array<std::uint8_t*, kFecGroupShards> shards{};
    std::array<bool, kFecGroupShards> present{};
    std::array<std::uint16_t, kFecGroupShards> lens{};
    std::size_t first = 0;
    std::size_t count = 0;
    int data_count = 0;
    int present_count = 0;
    std::size_t longest = 0;
    for (std::size_t i = search_begin; i < search_end; ++i) {
      const Entry& x = rx_[i];
      if (Diff(x.seqid, end) > 0) break;
      if (Diff(x.seqid, begin) < 0) continue;
      const auto s = x.seqid % kFecGroupShards;
      if (count++ == 0) first = i;
      if (!present[s]) ++present_count;
      shards[s] = x.buf;
      present[s] = true;
      lens[s] = x.len;
      if (x.data) ++data_count;
      longest = std::max<std::size_t>(longest, x.len);
    }
    if (data_count == kFecDataShards) {
      Erase(first, count);
    } else if (count >= static_cast<std::size_t>(kFecDataShards)) {
      if (present_count >= kFecDataShards) {
        for (int s = 0; s < kFecGroupShards; ++s) {
          if (present[s]) {
            std::memset(shards[s] + lens[s], 0, longest - lens[s]);
          } else if (s < kFecDataShards) {
            shards[s] = recovered_[rebuilt++];
          }
        }
        recovered_len_ = longest;
        if (!rs_.ReconstructData(shards, present, longest)) rebuilt = 0;
      }
      Erase(first, count);
    }
  }

  if (rx_len_ > kFecRxLimit) {
    if (rx_[0].data) ++stats_.FECShortShards;
    Erase(0, 1);
  }
  std::size_t expired = 0;
  while (expired < rx_len_ && now_ms - rx_[expired].ts > kFecExpireMs) ++expired;
  if (expired > 0) Erase(0, expired);
  return rebuilt;
}

void FecDecoder::Erase(std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) free_[free_len_++] = rx_[i].buf;
  std::copy(rx_.begin() + first + count, rx_.begin() + rx_len_, rx_.begin() + first);
  rx_len_ -= count;
}

}  // namespace trllib::net::kcp

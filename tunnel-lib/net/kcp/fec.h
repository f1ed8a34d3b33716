// Forward error correction of KCP datagrams: every datagram KCP outputs becomes a data shard,
// and after every 10 data shards the encoder adds 3 parity shards (Reed-Solomon), so that the
// receiver can rebuild up to 3 lost datagrams of each group of 13 without a retransmission.
//
// Wire layout (all integers little-endian):
//
//   data:   | seqid u32 | type u16 = 0xf1 | size u16 | KCP bytes ...  |   size = 2 + KCP bytes
//   parity: | seqid u32 | type u16 = 0xf2 | parity bytes (longest - 6) |
//
// seqid counts data and parity shards together; seqid % 13 is the shard's slot in its group
// (0..9 data, 10..12 parity). A shard's payload is the datagram from offset 6 (the size field
// and the KCP bytes), zero-padded to the group's longest for the code; data datagrams travel
// unpadded. A datagram whose u16 at offset 4 is not 0xf1 or 0xf2 is a bare KCP datagram (the
// KCP command and fragment bytes sit there and never take these values).
//
// Pure computation on caller-owned bytes: no I/O, no clock of its own (the decoder is handed
// the time), no allocation per datagram. An encoder and a decoder each belong to one session
// and are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "tunnel-lib/net/kcp/reed_solomon.h"

namespace trllib::net::kcp {

inline constexpr std::size_t kFecHeaderSize = 6;  // seqid, type
// What a data datagram reserves in front of its KCP bytes: the header and the size field.
inline constexpr std::size_t kFecDataOverhead = kFecHeaderSize + 2;
inline constexpr std::uint16_t kFecTypeData = 0xf1;
inline constexpr std::uint16_t kFecTypeParity = 0xf2;
inline constexpr int kFecDataShards = 10;
inline constexpr int kFecParityShards = 3;
inline constexpr int kFecGroupShards = kFecDataShards + kFecParityShards;
// seqid wraps to 0 after the last parity shard below this (a whole number of groups, so that
// slots stay aligned across the wrap).
inline constexpr std::uint32_t kFecPaws = 0xffffffffu / kFecGroupShards * kFecGroupShards;
// The largest datagram either side handles (KCP's MTU is at most this).
inline constexpr std::size_t kFecMaxDatagram = 1500;
// The decoder holds at most this many shards of unfinished groups, dropping the oldest...
inline constexpr std::size_t kFecRxLimit = 3 * kFecGroupShards;
// ...and drops those that have waited longer than this.
inline constexpr std::int64_t kFecExpireMs = 60000;

// True when `datagram` carries an FEC header (a data or a parity shard).
bool IsFecDatagram(std::span<const std::uint8_t> datagram);

class FecEncoder {
 public:
  // The parity datagrams that follow a data datagram: none, or the group's 3.
  using Parity = std::span<const std::span<const std::uint8_t>>;

  // REQUIRES: first_seqid % kFecGroupShards == 0 and first_seqid < kFecPaws (a peer starts
  // at 0; other starts are for tests of the wrap).
  explicit FecEncoder(std::uint32_t first_seqid = 0);
  FecEncoder(const FecEncoder&) = delete;
  FecEncoder& operator=(const FecEncoder&) = delete;

  // Makes `datagram` a data shard: writes the header and the size field into its first
  // kFecDataOverhead bytes (the KCP bytes follow them) and keeps a copy for the group's
  // parity. After the 10th data shard of a group, returns the 3 parity datagrams to send right
  // after it; they stay valid until the next call.
  // REQUIRES: kFecDataOverhead <= datagram.size() <= kFecMaxDatagram.
  Parity Encode(std::span<std::uint8_t> datagram);

  std::uint32_t NextSeqid() const { return next_; }

 private:
  ReedSolomon rs_;
  std::uint32_t next_;
  int count_ = 0;            // data shards of the current group so far
  std::size_t longest_ = 0;  // longest datagram of the current group
  std::vector<std::uint8_t> storage_;
  // Shard i's datagram image: data shards from offset 6 hold their copy, parity shards their
  // header and parity bytes.
  std::array<std::uint8_t*, kFecGroupShards> shards_{};
  std::array<std::size_t, kFecDataShards> lengths_{};
  std::array<std::span<const std::uint8_t>, kFecParityShards> parity_{};
};

// kcp-go's names, so that figures compare with a kcp-go peer's.
struct FecStats {
  std::uint64_t FECRecovered = 0;     // rebuilt datagrams that KCP accepted
  std::uint64_t FECErrs = 0;          // rebuilt datagrams with an impossible size field
  std::uint64_t FECParityShards = 0;  // parity datagrams received
  std::uint64_t FECShortShards = 0;   // data shards dropped (rx limit) before their group finished
  std::uint64_t InErrs = 0;           // FEC datagrams too short or too long to be shards
};

class FecDecoder {
 public:
  FecDecoder();
  FecDecoder(const FecDecoder&) = delete;
  FecDecoder& operator=(const FecDecoder&) = delete;

  // Takes one received UDP payload at monotonic time `now_ms`, and hands KCP what it carries
  // by calling deliver(std::span<const std::uint8_t> kcp_bytes, bool recovered): a bare KCP
  // datagram whole, a data shard's KCP bytes at once, then every datagram its group's
  // recovery rebuilt (recovered = true). `deliver` returns whether KCP accepted the bytes (a
  // rebuilt datagram counts in FECRecovered only then), or returns void for "accepted". The
  // bytes are valid during the call only.
  template <class Deliver>
  void Decode(std::span<const std::uint8_t> datagram, std::int64_t now_ms, Deliver&& deliver) {
    DecodeImpl(datagram, now_ms, &Thunk<std::remove_reference_t<Deliver>>, &deliver);
  }

  const FecStats& Stats() const { return stats_; }
  // Shards waiting for the rest of their group.
  std::size_t Pending() const { return rx_len_; }

 private:
  using DeliverFn = bool (*)(void*, std::span<const std::uint8_t>, bool);
  template <class F>
  static bool Thunk(void* f, std::span<const std::uint8_t> b, bool recovered) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::span<const std::uint8_t>, bool>>) {
      (*static_cast<F*>(f))(b, recovered);
      return true;
    } else {
      return static_cast<bool>((*static_cast<F*>(f))(b, recovered));
    }
  }

  struct Entry {
    std::uint32_t seqid;
    bool data;
    std::uint16_t len;  // payload bytes (the datagram from offset 6)
    std::int64_t ts;
    std::uint8_t* buf;
  };

  void DecodeImpl(std::span<const std::uint8_t> datagram, std::int64_t now_ms, DeliverFn fn,
                  void* ctx);
  // Files a shard and rebuilds what its group allows; returns the number of datagrams rebuilt
  // into recovered_ (each recovered_len_ bytes).
  int Insert(std::span<const std::uint8_t> datagram, std::int64_t now_ms);
  void Erase(std::size_t first, std::size_t count);

  ReedSolomon rs_;
  FecStats stats_;
  std::vector<std::uint8_t> storage_;
  // rx_: the shards kept, ordered by seqid (wrapping); one slot more than the limit, for the
  // moment between filing a shard and enforcing the limit. free_: payload buffers not in use.
  std::array<Entry, kFecRxLimit + 1> rx_{};
  std::size_t rx_len_ = 0;
  std::array<std::uint8_t*, kFecRxLimit + 1> free_{};
  std::size_t free_len_ = 0;
  std::array<std::uint8_t*, kFecParityShards> recovered_{};
  std::size_t recovered_len_ = 0;
};

}  // namespace trllib::net::kcp

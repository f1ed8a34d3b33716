// The FEC encoder's datagrams byte by byte, and the decoder over loss, reordering, duplicates,
// its limits and hostile size fields.
#include "tunnel-lib/net/kcp/fec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace trllib::net::kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  char x[3];
  for (auto c : b) {
    std::snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

Bytes Payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// One group as it went on the wire (13 datagrams in seqid order) and the KCP bytes of its 10
// data datagrams.
struct Group {
  std::vector<Bytes> wire;
  std::vector<Bytes> kcp;
};

// Sends one KCP output through the encoder; returns it and the parity that follows it.
std::vector<Bytes> Send(FecEncoder& enc, const Bytes& kcp) {
  Bytes d(kFecDataOverhead, 0xcc);  // headroom: the encoder must overwrite it
  d.insert(d.end(), kcp.begin(), kcp.end());
  std::vector<Bytes> out;
  auto parity = enc.Encode(d);
  out.push_back(d);
  for (auto p : parity) out.emplace_back(p.begin(), p.end());
  return out;
}

Group MakeGroup(FecEncoder& enc, const std::vector<std::size_t>& lens, std::uint32_t seed) {
  Group g;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    g.kcp.push_back(Payload(lens[i], seed * 100 + static_cast<std::uint32_t>(i)));
    auto out = Send(enc, g.kcp.back());
    EXPECT_EQ(out.size(), i + 1 == lens.size() ? 4u : 1u) << "datagram " << i;
    g.wire.insert(g.wire.end(), out.begin(), out.end());
  }
  return g;
}

const std::vector<std::size_t> kMixedLens = {1318, 24, 700, 0, 1318, 5, 1000, 24, 24, 333};

// What the decoder handed KCP.
struct Sink {
  std::vector<Bytes> regular;
  std::vector<Bytes> recovered;
  bool accept = true;

  auto Fn() {
    return [this](std::span<const std::uint8_t> b, bool rec) {
      (rec ? recovered : regular).emplace_back(b.begin(), b.end());
      return accept;
    };
  }
  std::vector<Bytes> All() const {
    auto all = regular;
    all.insert(all.end(), recovered.begin(), recovered.end());
    std::sort(all.begin(), all.end());
    return all;
  }
};

std::vector<Bytes> Sorted(std::vector<Bytes> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FecEncoder, WireBytesOfAShortGroup) {
  FecEncoder enc;
  // A group of long datagrams first, so that the short group's padding must be written.
  MakeGroup(enc, kMixedLens, 1);
  // Data datagrams of 8 + 3, 8 + 1, ..., the longest 8 + 5: parity covers 2 + 5 bytes each.
  const std::vector<std::size_t> lens = {3, 1, 0, 5, 2, 2, 4, 1, 0, 3};
  const Group g = MakeGroup(enc, lens, 2);
  ASSERT_EQ(g.wire.size(), 13u);
  for (int i = 0; i < 10; ++i) {
    const Bytes& d = g.wire[i];
    ASSERT_EQ(d.size(), 8 + lens[i]);
    char head[17];
    std::snprintf(head, sizeof head, "%02x000000f100%02x00", 13 + i, static_cast<int>(2 + lens[i]));
    EXPECT_EQ(Hex(std::span(d).first(8)), head) << "data " << i;
    EXPECT_EQ(Bytes(d.begin() + 8, d.end()), g.kcp[i]);
  }
  // Parity of the payloads from offset 6, zero-padded to the longest (7 bytes).
  std::vector<Bytes> padded;
  std::vector<const std::uint8_t*> in;
  for (int i = 0; i < 10; ++i) {
    padded.emplace_back(g.wire[i].begin() + 6, g.wire[i].end());
    padded.back().resize(7, 0);
  }
  for (auto& p : padded) in.push_back(p.data());
  std::vector<Bytes> want(3, Bytes(7));
  std::vector<std::uint8_t*> out = {want[0].data(), want[1].data(), want[2].data()};
  ReedSolomon(10, 3).Encode(in, out, 7);
  for (int p = 0; p < 3; ++p) {
    const Bytes& d = g.wire[10 + p];
    ASSERT_EQ(d.size(), 13u) << "parity " << p;
    const char* want_head[] = {"17000000f200", "18000000f200", "19000000f200"};
    EXPECT_EQ(Hex(std::span(d).first(6)), want_head[p]);
    EXPECT_EQ(Bytes(d.begin() + 6, d.end()), want[p]) << "parity " << p;
  }
  // The next group starts at slot 0 of seqid 26, its longest datagram measured afresh.
  const Group next = MakeGroup(enc, std::vector<std::size_t>(10, 1), 3);
  EXPECT_EQ(Hex(std::span(next.wire[0]).first(8)), "1a000000f1000300");
  EXPECT_EQ(next.wire[10].size(), 9u);
  EXPECT_EQ(Hex(std::span(next.wire[12]).first(6)), "26000000f200");
}

TEST(FecEncoder, SeqidWrapsAtPawsAfterTheLastParity) {
  EXPECT_EQ(kFecPaws, 0xfffffff7u);
  FecEncoder enc(kFecPaws - 13);
  auto seqid = [](const Bytes& d) {
    return static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24);
  };
  const Group a = MakeGroup(enc, kMixedLens, 3);
  const Group b = MakeGroup(enc, kMixedLens, 4);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(seqid(a.wire[i]), kFecPaws - 13 + i);
    EXPECT_EQ(seqid(b.wire[i]), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(enc.NextSeqid(), 13u);

  // The decoder orders the two groups across the wrap: shards of the group after it arrive
  // first, and both groups still rebuild their losses.
  FecDecoder dec;
  Sink sink;
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9}) dec.Decode(b.wire[i], 0, sink.Fn());
  for (int i : {0, 1, 2, 3, 5, 6, 7, 9}) dec.Decode(a.wire[i], 0, sink.Fn());
  for (int i : {10, 11}) dec.Decode(a.wire[i], 0, sink.Fn());
  dec.Decode(b.wire[12], 0, sink.Fn());
  auto want = a.kcp;
  want.insert(want.end(), b.kcp.begin(), b.kcp.end());
  EXPECT_EQ(sink.All(), Sorted(want));
  EXPECT_EQ(sink.recovered.size(), 3u);
  EXPECT_EQ(dec.Stats().FECRecovered, 3u);
  EXPECT_EQ(dec.Pending(), 0u);

  // Shards from before the wrap are the older ones: they age out first, from the head.
  FecDecoder aging;
  for (int i = 0; i < 9; ++i) aging.Decode(a.wire[i], 0, sink.Fn());
  for (int i = 0; i < 9; ++i) aging.Decode(b.wire[i], kFecExpireMs + 1, sink.Fn());
  EXPECT_EQ(aging.Pending(), 9u);
}

// Every loss of up to three shards of a group, with the survivors in order and reversed. The
// group is done at its tenth shard: data shards missing then are rebuilt, later ones reach KCP
// again (it drops them), and later shards wait in the decoder (for a group already done).
TEST(FecDecoder, RecoversEveryLossOfUpToThreeShards) {
  FecEncoder enc;
  const Group g = MakeGroup(enc, kMixedLens, 5);
  const auto want = Sorted(g.kcp);
  int patterns = 0;
  for (std::uint32_t lost = 0; lost < (1u << 13); ++lost) {
    const int nlost = __builtin_popcount(lost);
    if (nlost > 3) continue;
    ++patterns;
    for (bool reversed : {false, true}) {
      std::vector<int> order;
      for (int i = 0; i < 13; ++i) {
        if (!(lost >> i & 1)) order.push_back(i);
      }
      if (reversed) std::reverse(order.begin(), order.end());
      const auto data_in = [&](std::size_t from, std::size_t to) {
        return std::count_if(order.begin() + from, order.begin() + to,
                             [](int i) { return i < 10; });
      };
      const auto rebuilt = static_cast<std::size_t>(10 - data_in(0, 10));
      const auto late_data = static_cast<std::size_t>(data_in(10, order.size()));
      FecDecoder dec;
      Sink sink;
      for (int i : order) dec.Decode(g.wire[i], 1000, sink.Fn());
      SCOPED_TRACE("lost mask " + std::to_string(lost) + (reversed ? " reversed" : ""));
      auto all = sink.All();
      EXPECT_EQ(all.size(), 10 + late_data);
      all.erase(std::unique(all.begin(), all.end()), all.end());
      ASSERT_EQ(all, want);
      EXPECT_EQ(sink.recovered.size(), rebuilt);
      EXPECT_EQ(dec.Stats().FECRecovered, rebuilt);
      EXPECT_EQ(dec.Stats().FECErrs, 0u);
      EXPECT_EQ(dec.Stats().FECParityShards,
                static_cast<std::uint64_t>(order.size() - data_in(0, order.size())));
      EXPECT_EQ(dec.Pending(), order.size() - 10);
    }
  }
  EXPECT_EQ(patterns, 1 + 13 + 78 + 286);
}

// One decoder through many groups of long and short datagrams, three shards of each lost: the
// payload buffers it reuses must not leak old bytes into a rebuilt datagram.
TEST(FecDecoder, ReusedBuffersRebuildCleanly) {
  FecEncoder enc;
  FecDecoder dec;
  std::mt19937 rng(99);
  for (int gi = 0; gi < 60; ++gi) {
    std::vector<std::size_t> lens;
    for (int i = 0; i < 10; ++i) lens.push_back(gi % 2 ? rng() % 40 : 1300 + rng() % 42);
    const Group g = MakeGroup(enc, lens, 100 + gi);
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(10);
    std::sort(order.begin(), order.end());
    Sink sink;
    for (int i : order) dec.Decode(g.wire[i], 0, sink.Fn());
    ASSERT_EQ(sink.All(), Sorted(g.kcp)) << "group " << gi;
  }
}

TEST(FecDecoder, FourLostDataShardsStayLost) {
  FecEncoder enc;
  const Group g = MakeGroup(enc, kMixedLens, 6);
  FecDecoder dec;
  Sink sink;
  for (int i = 0; i < 13; ++i) {
    if (i < 2 || i > 5) dec.Decode(g.wire[i], 0, sink.Fn());
  }
  EXPECT_TRUE(sink.recovered.empty());
  EXPECT_EQ(sink.regular.size(), 6u);
  EXPECT_EQ(dec.Pending(), 9u);
}

// A recovered payload is only as long as its size field says, and only a size field between
// 2 and the padded length is believed.
TEST(FecDecoder, RecoveredSizeField) {
  const std::size_t len = 40;  // every shard's payload, size field included
  struct Case {
    std::uint16_t size;
    bool delivered;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{20, true},
                       Case{len, true}, Case{len + 1, false}, Case{0xffff, false}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    // Shard 3 is lost; its payload carries the size field under test.
    std::vector<Bytes> payload;
    for (int i = 0; i < 10; ++i) {
      payload.push_back(Payload(len, 70 + i));
      payload[i][0] = static_cast<std::uint8_t>(len);
      payload[i][1] = 0;
    }
    payload[3][0] = static_cast<std::uint8_t>(c.size);
    payload[3][1] = static_cast<std::uint8_t>(c.size >> 8);
    std::vector<Bytes> parity(3, Bytes(len));
    std::vector<const std::uint8_t*> in;
    for (auto& p : payload) in.push_back(p.data());
    std::vector<std::uint8_t*> out = {parity[0].data(), parity[1].data(), parity[2].data()};
    ReedSolomon(10, 3).Encode(in, out, len);

    FecDecoder dec;
    Sink sink;
    auto datagram = [](std::uint32_t seqid, std::uint16_t type, const Bytes& body) {
      Bytes d = {static_cast<std::uint8_t>(seqid), 0, 0, 0, static_cast<std::uint8_t>(type), 0};
      d.insert(d.end(), body.begin(), body.end());
      return d;
    };
    for (int i = 0; i < 10; ++i) {
      if (i != 3) dec.Decode(datagram(i, kFecTypeData, payload[i]), 0, sink.Fn());
    }
    dec.Decode(datagram(10, kFecTypeParity, parity[0]), 0, sink.Fn());
    if (c.delivered) {
      ASSERT_EQ(sink.recovered.size(), 1u);
      EXPECT_EQ(sink.recovered[0], Bytes(payload[3].begin() + 2, payload[3].begin() + c.size));
      EXPECT_EQ(dec.Stats().FECRecovered, 1u);
    } else {
      EXPECT_TRUE(sink.recovered.empty());
      EXPECT_EQ(dec.Stats().FECErrs, 1u);
    }
  }
}

TEST(FecDecoder, RecoveredCountsOnlyWhatKcpAccepts) {
  FecEncoder enc;
  const Group g = MakeGroup(enc, kMixedLens, 7);
  FecDecoder dec;
  Sink sink;
  sink.accept = false;
  for (int i = 1; i < 11; ++i) dec.Decode(g.wire[i], 0, sink.Fn());
  EXPECT_EQ(sink.recovered.size(), 1u);
  EXPECT_EQ(dec.Stats().FECRecovered, 0u);
  EXPECT_EQ(dec.Stats().FECErrs, 0u);
}

// A duplicate reaches KCP again (KCP drops it) but is filed once: the group is not whole
// until a real tenth shard arrives.
TEST(FecDecoder, DuplicatesAreFiledOnce) {
  FecEncoder enc;
  const Group g = MakeGroup(enc, kMixedLens, 8);
  FecDecoder dec;
  Sink sink;
  for (int i = 0; i < 9; ++i) dec.Decode(g.wire[i], 0, sink.Fn());
  dec.Decode(g.wire[8], 0, sink.Fn());
  EXPECT_EQ(sink.regular.size(), 10u);
  EXPECT_TRUE(sink.recovered.empty());
  EXPECT_EQ(dec.Pending(), 9u);
  dec.Decode(g.wire[12], 0, sink.Fn());
  dec.Decode(g.wire[12], 0, sink.Fn());
  ASSERT_EQ(sink.recovered.size(), 1u);
  EXPECT_EQ(sink.recovered[0], g.kcp[9]);
  EXPECT_EQ(dec.Stats().FECParityShards, 2u);
  EXPECT_EQ(dec.Pending(), 1u);  // the second copy, for a group already done
}

// A parity shard of a group that finished waits until it ages out, timed from when it came.
TEST(FecDecoder, ShardsExpireFromTheHead) {
  struct Case {
    std::int64_t later;
    bool recovers;
  };
  for (const Case c : {Case{kFecExpireMs, true}, Case{kFecExpireMs + 1, false}}) {
    SCOPED_TRACE("after " + std::to_string(c.later) + " ms");
    FecEncoder enc;
    const Group g0 = MakeGroup(enc, kMixedLens, 9);
    const Group g1 = MakeGroup(enc, kMixedLens, 10);
    FecDecoder dec;
    Sink sink;
    const std::int64_t t0 = 5'000'000;
    for (int i = 0; i < 9; ++i) dec.Decode(g0.wire[i], t0, sink.Fn());
    // A shard of the next group, then the lost shard's parity, later.
    dec.Decode(g1.wire[0], t0 + c.later, sink.Fn());
    dec.Decode(g0.wire[10], t0 + c.later, sink.Fn());
    EXPECT_EQ(sink.recovered.size(), c.recovers ? 1u : 0u);
    EXPECT_EQ(dec.Pending(), c.recovers ? 1u : 2u);
  }

  FecEncoder enc;
  const Group g = MakeGroup(enc, kMixedLens, 11);
  FecDecoder dec;
  Sink sink;
  for (int i = 0; i < 10; ++i) dec.Decode(g.wire[i], 0, sink.Fn());
  EXPECT_EQ(dec.Pending(), 0u);  // whole group: nothing kept
  dec.Decode(g.wire[10], 100, sink.Fn());
  EXPECT_EQ(dec.Pending(), 1u);
  dec.Decode(g.wire[11], 100 + kFecExpireMs, sink.Fn());
  EXPECT_EQ(dec.Pending(), 2u);
  dec.Decode(g.wire[12], 101 + kFecExpireMs, sink.Fn());
  EXPECT_EQ(dec.Pending(), 2u);  // the first parity aged out
  EXPECT_TRUE(sink.recovered.empty());
}

// Past 39 waiting shards the oldest goes; a data shard gone that way counts as short.
TEST(FecDecoder, RxLimitDropsTheOldest) {
  for (bool oldest_is_data : {true, false}) {
    SCOPED_TRACE(oldest_is_data ? "data" : "parity");
    FecEncoder enc;
    std::vector<Group> groups;
    for (int i = 0; i < 6; ++i) groups.push_back(MakeGroup(enc, kMixedLens, 20 + i));
    FecDecoder dec;
    Sink sink;
    dec.Decode(groups[0].wire[oldest_is_data ? 0 : 10], 0, sink.Fn());
    // 8 data shards of each later group, none ever whole.
    std::size_t fed = 1;
    for (int gi = 1; fed < kFecRxLimit; ++gi) {
      for (int i = 0; i < 8 && fed < kFecRxLimit; ++i, ++fed) {
        dec.Decode(groups[gi].wire[i], 0, sink.Fn());
      }
    }
    EXPECT_EQ(dec.Pending(), kFecRxLimit);
    EXPECT_EQ(dec.Stats().FECShortShards, 0u);
    dec.Decode(groups[5].wire[6], 0, sink.Fn());
    EXPECT_EQ(dec.Pending(), kFecRxLimit);
    EXPECT_EQ(dec.Stats().FECShortShards, oldest_is_data ? 1u : 0u);
    // The newest group is intact: its last two data shards push out two more old ones (data),
    // and the third makes it whole.
    dec.Decode(groups[5].wire[7], 0, sink.Fn());
    dec.Decode(groups[5].wire[8], 0, sink.Fn());
    EXPECT_EQ(dec.Stats().FECShortShards, oldest_is_data ? 3u : 2u);
    dec.Decode(groups[5].wire[9], 0, sink.Fn());
    EXPECT_EQ(dec.Pending(), kFecRxLimit - 9);
    EXPECT_TRUE(sink.recovered.empty());
  }
}

TEST(FecDecoder, DatagramKinds) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool fec;
    std::size_t regular;  // bytes handed to KCP, or 0 for none
    std::uint64_t in_errs;
  };
  Bytes push = {0x4b, 0xee, 0xfa, 0xfe, 0x51, 0x00, 0x00, 0x02};  // bare KCP: conv, PUSH, frg 0
  push.resize(24 + 10, 0);
  Bytes data = {0, 0, 0, 0, 0xf1, 0, 4, 0, 'h', 'i'};
  Bytes short_data = {0, 0, 0, 0, 0xf1, 0, 1};
  Bytes short_parity = {10, 0, 0, 0, 0xf2, 0};
  Bytes huge = {0, 0, 0, 0, 0xf1, 0};
  huge.resize(kFecMaxDatagram + 1, 0);
  Bytes limit = huge;
  limit.resize(kFecMaxDatagram);
  const Case cases[] = {
      {"bare KCP", push, false, push.size(), 0},
      {"tiny bare", Bytes{1, 2, 3, 4, 0xf1}, false, 5, 0},
      {"data shard", data, true, 2, 0},
      {"data shard of the largest size", limit, true, kFecMaxDatagram - 8, 0},
      {"data shard too short", short_data, true, 0, 1},
      {"parity shard too short", short_parity, true, 0, 1},
      {"data shard too long", huge, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFecDatagram(c.datagram), c.fec);
    FecDecoder dec;
    Sink sink;
    dec.Decode(c.datagram, 0, sink.Fn());
    EXPECT_EQ(sink.regular.size(), c.regular ? 1u : 0u);
    if (c.regular) {
      EXPECT_EQ(sink.regular[0].size(), c.regular);
    }
    EXPECT_EQ(dec.Stats().InErrs, c.in_errs);
  }
}

// A shard whose type does not fit its slot is not part of a 10 + 3 group: a data shard still
// reaches KCP, but neither kind helps a recovery.
TEST(FecDecoder, ShardOfTheWrongKindForItsSlot) {
  FecEncoder enc;
  const Group g = MakeGroup(enc, kMixedLens, 30);
  FecDecoder dec;
  Sink sink;
  for (int i = 0; i < 9; ++i) dec.Decode(g.wire[i], 0, sink.Fn());
  Bytes wrong_parity = g.wire[10];
  wrong_parity[0] = 9;  // parity type in data slot 9
  Bytes wrong_data = g.wire[0];
  wrong_data[0] = 11;  // data type in parity slot 11
  dec.Decode(wrong_parity, 0, sink.Fn());
  dec.Decode(wrong_data, 0, sink.Fn());
  EXPECT_EQ(sink.regular.size(), 10u);
  EXPECT_TRUE(sink.recovered.empty());
  EXPECT_EQ(dec.Pending(), 9u);
}

}  // namespace
}  // namespace trllib::net::kcp

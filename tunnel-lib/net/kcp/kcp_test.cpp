#include "tunnel-lib/net/kcp/kcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Counts heap allocations made while g_count_allocs is set, so a test can show that the
// control block's steady state allocates nothing. ThreadSanitizer's runtime defines the global
// operator new and delete itself, so under it nothing is counted and that test is skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KCP_TEST_NO_ALLOCATION_COUNT 1
#endif
#endif

namespace {
thread_local bool g_count_allocs = false;
thread_local std::uint64_t g_allocs = 0;
}  // namespace

#ifndef KCP_TEST_NO_ALLOCATION_COUNT
void* operator new(std::size_t n) {
  if (g_count_allocs) ++g_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace trllib::net::kcp {
namespace {

constexpr std::uint32_t kConv = 0x11223344;

using Bytes = std::vector<std::uint8_t>;

// Stream bytes that depend on their position, so a lost, doubled or misplaced segment shows.
std::uint8_t PatternByte(std::uint64_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(((i + seed) * 0x9E3779B97F4A7C15ull) >> 56);
}
Bytes Pattern(std::size_t n, std::uint64_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = PatternByte(from + i, 0);
  return b;
}

// The segment headers of one output datagram. Fails the test unless the segments tile the
// datagram exactly, in the order acknowledgements, probes, data, all with frg 0.
std::vector<SegmentHeader> Decode(std::span<const std::uint8_t> d, std::size_t reserved) {
  std::vector<SegmentHeader> segs;
  std::size_t pos = reserved;
  int rank = 0;
  while (pos < d.size()) {
    if (d.size() - pos < kOverhead) {
      ADD_FAILURE() << "a partial header ends the datagram";
      break;
    }
    const SegmentHeader h = DecodeSegmentHeader(d.data() + pos);
    pos += kOverhead;
    if (h.len > d.size() - pos) {
      ADD_FAILURE() << "segment length " << h.len << " runs past the datagram";
      break;
    }
    pos += h.len;
    const int r = h.cmd == kCmdAck ? 0 : h.cmd == kCmdPush ? 2 : 1;
    EXPECT_GE(r, rank) << "cmd " << int{h.cmd} << " out of order";
    rank = r;
    EXPECT_EQ(h.frg, 0);
    segs.push_back(h);
  }
  return segs;
}

SegmentHeader Push(std::uint32_t sn, std::uint32_t len = 100, std::uint32_t ts = 0) {
  return {.conv = kConv, .cmd = kCmdPush, .wnd = 512, .ts = ts, .sn = sn, .len = len};
}
SegmentHeader AckOf(std::uint32_t sn, std::uint32_t ts, std::uint32_t una = 0,
                    std::uint16_t wnd = 512) {
  return {.conv = kConv, .cmd = kCmdAck, .wnd = wnd, .ts = ts, .sn = sn, .una = una};
}
SegmentHeader Cmd(std::uint8_t cmd, std::uint16_t wnd = 512) {
  return {.conv = kConv, .cmd = cmd, .wnd = wnd};
}

// One datagram of the given segments, each followed by `len` pattern bytes.
Bytes Datagram(const std::vector<SegmentHeader>& segs) {
  Bytes d;
  for (const SegmentHeader& h : segs) {
    const std::size_t at = d.size();
    d.resize(at + kOverhead);
    EncodeSegmentHeader(h, d.data() + at);
    const Bytes data = Pattern(h.len, std::uint64_t{h.sn} * 1000);
    d.insert(d.end(), data.begin(), data.end());
  }
  return d;
}

// One control block on a virtual clock, its datagrams caught for the test to read.
struct Probe {
  explicit Probe(Config c = {}, std::uint32_t conv = kConv)
      : cfg(c),
        kcp(
            conv, c, [this](std::span<std::uint8_t> d) { out.emplace_back(d.begin(), d.end()); },
            [this] { return now; }) {}

  // Headers of the segments sent since the last call.
  std::vector<SegmentHeader> Take() {
    std::vector<SegmentHeader> all;
    for (const Bytes& d : out) {
      EXPECT_LE(d.size(), cfg.mtu);
      for (const SegmentHeader& h : Decode(d, cfg.reserved)) all.push_back(h);
    }
    out.clear();
    return all;
  }
  std::vector<std::uint32_t> PushSns() {
    std::vector<std::uint32_t> sns;
    for (const SegmentHeader& h : Take()) {
      if (h.cmd == kCmdPush) sns.push_back(h.sn);
    }
    return sns;
  }
  InputStatus Feed(const std::vector<SegmentHeader>& segs, bool regular = true) {
    const Bytes d = Datagram(segs);
    return kcp.Input(d, regular);
  }
  void UpdateAt(std::uint32_t t) {
    now = t;
    kcp.Update();
  }
  void SendBytes(std::size_t n) { kcp.Send(Pattern(n)); }

  Config cfg;
  std::uint32_t now = 0;
  std::vector<Bytes> out;
  ControlBlock kcp;
};

Config FecConfig() {
  Config cfg;
  cfg.reserved = 8;
  return cfg;
}

TEST(KcpWire, SegmentHeaderIsLittleEndianAndRoundTrips) {
  const SegmentHeader h{.conv = 0xfefaee4b,
                        .cmd = kCmdPush,
                        .frg = 0,
                        .wnd = 512,
                        .ts = 31,
                        .sn = 0,
                        .una = 0,
                        .len = 1318};
  std::uint8_t b[kOverhead];
  EncodeSegmentHeader(h, b);
  const Bytes want = {0x4b, 0xee, 0xfa, 0xfe, 0x51, 0x00, 0x00, 0x02, 0x1f, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0x05, 0x00, 0x00};
  EXPECT_EQ(Bytes(b, b + kOverhead), want);

  const SegmentHeader odd{.conv = 0x01020304,
                          .cmd = kCmdWindowTell,
                          .frg = 7,
                          .wnd = 0xa1b2,
                          .ts = 0xc1c2c3c4,
                          .sn = 0xd1d2d3d4,
                          .una = 0xe1e2e3e4,
                          .len = 0xf1f2f3f4};
  EncodeSegmentHeader(odd, b);
  const SegmentHeader back = DecodeSegmentHeader(b);
  EXPECT_EQ(back.conv, odd.conv);
  EXPECT_EQ(back.cmd, odd.cmd);
  EXPECT_EQ(back.frg, odd.frg);
  EXPECT_EQ(back.wnd, odd.wnd);
  EXPECT_EQ(back.ts, odd.ts);
  EXPECT_EQ(back.sn, odd.sn);
  EXPECT_EQ(back.una, odd.una);
  EXPECT_EQ(back.len, odd.len);
}

// The first datagram of a session with FEC framing: 8 bytes left for the FEC header, then a
// full 1318-byte segment, so the datagram is exactly the MTU.
TEST(KcpWire, FirstDataDatagramAsSentWithFecFraming) {
  Probe p(FecConfig(), 0xfefaee4b);
  EXPECT_EQ(p.kcp.Mss(), 1318u);
  p.now = 31;
  const Bytes data = Pattern(2000);
  p.kcp.Send(data);
  EXPECT_TRUE(p.out.empty()) << "write delay: nothing leaves before the flush";
  p.kcp.Update();
  ASSERT_EQ(p.out.size(), 2u);
  const Bytes& first = p.out[0];
  ASSERT_EQ(first.size(), 1350u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), Bytes(8, 0));
  const Bytes head = {0x4b, 0xee, 0xfa, 0xfe, 0x51, 0x00, 0x00, 0x02, 0x1f, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0x05, 0x00, 0x00};
  EXPECT_EQ(Bytes(first.begin() + 8, first.begin() + 32), head);
  EXPECT_EQ(Bytes(first.begin() + 32, first.end()), Bytes(data.begin(), data.begin() + 1318));
  const Bytes& second = p.out[1];
  ASSERT_EQ(second.size(), 8 + kOverhead + 682);
  const SegmentHeader h = DecodeSegmentHeader(second.data() + 8);
  EXPECT_EQ(h.sn, 1u);
  EXPECT_EQ(h.len, 682u);
  EXPECT_EQ(Bytes(second.begin() + 32, second.end()), Bytes(data.begin() + 1318, data.end()));
}

TEST(KcpWire, AckEchoesTheSegmentsTimestampAndCarriesUnaAndFreeWindow) {
  Probe p;
  p.now = 40;
  ASSERT_EQ(p.Feed({Push(2, 100, 1234), Push(0, 100, 1230), Push(3, 100, 1240)}), InputStatus::kOk);
  EXPECT_TRUE(p.out.empty()) << "acknowledgements wait for the flush";
  p.kcp.Update();
  const auto segs = p.Take();
  ASSERT_EQ(segs.size(), 2u) << "una stands for sn 0";
  for (const SegmentHeader& h : segs) {
    EXPECT_EQ(h.cmd, kCmdAck);
    EXPECT_EQ(h.conv, kConv);
    EXPECT_EQ(h.una, 1u);
    EXPECT_EQ(h.wnd, 512 - 1) << "one segment waits in the receive queue";
    EXPECT_EQ(h.len, 0u);
  }
  EXPECT_EQ(segs[0].sn, 2u);
  EXPECT_EQ(segs[0].ts, 1234u);
  EXPECT_EQ(segs[1].sn, 3u);
  EXPECT_EQ(segs[1].ts, 1240u);
}

struct InputCase {
  const char* name;
  Bytes datagram;
  InputStatus status;
  std::size_t readable;  // bytes taken into the receive queue
  bool answers;          // something (an ACK or WINS) is due to go back
};

TEST(KcpInput, DatagramsAreTakenSegmentBySegment) {
  const Bytes ok2 = Datagram({Push(0, 10), Push(1, 20)});
  Bytes trailing = Datagram({Push(0, 10)});
  trailing.insert(trailing.end(), 23, 0xee);
  Bytes truncated = Datagram({Push(0, 10)});
  truncated.pop_back();
  SegmentHeader other = Push(1, 20);
  other.conv = kConv + 1;
  const std::vector<InputCase> cases = {
      {"two data segments", ok2, InputStatus::kOk, 30, true},
      {"ack, window ask and data", Datagram({AckOf(5, 0), Cmd(kCmdWindowAsk), Push(0, 7)}),
       InputStatus::kOk, 7, true},
      {"a window ask alone is answered", Datagram({Cmd(kCmdWindowAsk)}), InputStatus::kOk, 0, true},
      {"short tail ignored", trailing, InputStatus::kOk, 10, true},
      {"wrong conv", Datagram({other}), InputStatus::kWrongConv, 0, false},
      {"wrong conv after a good segment", Datagram({Push(0, 10), other}), InputStatus::kWrongConv,
       10, true},
      {"truncated", truncated, InputStatus::kTruncated, 0, false},
      {"unknown command", Datagram({Cmd(85)}), InputStatus::kBadCommand, 0, false},
      {"unknown command after data", Datagram({Push(0, 10), Cmd(80)}), InputStatus::kBadCommand, 10,
       true},
      {"shorter than a header", Bytes(23, 0), InputStatus::kTooShort, 0, false},
      {"outside the receive window", Datagram({Push(512, 10)}), InputStatus::kOk, 0, false},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    EXPECT_EQ(p.kcp.Input(c.datagram), c.status);
    EXPECT_EQ(p.kcp.PeekSize(), c.readable);
    EXPECT_EQ(p.kcp.Check().has_value(), c.answers);
  }
}

// A PUSH datagram recovered by error correction is acknowledged, but its window and
// timestamps are not trusted: the window may be stale and the RTT would be wrong.
TEST(KcpInput, RecoveredDatagramsAreAckedButNotTrustedForWindowOrRtt) {
  for (bool regular : {true, false}) {
    SCOPED_TRACE(regular ? "regular" : "recovered");
    Probe p;
    p.SendBytes(100);
    p.UpdateAt(0);
    p.Take();
    p.now = 50;
    SegmentHeader data = Push(0, 10);
    data.wnd = 3;
    ASSERT_EQ(p.Feed({data, AckOf(0, 0, 1, 3)}, regular), InputStatus::kOk);
    EXPECT_EQ(p.kcp.RemoteWindow(), regular ? 3u : kInitialRemoteWindow);
    EXPECT_EQ(p.kcp.Srtt(), regular ? 50 : 0);
    EXPECT_EQ(p.kcp.WaitSnd(), 0u) << "una released the segment either way";
    EXPECT_EQ(p.kcp.PeekSize(), 10u);
    p.UpdateAt(60);
    const auto segs = p.Take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdAck);
    EXPECT_EQ(segs[0].sn, 0u);
  }
}

TEST(KcpSend, StreamModeFillsTheLastQueuedSegment) {
  const std::uint32_t mss = Config{}.mtu - kOverhead;
  struct Case {
    std::vector<std::size_t> sends;
    std::vector<std::uint32_t> lens;
  };
  const std::vector<Case> cases = {
      {{10, 10, 10}, {30}},
      {{mss - 5, 10}, {mss, 5}},
      {{mss, 1}, {mss, 1}},
      {{3 * mss + 1}, {mss, mss, mss, 1}},
      {{1, 3 * mss}, {mss, mss, mss, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sends));
    Probe p;
    std::uint64_t at = 0;
    Bytes all;
    for (std::size_t n : c.sends) {
      const Bytes chunk = Pattern(n, at);
      p.kcp.Send(chunk);
      all.insert(all.end(), chunk.begin(), chunk.end());
      at += n;
    }
    p.kcp.Update();
    std::vector<std::uint32_t> lens;
    Bytes sent;
    for (const Bytes& d : p.out) {
      std::size_t pos = 0;
      for (const SegmentHeader& h : Decode(d, 0)) {
        lens.push_back(h.len);
        sent.insert(sent.end(), d.begin() + pos + kOverhead, d.begin() + pos + kOverhead + h.len);
        pos += kOverhead + h.len;
      }
    }
    EXPECT_EQ(lens, c.lens);
    EXPECT_EQ(sent, all);
  }
}

// A full send window flushes at once; otherwise data waits for the flush (write delay).
TEST(KcpSend, FillingTheSendWindowFlushesAtOnce) {
  Config cfg;
  cfg.snd_wnd = 4;
  Probe p(cfg);
  const std::uint32_t mss = p.kcp.Mss();
  p.SendBytes(3 * mss);
  EXPECT_TRUE(p.out.empty());
  p.SendBytes(mss);
  EXPECT_EQ(p.PushSns(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(KcpRecv, ReadsAcrossSegmentsInOrderAndInPieces) {
  Probe p;
  ASSERT_EQ(p.Feed({Push(2, 30), Push(0, 10)}), InputStatus::kOk);
  EXPECT_EQ(p.kcp.PeekSize(), 10u) << "sn 2 waits for sn 1";
  ASSERT_EQ(p.Feed({Push(1, 20), Push(1, 20)}), InputStatus::kOk);
  EXPECT_EQ(p.kcp.PeekSize(), 60u);
  EXPECT_EQ(p.kcp.stats().repeat_segs, 1u);
  Bytes want = Pattern(10, 0);
  for (std::uint32_t sn : {1u, 2u}) {
    const Bytes part = Pattern(sn == 1 ? 20 : 30, sn * 1000);
    want.insert(want.end(), part.begin(), part.end());
  }
  Bytes got;
  std::uint8_t buf[7];
  while (std::size_t n = p.kcp.Recv(buf)) got.insert(got.end(), buf, buf + n);
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.kcp.PeekSize(), 0u);
}

struct FastCase {
  const char* name;
  std::vector<std::uint32_t> acked;  // later segments acknowledged, one datagram each
  bool new_data;                     // something new enters the window at the flush
  bool resends_sn0;
  std::uint64_t fast, early;
};

// Segments 0..3 leave at t=0; the peer acknowledges some of 1..3 but not 0.
TEST(KcpResend, FastAndEarlyRetransmit) {
  const std::vector<FastCase> cases = {
      {"one later ack, new data", {1}, true, false, 0, 0},
      {"two later acks, new data: fast resend", {1, 2}, true, true, 1, 0},
      {"one later ack, nothing new: early retransmit", {1}, false, true, 0, 1},
      {"no later ack", {}, false, false, 0, 0},
  };
  for (const FastCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    const std::uint32_t mss = p.kcp.Mss();
    p.SendBytes(4 * mss);
    p.UpdateAt(0);
    ASSERT_EQ(p.PushSns(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    p.now = 10;
    for (std::uint32_t sn : c.acked) ASSERT_EQ(p.Feed({AckOf(sn, 0)}), InputStatus::kOk);
    if (c.new_data) p.SendBytes(mss);
    const auto due = p.kcp.Check();
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, c.acked.empty() && !c.new_data ? 200u : 20u);
    p.UpdateAt(20);
    const auto sns = p.PushSns();
    EXPECT_EQ(std::count(sns.begin(), sns.end(), 0u), c.resends_sn0 ? 1 : 0);
    EXPECT_EQ(p.kcp.stats().fast_retrans_segs, c.fast);
    EXPECT_EQ(p.kcp.stats().early_retrans_segs, c.early);
    EXPECT_EQ(p.kcp.stats().lost_segs, 0u);
  }
}

// An acknowledgement of a segment sent before the latest copy of a hole says nothing about
// that copy; one sent after it does.
TEST(KcpResend, AcksOlderThanTheResendDoNotCount) {
  Config cfg;
  cfg.nodelay = false;  // a 100 ms RTO at least keeps the timer out of the way
  Probe p(cfg);
  p.SendBytes(3 * p.kcp.Mss());
  p.UpdateAt(0);
  p.Take();
  p.now = 10;
  ASSERT_EQ(p.Feed({AckOf(1, 0)}), InputStatus::kOk);
  p.UpdateAt(20);
  ASSERT_EQ(p.PushSns(), std::vector<std::uint32_t>{0}) << "early retransmit at t=20";
  p.now = 30;
  ASSERT_EQ(p.Feed({AckOf(2, 0)}), InputStatus::kOk);
  EXPECT_EQ(p.kcp.Check(), std::optional<std::uint32_t>(120)) << "only the timer is left";
  p.UpdateAt(40);
  EXPECT_TRUE(p.PushSns().empty());
  p.now = 50;
  ASSERT_EQ(p.Feed({AckOf(2, 20)}), InputStatus::kOk);
  p.UpdateAt(60);
  EXPECT_EQ(p.PushSns(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(p.kcp.stats().early_retrans_segs, 2u);
  EXPECT_EQ(p.kcp.stats().lost_segs, 0u);
}

// Nobody answers: each wake-up Check asks for resends exactly one segment, after a timeout
// that grows by half the RTO (no-delay mode) or a whole RTO, and the 20th transmission marks
// the link dead.
TEST(KcpResend, SilentPeerBacksOffAndMarksTheLinkDead) {
  for (bool nodelay : {true, false}) {
    SCOPED_TRACE(nodelay ? "nodelay" : "normal");
    Config cfg;
    cfg.nodelay = nodelay;
    Probe p(cfg);
    p.now = 1000;
    p.SendBytes(100);
    std::vector<std::uint32_t> times;
    while (times.size() < kDeadLink) {
      EXPECT_FALSE(p.kcp.IsDeadLink()) << "after " << times.size() << " transmissions";
      const auto due = p.kcp.Check();
      ASSERT_TRUE(due.has_value());
      p.UpdateAt(*due);
      const auto segs = p.Take();
      ASSERT_EQ(segs.size(), 1u) << "a wake-up with nothing to send at " << *due;
      EXPECT_EQ(segs[0].sn, 0u);
      EXPECT_EQ(segs[0].ts, *due);
      times.push_back(*due);
    }
    EXPECT_TRUE(p.kcp.IsDeadLink());
    EXPECT_EQ(times[0], 1000u);
    const std::uint32_t step = nodelay ? 100 : 200;
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[i - 1], 200 + step * (i - 1)) << "gap " << i;
    }
    EXPECT_EQ(p.kcp.stats().lost_segs, kDeadLink - 1);
  }
}

TEST(KcpRtt, SamplesSetTheRtoWithinItsBounds) {
  struct Case {
    bool nodelay;
    std::vector<std::uint32_t> rtts;
    std::uint32_t rto;
  };
  // rto = srtt + max(interval, 4 * rttvar), at least 30 ms (no-delay) or 100 ms.
  const std::vector<Case> cases = {
      {true, {}, 200},           {true, {0}, 30},
      {false, {0}, 100},         {true, {50}, 50 + 100},
      {true, {50, 50}, 50 + 72}, {true, {200000}, 60000},
      {true, {10, 10, 10}, 30},  {true, {100, 20}, 90 + 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rtts));
    Config cfg;
    cfg.nodelay = c.nodelay;
    Probe p(cfg);
    p.now = 1;
    for (std::uint32_t rtt : c.rtts) {
      p.now += rtt;
      ASSERT_EQ(p.Feed({AckOf(0, p.now - rtt)}), InputStatus::kOk);
    }
    EXPECT_EQ(p.kcp.Rto(), c.rto);
  }
}

// Acknowledgements go out in full datagrams of 55 (MTU 1350 less the 8 reserved bytes, over
// 24). Those of segments below the next expected one are implied by una: only the last stays.
TEST(KcpAck, AcksArePackedAndImpliedByUna) {
  {
    Probe p(FecConfig());
    std::vector<SegmentHeader> segs;
    for (std::uint32_t sn = 1; sn <= 120; ++sn) segs.push_back(Push(sn, 1, sn));
    for (std::size_t i = 0; i < segs.size(); i += 40) {
      ASSERT_EQ(p.Feed(std::vector<SegmentHeader>(segs.begin() + i, segs.begin() + i + 40)),
                InputStatus::kOk);
    }
    p.kcp.Update();
    ASSERT_EQ(p.out.size(), 3u);
    EXPECT_EQ(p.out[0].size(), 8 + 55 * kOverhead);
    EXPECT_EQ(p.out[1].size(), 8 + 55 * kOverhead);
    std::vector<std::uint32_t> sns;
    for (const SegmentHeader& h : p.Take()) {
      EXPECT_EQ(h.cmd, kCmdAck);
      EXPECT_EQ(h.ts, h.sn);
      sns.push_back(h.sn);
    }
    ASSERT_EQ(sns.size(), 120u);
    for (std::uint32_t i = 0; i < 120; ++i) EXPECT_EQ(sns[i], i + 1);
  }
  {
    Probe p;
    for (std::uint32_t sn = 0; sn < 10; ++sn) ASSERT_EQ(p.Feed({Push(sn, 1)}), InputStatus::kOk);
    p.kcp.Update();
    const auto segs = p.Take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].sn, 9u);
    EXPECT_EQ(segs[0].una, 10u);
  }
}

// An una that releases segments from the send window flushes inside Input: new data and the
// pending acknowledgements leave without waiting for the tick.
TEST(KcpAck, UnaThatSlidesTheWindowFlushesAtOnce) {
  Config cfg;
  cfg.snd_wnd = 2;
  Probe p(cfg);
  p.SendBytes(p.kcp.Mss());
  p.UpdateAt(0);
  p.SendBytes(3 * p.kcp.Mss());
  ASSERT_EQ(p.PushSns(), (std::vector<std::uint32_t>{0, 1}));
  p.now = 5;
  ASSERT_EQ(p.Feed({AckOf(1, 0, 0)}), InputStatus::kOk);
  EXPECT_TRUE(p.out.empty()) << "a selective ack frees no room";
  ASSERT_EQ(p.Feed({Push(0, 10), AckOf(0, 0, 2)}), InputStatus::kOk);
  const auto segs = p.Take();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].cmd, kCmdAck);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(segs[1].cmd, kCmdPush);
  EXPECT_EQ(segs[1].sn, 2u);
  EXPECT_EQ(segs[2].sn, 3u);
}

// The sender facing a zero window asks after 7 s, then after 1.5 times as long each time; a
// reopened window lets the queued data go.
TEST(KcpWindow, ZeroWindowIsProbed) {
  Probe p;
  p.SendBytes(100);
  p.UpdateAt(0);
  p.Take();
  p.now = 10;
  ASSERT_EQ(p.Feed({AckOf(0, 0, 1, 0)}), InputStatus::kOk);
  EXPECT_EQ(p.kcp.RemoteWindow(), 0u);
  p.SendBytes(100);
  EXPECT_EQ(p.kcp.Check(), std::optional<std::uint32_t>(10 + 7000))
      << "the probe timer started in the flush that una caused";
  std::vector<std::uint32_t> asks;
  for (int i = 0; i < 3; ++i) {
    const auto due = p.kcp.Check();
    ASSERT_TRUE(due.has_value());
    p.UpdateAt(*due);
    const auto segs = p.Take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdWindowAsk);
    asks.push_back(*due);
  }
  EXPECT_EQ(asks, (std::vector<std::uint32_t>{7010, 7010 + 10500, 17510 + 15750}));
  p.now = 40000;
  ASSERT_EQ(p.Feed({Cmd(kCmdWindowTell, 100)}), InputStatus::kOk);
  EXPECT_EQ(p.kcp.RemoteWindow(), 100u);
  p.UpdateAt(*p.kcp.Check());
  EXPECT_EQ(p.PushSns(), std::vector<std::uint32_t>{1});
}

// The receiver answers a window ask, and tells the sender as soon as a full queue has room.
TEST(KcpWindow, ReceiverTellsItsWindow) {
  Config cfg;
  cfg.rcv_wnd = 4;
  Probe p(cfg);
  ASSERT_EQ(p.Feed({Push(0), Push(1), Push(2), Push(3), Push(4)}), InputStatus::kOk);
  p.UpdateAt(0);
  for (const SegmentHeader& h : p.Take()) {
    EXPECT_EQ(h.wnd, 0u);
    EXPECT_EQ(h.una, 4u) << "sn 4 is held, not queued";
  }
  ASSERT_EQ(p.Feed({Cmd(kCmdWindowAsk)}), InputStatus::kOk);
  p.UpdateAt(20);
  auto segs = p.Take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWindowTell);
  EXPECT_EQ(segs[0].wnd, 0u);

  std::uint8_t buf[150];
  EXPECT_EQ(p.kcp.Recv(std::span(buf, 50)), 50u);
  EXPECT_FALSE(p.kcp.Check().has_value()) << "the first segment is not used up yet";
  EXPECT_EQ(p.kcp.Recv(buf), 150u);
  EXPECT_EQ(p.kcp.PeekSize(), 300u) << "sn 4 became ready as the read freed its slot";
  p.UpdateAt(*p.kcp.Check());
  segs = p.Take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWindowTell);
  EXPECT_EQ(segs[0].wnd, 1u) << "sn 4 took the free slot";
  EXPECT_EQ(segs[0].una, 5u);
}

struct CheckCase {
  const char* name;
  std::function<void(Probe&)> act;  // at t=105, after segment 0 left at t=100
  std::optional<std::uint32_t> due;
};

// Check names the first moment Update has work, never earlier: Update a millisecond before
// sends nothing, Update at that time sends.
TEST(KcpCheck, NamesTheNextTimeWithWork) {
  const std::vector<CheckCase> cases = {
      {"in flight only: the retransmission timer", [](Probe&) {}, 300},
      {"all acknowledged: idle", [](Probe& p) { p.Feed({AckOf(1, 100, 2)}); }, std::nullopt},
      {"more data: the next tick", [](Probe& p) { p.SendBytes(10); }, 120},
      {"data received: the delayed ack", [](Probe& p) { p.Feed({Push(0)}); }, 120},
      {"window asked", [](Probe& p) { p.Feed({Cmd(kCmdWindowAsk)}); }, 120},
      {"a later segment acknowledged", [](Probe& p) { p.Feed({AckOf(1, 100)}); }, 120},
      {"after a quiet spell: at once",
       [](Probe& p) {
         p.Feed({AckOf(0, 100, 2), AckOf(1, 100, 2)});
         p.now = 5000;
         p.SendBytes(10);
       },
       5000},
      {"after weeks of quiet, the clock wrapped: at once",
       [](Probe& p) {
         p.Feed({AckOf(0, 100, 2), AckOf(1, 100, 2)});
         p.now = 100 + 0x80000000u + 50;
         p.SendBytes(10);
       },
       100 + 0x80000000u + 50},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.SendBytes(p.kcp.Mss() + 1);
    EXPECT_EQ(p.kcp.Check(), std::optional<std::uint32_t>(0));
    p.UpdateAt(100);
    ASSERT_EQ(p.PushSns(), (std::vector<std::uint32_t>{0, 1}));
    p.now = 105;
    c.act(p);
    ASSERT_TRUE(p.out.empty());
    const auto due = p.kcp.Check();
    EXPECT_EQ(due, c.due);
    if (!due) continue;
    if (*due > p.now) {
      p.UpdateAt(*due - 1);
      EXPECT_TRUE(p.out.empty()) << "sent before its time";
    }
    p.UpdateAt(*due);
    EXPECT_FALSE(p.out.empty()) << "nothing sent when due";
  }
}

// ---------------------------------------------------------------------------------------------
// Two control blocks back to back through a simulated link on a virtual clock.

struct LinkCase {
  const char* name;
  std::uint32_t drop_every = 0;       // every n-th datagram of each direction is lost
  std::uint32_t jitter_ms = 0;        // extra random delay: reorders datagrams
  std::uint32_t duplicate_every = 0;  // every n-th datagram arrives twice
  std::uint32_t burst_from = 0;       // datagrams burst_from.. of each direction are lost
  std::uint32_t burst_len = 0;
  std::uint32_t readers_start = 0;  // neither side reads before this time: zero windows
};

// Runs f with the allocation counter on when `on`.
template <class F>
auto Counted(bool on, F f) {
  g_count_allocs = on;
  struct Off {
    ~Off() { g_count_allocs = false; }
  } off;
  return f();
}

class Sim {
 public:
  static constexpr std::uint32_t kLatency = 10;

  Sim(const LinkCase& link, const Config& cfg)
      : link_(link), cfg_(cfg), ends_{End(this, 0, cfg), End(this, 1, cfg)} {}

  struct End {
    End(Sim* sim, int id, const Config& cfg)
        : kcp(
              kConv, cfg, [sim, id](std::span<std::uint8_t> d) { sim->Transmit(id, d); },
              [sim] { return sim->now_; }) {}
    ControlBlock kcp;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint32_t datagrams = 0;
    std::uint32_t asks = 0;
    std::uint32_t tells = 0;
    bool corrupt = false;
  };

  // Both ends send `bytes` to each other; returns when the link is quiet (nothing in flight,
  // nothing due) or at the time limit.
  void Run(std::uint64_t bytes, std::uint32_t limit_ms) {
    total_ = bytes;
    for (std::uint64_t steps = 0;; ++steps) {
      for (End& e : ends_) Pump(e);
      std::optional<std::uint32_t> next;
      auto consider = [&](std::optional<std::uint32_t> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      if (!packets_.empty()) consider(packets_.begin()->first.first);
      for (End& e : ends_) consider(Counted(counting_, [&] { return e.kcp.Check(); }));
      if (now_ < link_.readers_start) consider(link_.readers_start);
      if (!next) return;
      now_ = std::max(now_, *next);
      if (now_ > limit_ms || steps > 10'000'000) {
        ADD_FAILURE() << "not done by " << now_ << " ms";
        return;
      }
      while (!packets_.empty() && packets_.begin()->first.first <= now_) {
        auto node = packets_.extract(packets_.begin());
        End& to = ends_[node.mapped().to];
        const Bytes& d = node.mapped().bytes;
        EXPECT_EQ(Counted(counting_, [&] { return to.kcp.Input(d); }), InputStatus::kOk);
      }
      for (End& e : ends_) Counted(counting_, [&] { e.kcp.Update(); });
    }
  }

  End& end(int i) { return ends_[i]; }
  std::uint32_t now() const { return now_; }
  // Allocations inside the control blocks' calls, once counting is on.
  void CountAllocations(bool on) { counting_ = on; }

 private:
  struct Packet {
    int to;
    Bytes bytes;
  };

  void Transmit(int from, std::span<std::uint8_t> d) {
    const bool counting = g_count_allocs;
    g_count_allocs = false;
    End& e = ends_[from];
    EXPECT_LE(d.size(), cfg_.mtu);
    for (const SegmentHeader& h : Decode(d, cfg_.reserved)) {
      EXPECT_EQ(h.conv, kConv);
      e.asks += h.cmd == kCmdWindowAsk;
      e.tells += h.cmd == kCmdWindowTell;
    }
    const std::uint32_t n = ++e.datagrams;
    const bool lost = (link_.drop_every != 0 && n % link_.drop_every == 0) ||
                      (n >= link_.burst_from && n < link_.burst_from + link_.burst_len);
    if (!lost) {
      const int copies = link_.duplicate_every != 0 && n % link_.duplicate_every == 0 ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        std::uint32_t at = now_ + kLatency + i;
        if (link_.jitter_ms != 0) at += rng_() % link_.jitter_ms;
        // The layer below strips what it put in the reserved bytes.
        packets_.emplace(std::pair(at, seq_++),
                         Packet{1 - from, Bytes(d.begin() + cfg_.reserved, d.end())});
      }
    }
    g_count_allocs = counting;
  }

  void Pump(End& e) {
    const auto seed = static_cast<std::uint8_t>(&e - ends_);
    while (e.sent < total_ && e.kcp.WaitSnd() < e.kcp.SendWindow()) {
      const std::size_t n = std::min<std::uint64_t>(total_ - e.sent, 3000);
      for (std::size_t i = 0; i < n; ++i) wbuf_[i] = PatternByte(e.sent + i, seed);
      Counted(counting_, [&] { e.kcp.Send(std::span(wbuf_, n)); });
      e.sent += n;
    }
    if (now_ < link_.readers_start) return;
    const auto peer_seed = static_cast<std::uint8_t>(1 - seed);
    while (std::size_t n = Counted(counting_, [&] { return e.kcp.Recv(rbuf_); })) {
      for (std::size_t i = 0; i < n && !e.corrupt; ++i) {
        if (rbuf_[i] != PatternByte(e.received + i, peer_seed)) {
          e.corrupt = true;
          ADD_FAILURE() << "byte " << e.received + i << " differs";
        }
      }
      e.received += n;
    }
  }

  const LinkCase link_;
  const Config cfg_;
  End ends_[2];
  std::map<std::pair<std::uint32_t, std::uint64_t>, Packet> packets_;  // by arrival, then send
  std::mt19937 rng_{7};
  std::uint64_t seq_ = 0;
  std::uint32_t now_ = 0;
  std::uint64_t total_ = 0;
  bool counting_ = false;
  std::uint8_t wbuf_[3000];
  std::uint8_t rbuf_[16384];
};

class KcpLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KcpLink, StreamsArriveIntactBothWays) {
  const LinkCase& link = GetParam();
  Sim sim(link, FecConfig());
  constexpr std::uint64_t kBytes = 3 << 20;
  sim.Run(kBytes, 600'000);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Sim::End& e = sim.end(i);
    const Stats& s = e.kcp.stats();
    SCOPED_TRACE(::testing::Message() << "at " << sim.now() << " ms: lost " << s.lost_segs
                                      << ", fast " << s.fast_retrans_segs << ", early "
                                      << s.early_retrans_segs << ", repeat " << s.repeat_segs);
    EXPECT_EQ(sim.end(1 - i).sent, kBytes);
    EXPECT_EQ(e.received, kBytes);
    EXPECT_EQ(e.kcp.WaitSnd(), 0u);
    EXPECT_FALSE(e.kcp.IsDeadLink());
    EXPECT_FALSE(e.kcp.Check().has_value()) << "idle at the end";
    if (link.drop_every != 0 || link.burst_len != 0) {
      EXPECT_GT(s.fast_retrans_segs + s.early_retrans_segs + s.lost_segs, 0u);
    }
    if (link.duplicate_every != 0) {
      EXPECT_GT(s.repeat_segs, 0u);
    }
    if (link.readers_start != 0) {
      EXPECT_GT(e.asks, 0u) << "the zero window was probed";
      EXPECT_GT(e.tells, 0u) << "the window was told";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, KcpLink,
    ::testing::Values(LinkCase{.name = "clean"}, LinkCase{.name = "drop_1_in_7", .drop_every = 7},
                      LinkCase{.name = "reorder", .jitter_ms = 30},
                      LinkCase{.name = "duplicate", .duplicate_every = 3},
                      LinkCase{.name = "burst_loss_20", .burst_from = 200, .burst_len = 20},
                      LinkCase{.name = "zero_window_until_read", .readers_start = 12'000},
                      LinkCase{.name = "all_at_once",
                               .drop_every = 7,
                               .jitter_ms = 30,
                               .duplicate_every = 3,
                               .burst_from = 500,
                               .burst_len = 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Segments, acknowledgements and buffers are recycled: once the queues have reached their
// working size, moving more data allocates nothing on a clean link. On a lossy one, only a new
// high-water mark of held segments allocates (a buffer each), far from one per segment. Two
// warm-up transfers, because the second starts with the whole window at once (the peer's
// window is known by then), which the first reaches only gradually.
TEST(KcpEfficiency, SteadyStateDoesNotAllocate) {
#ifdef KCP_TEST_NO_ALLOCATION_COUNT
  GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#endif
  for (const LinkCase& link :
       {LinkCase{.name = "clean"}, LinkCase{.name = "drop", .drop_every = 7}}) {
    SCOPED_TRACE(link.name);
    Sim sim(link, FecConfig());
    sim.Run(1 << 20, 600'000);
    sim.Run(2 << 20, 600'000);
    ASSERT_EQ(sim.end(0).received, 2u << 20);
    const std::uint64_t segments_before =
        sim.end(0).kcp.stats().segments_in + sim.end(1).kcp.stats().segments_in;
    g_allocs = 0;
    sim.CountAllocations(true);
    sim.Run(6 << 20, 600'000);
    sim.CountAllocations(false);
    ASSERT_EQ(sim.end(0).received, 6u << 20);
    const std::uint64_t segments =
        sim.end(0).kcp.stats().segments_in + sim.end(1).kcp.stats().segments_in - segments_before;
    if (link.drop_every == 0) {
      EXPECT_EQ(g_allocs, 0u);
    } else {
      EXPECT_LT(g_allocs * 200, segments) << g_allocs << " allocations";
    }
  }
}

}  // namespace
}  // namespace trllib::net::kcp

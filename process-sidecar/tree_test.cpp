#include "process-sidecar/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sidecar {
namespace {

using platform::ScanEntry;

ScanEntry proc(std::uint32_t pid, std::optional<std::uint32_t> parent, std::uint64_t start_s) {
  ScanEntry e;
  e.pid = pid;
  e.parent = parent;
  e.start_s = start_s;
  return e;
}

// The tracked pids, which must come ascending and each once.
std::vector<std::uint32_t> sorted(const std::vector<std::uint32_t>& v) {
  EXPECT_TRUE(std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end());
  return v;
}

MonitorConfig config(std::uint32_t root,
                     std::map<std::uint32_t, std::optional<std::uint64_t>> external = {}) {
  MonitorConfig c;
  c.configured = true;
  c.root_pid = root;
  c.external = std::move(external);
  return c;
}

// A machine: 1 (init) > 10 (host) > 11, 12 > 13; 12 started in the same second as 10; 20 is
// a reused pid whose "parent" 10 started after it; 21 under 20; 30 parentless; 40 under 30.
const std::vector<ScanEntry> kScan = {
    proc(1, std::nullopt, 100), proc(10, 1, 200),  proc(11, 10, 205), proc(12, 10, 200),
    proc(13, 12, 210),          proc(20, 10, 150), proc(21, 20, 300), proc(30, std::nullopt, 400),
    proc(40, 30, 401),
};

TEST(TrackedTree, WalksChildrenThatStartedNoEarlierThanTheirParent) {
  const TrackedTree t = compute_tracked(kScan, config(10));
  EXPECT_EQ(sorted(t.tracked), (std::vector<std::uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(t.scanned, kScan.size());
  EXPECT_TRUE(t.externals.empty());
}

TEST(TrackedTree, MissingRootTracksNothing) {
  EXPECT_TRUE(compute_tracked(kScan, config(999)).tracked.empty());
}

TEST(TrackedTree, RootZeroTracksEveryParentlessTree) {
  std::vector<ScanEntry> scan = kScan;
  scan.push_back(proc(0, std::nullopt, 0));
  EXPECT_EQ(sorted(compute_tracked(scan, config(0)).tracked),
            (std::vector<std::uint32_t>{0, 1, 10, 11, 12, 13, 30, 40}));
}

TEST(TrackedTree, ExternalProcessesMatchByWholeSecond) {
  const TrackedTree t =
      compute_tracked(kScan, config(999, {{30, 400999},        // same second: matches
                                          {20, 151000},        // next second: another process now
                                          {12, std::nullopt},  // no start: whatever has the pid
                                          {77, 1}}));          // ended
  EXPECT_EQ(sorted(t.tracked), (std::vector<std::uint32_t>{12, 13, 30, 40}));
  std::vector<ExternalProcess> ext = t.externals;
  std::sort(ext.begin(), ext.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(ext, (std::vector<ExternalProcess>{{12, 200000}, {30, 400000}}));
}

TEST(TrackedTree, OverlappingTreesTrackOnce) {
  const TrackedTree t = compute_tracked(kScan, config(1, {{12, std::nullopt}}));
  EXPECT_EQ(sorted(t.tracked), (std::vector<std::uint32_t>{1, 10, 11, 12, 13}));
  // 20 started before 10, so it and 21 are not 10's children; 21 started after 20 though.
}

TEST(TrackedTree, ScanOrderDoesNotMatter) {
  // Children may come before their parents; the tracked pids still come ascending, each once.
  const std::vector<ScanEntry> reversed(kScan.rbegin(), kScan.rend());
  const MonitorConfig configs[] = {config(10), config(1, {{12, std::nullopt}}),
                                   config(999, {{30, 400999}, {12, std::nullopt}})};
  for (const MonitorConfig& c : configs) {
    EXPECT_EQ(sorted(compute_tracked(reversed, c).tracked), compute_tracked(kScan, c).tracked);
  }
}

TEST(TrackedTree, StartSaturatesInMilliseconds) {
  EXPECT_EQ(seconds_to_ms(18446744073709551ull), 18446744073709551000ull);
  EXPECT_EQ(seconds_to_ms(18446744073709552ull), 18446744073709551615ull);
}

}  // namespace
}  // namespace sidecar

/*
 * Checks the /proc text parsers against fixed strings, then the live reader against processes
 * whose facts the tests know: the test process itself and a forked child. The live tests scan
 * before they prepare or read details, because the scan builds the handles those calls look up by
 * pid. Results sit in storage the scanner reuses, so a scan that is compared with a later one is
 * copied first. The last test lowers the descriptor limit in a separate process to reach the path
 * where handles cannot be kept.
 */
#include "process-sidecar/platform/linux_proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace sidecar::platform {
namespace {

// Ending the name at the first ')' would take 'c' for the state and then fail on "S" as the parent
// pid. With the state as field 3, 250 and 125 are fields 14 and 15, and 98765 is field 22, where
// parsing stops.
TEST(ParseStat, NameWithSpacesAndParentheses) {
  // Fields 3.. after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime prio nice threads itreal starttime ...
  const std::string text =
      "4242 (a (b) c) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 125 0 0 20 0 1 0 98765 "
      "123456789 321 18446744073709551615 1 1 0 0 0\n";
  StatFields f;
  ASSERT_TRUE(parse_stat(text, f));
  EXPECT_EQ(f.comm, "a (b) c");
  EXPECT_EQ(f.state, 'S');
  EXPECT_EQ(f.ppid, 17u);
  EXPECT_EQ(f.pgrp, 4242);
  EXPECT_EQ(f.utime, 250u);
  EXPECT_EQ(f.stime, 125u);
  EXPECT_EQ(f.starttime, 98765u);
}

TEST(ParseStat, RejectsTruncatedText) {
  StatFields f;
  // The name is well formed, but the text ends at field 6, short of the start time in field 22.
  // The next two cases have no parentheses to delimit a name.
  EXPECT_FALSE(parse_stat("12 (x) S 1 1 1", f));
  EXPECT_FALSE(parse_stat("12 x S", f));
  EXPECT_FALSE(parse_stat("", f));
}

TEST(ParseIo, TakesStorageCountersNotCancelled) {
  std::uint64_t r = 0;
  std::uint64_t w = 0;
  ASSERT_TRUE(
      parse_io("rchar: 10\nwchar: 20\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: 8192\n"
               "cancelled_write_bytes: 512\n",
               r, w));
  EXPECT_EQ(r, 4096u);
  EXPECT_EQ(w, 8192u);
  // A key counts only at the start of a line, so the cancelled_ line does not pass for
  // write_bytes.
  EXPECT_FALSE(parse_io("rchar: 10\ncancelled_write_bytes: 5\n", r, w));
}

TEST(ParseStatm, TotalAndResidentPages) {
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  ASSERT_TRUE(parse_statm("5434 453 401 12 0 129 0\n", size, resident));
  EXPECT_EQ(size, 5434u);
  EXPECT_EQ(resident, 453u);
  // A space must follow the first number, so a lone total is refused.
  EXPECT_FALSE(parse_statm("5434", size, resident));
}

TEST(StateName, MapsLinuxLetters) {
  const std::pair<char, const char*> cases[] = {
      {'R', "Run"},         {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"},
      {'Z', "Zombie"},      {'T', "Stop"},   {'t', "Tracing"},
      {'X', "Dead"},        {'x', "Dead"},   {'K', "Wakekill"},
      {'W', "Waking"},      {'P', "Parked"}, {'I', "Idle"},
      {'?', "Unknown(63)"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(state_name(code), want) << code;
}

TEST(PressureLevel, ThresholdsOnAvg10) {
  auto psi = [](const char* some, const char* full) {
    return std::string("some avg10=") + some +
           " avg60=0.00 avg300=0.00 total=1\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=1\n";
  };
  EXPECT_EQ(pressure_level(psi("0.00", "0.00")), 1);
  // The thresholds are inclusive: 9.99 is still normal, 10.00 warns. The full share is tested
  // first, so 10.00 there gives 4 where 55.00 of some alone would give 2.
  EXPECT_EQ(pressure_level(psi("9.99", "5.00")), 1);
  EXPECT_EQ(pressure_level(psi("10.00", "0.00")), 2);
  EXPECT_EQ(pressure_level(psi("55.00", "10.00")), 4);
  // Without a full line the some share decides; without a some line there is no level, as in the
  // next two cases.
  EXPECT_EQ(pressure_level("some avg10=12.00 avg60=0 avg300=0 total=0\n"), 2);
  EXPECT_EQ(pressure_level(""), std::nullopt);
  EXPECT_EQ(pressure_level("garbage\n"), std::nullopt);
}

TEST(LinuxPlatform, ReadsOwnProcess) {
  const Platform& p = system_platform();
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto scanner = p.new_full_scanner();
  const auto& scan = scanner->scan();
  const auto it =
      std::find_if(scan.begin(), scan.end(), [&](const ScanEntry& e) { return e.pid == self; });
  ASSERT_NE(it, scan.end());
  EXPECT_EQ(it->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(it->cpu_percent, 0.0f);  // first scan: no baseline

  // The second pid is above the highest Linux hands out (4194304), so it cannot exist.
  const std::uint32_t pids[] = {self, 0x7FFFFFF0u};
  const auto details = scanner->read_details(pids);
  ASSERT_EQ(details.size(), 1u);  // the missing pid is left out
  EXPECT_EQ(details[0].start_s, it->start_s);
  ASSERT_FALSE(details[0].arguments.empty());
  EXPECT_GT(details[0].resident_bytes, 0u);
  EXPECT_GE(details[0].virtual_bytes, details[0].resident_bytes);

  std::vector<Identity> ids;
  ASSERT_TRUE(p.read_identities(ids));
  const auto id = std::find_if(ids.begin(), ids.end(), [&](const Identity& i) {
    return i.pid == static_cast<std::int32_t>(self);
  });
  ASSERT_NE(id, ids.end());
  EXPECT_EQ(id->pgid, ::getpgrp());
  // Both sides drop the fraction: at 100 ticks per second, 98765 ticks are 987650000 microseconds,
  // and either way 987 whole seconds after boot.
  EXPECT_EQ(static_cast<std::uint64_t>(id->start_us) / 1000000, it->start_s);
}

TEST(LinuxPlatform, PreparedDetailReadMatchesAFreshOne) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t pids[] = {self, 0x7FFFFFF0u};
  auto fresh = system_platform().new_full_scanner();
  fresh->scan();
  // The copied entries still hold argument views into the buffer of `fresh`, so it must stay alive
  // and not read again; hence a second scanner below.
  const std::vector<DetailEntry> want = fresh->read_details(pids);
  ASSERT_EQ(want.size(), 1u);

  auto prepared = system_platform().new_full_scanner();
  // Without this scan there would be no handles, and prepare_details() would skip the pid.
  prepared->scan();
  prepared->prepare_details(pids);
  // Twice: the second read goes through the descriptors the first one left.
  for (int round = 0; round < 2; ++round) {
    const auto& got = prepared->read_details(pids);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pid, self);
    EXPECT_EQ(got[0].start_s, want[0].start_s);
    EXPECT_EQ(got[0].arguments, want[0].arguments);
    // Memory use may change between reads, so it is only bounded here, not compared with `want`.
    EXPECT_GT(got[0].resident_bytes, 0u);
    EXPECT_GE(got[0].virtual_bytes, got[0].resident_bytes);
  }
}

// Returns a pointer into `scan`, good only while that vector is unchanged, or null when the pid is
// absent.
const ScanEntry* find(const std::vector<ScanEntry>& scan, pid_t pid) {
  const auto it = std::find_if(scan.begin(), scan.end(), [&](const ScanEntry& e) {
    return e.pid == static_cast<std::uint32_t>(pid);
  });
  return it == scan.end() ? nullptr : &*it;
}

TEST(LinuxPlatform, CpuPercentOfABusyChildAndForgettingEndedOnes) {
  const pid_t busy = ::fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  using Clock = std::chrono::steady_clock;
  auto ms_between = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  auto scanner = system_platform().new_full_scanner();
  const auto t0 = Clock::now();
  // A copy, since the next scan() overwrites the entries in place. The scanner takes its time
  // somewhere between t0 and t1, and later between t2 and t3, so its interval is at least t1 to t2
  // and at most t0 to t3.
  const auto scan1 = scanner->scan();
  const ScanEntry* first = find(scan1, busy);
  const auto t1 = Clock::now();
  ASSERT_NE(first, nullptr);
  const std::uint64_t cpu_before = first->cpu_time_ms;
  // The share is measured over real time; there is no event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t2 = Clock::now();
  const auto scan2 = scanner->scan();
  const ScanEntry* e = find(scan2, busy);
  const auto t3 = Clock::now();
  ASSERT_NE(e, nullptr);
  // However loaded the machine is, the share must agree with the CPU time the child used over
  // the interval between the two scans (within a clock tick of 10 ms either way).
  const double used_ms = static_cast<double>(e->cpu_time_ms - cpu_before);
  EXPECT_GT(used_ms, 0.0);
  // With 300 ms used, t0 to t3 of 310 ms and t1 to t2 of 300 ms, the share must lie between 90.3
  // and 106.7 %.
  EXPECT_GE(e->cpu_percent, 100.0 * (used_ms - 20.0) / ms_between(t0, t3));
  EXPECT_LE(e->cpu_percent, 100.0 * (used_ms + 20.0) / ms_between(t1, t2));
  EXPECT_LT(e->cpu_percent, 130.0f);  // never more than the one core it can use
  EXPECT_EQ(e->state, "Run");
  EXPECT_GT(e->cpu_time_ms, 0u);

  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  // The child has been reaped by now; as a zombie it would still be listed in /proc.
  const std::uint32_t gone[] = {static_cast<std::uint32_t>(busy)};
  EXPECT_TRUE(scanner->read_details(gone).empty());  // ended between scan and detail read
  EXPECT_EQ(find(scanner->scan(), busy), nullptr);
}

// Exits 0 when a scanner limited to `limit` descriptors still reads every process.
[[noreturn]] void scan_with_descriptor_limit(rlim_t limit) {
  // The hard limit drops too, or the scanner would raise the soft one back. It must happen before
  // the scanner is built, which fixes its budget then: 90 less the reserve of 64 leaves 26.
  const rlimit lim{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::exit(2);
  auto scanner = system_platform().new_full_scanner();
  const std::size_t first = scanner->scan().size();
  const auto& scan = scanner->scan();
  const std::uint32_t self[] = {static_cast<std::uint32_t>(::getpid())};
  scanner->prepare_details(self);
  const auto details = scanner->read_details(self);
  // More processes than descriptors proves that some were read without a kept handle.
  const bool ok = first > limit && scan.size() > limit && find(scan, ::getpid()) != nullptr &&
                  details.size() == 1 && !details[0].arguments.empty();
  std::exit(ok ? 0 : 1);
}

TEST(LinuxPlatform, ReadsUnpinnedWhenOutOfDescriptors) {
  // With too few descriptors to keep every process open, the rest are read afresh each time.
  if (system_platform().list_processes().size() <= 100) GTEST_SKIP() << "too few processes";
  // Runs in a child process, so the lowered limit does not reach the other tests.
  EXPECT_EXIT(scan_with_descriptor_limit(90), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sidecar::platform

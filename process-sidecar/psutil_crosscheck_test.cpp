// Cross-checks the sidecar's figures for real processes against psutil, an independent reader of
// the same kernel data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "process-sidecar/testing/child_process.h"

namespace sidecar {
namespace {

using nlohmann::json;
using testing::ChildProcess;

// 3 MiB, that is 3145728 bytes.
constexpr std::size_t kWritten = 3 << 20;

// A child that writes a known amount to a file with fsync, uses some CPU, starts a grandchild and
// then waits for its standard input to close.
constexpr const char* kChild = R"(
import os, subprocess, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, b'x' * int(sys.argv[2]))
os.fsync(fd)
os.close(fd)
x = 0
for i in range(3000000):
    x += i
grandchild = subprocess.Popen(['/bin/sleep', '600'])
# Until the grandchild sleeps its figures still move (the loader is mapping its libraries).
import time
while open('/proc/%d/stat' % grandchild.pid).read().rsplit(')', 1)[1].split()[0] != 'S':
    time.sleep(0.005)
print('ready', flush=True)
sys.stdin.read()
grandchild.kill()
grandchild.wait()
)";

// Returns what the command printed, or an empty string when it could not be started. The exit
// status is dropped; a failed run shows when json::parse throws on the empty text.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Translates psutil's state names into the sidecar's. A name not listed is returned as it is, so
// the comparison then fails with the unknown word in its output.
std::string status_word(const std::string& psutil_status) {
  if (psutil_status == "sleeping") return "Sleep";
  if (psutil_status == "running") return "Run";
  if (psutil_status == "disk-sleep") return "UninterruptibleDiskSleep";
  if (psutil_status == "zombie") return "Zombie";
  if (psutil_status == "idle") return "Idle";
  return psutil_status;
}

TEST(PsutilCrossCheck, SameFiguresForTheSameProcesses) {
  // The pid in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::path(ZF_BINARY_DIR) / ("psutil-check-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "written").string();

  ChildProcess child({"/usr/bin/python3", "-c", kChild, file, std::to_string(kWritten)});
  // The child prints this after its grandchild has gone to sleep, so the figures have settled
  // before the two readers look at them.
  ASSERT_EQ(child.next_line(), "ready");

  ChildProcess sidecar(SIDECAR_BIN);
  // The hello message comes first and has to be taken before the snapshot can be read.
  sidecar.next_message();
  // An interval of 0 turns periodic sampling off, so the one snapshot to arrive is the answer to
  // sampleNow.
  sidecar.send_line(json({{"version", 3},
                          {"type", "configure"},
                          {"rootPid", child.pid()},
                          {"sampleIntervalMs", 0}})
                        .dump());
  sidecar.send_line(R"({"version":3,"type":"sampleNow","requestId":"x"})");
  const json snap = sidecar.next_message();
  const json& procs = snap["processes"];
  ASSERT_EQ(procs.size(), 2u) << snap;  // the child and its grandchild

  std::string pids;
  for (const json& p : procs) pids += " " + std::to_string(p["pid"].get<long>());
  const std::string ref_text =
      run("/usr/bin/python3 " ZF_SOURCE_DIR "/process-sidecar/testing/psutil_figures.py" + pids);
  const json ref = json::parse(ref_text);

  // The length of a clock tick in milliseconds: 10 at the usual 100 ticks per second. The CPU
  // times may differ by up to one tick.
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  for (const json& p : procs) {
    const std::string pid = std::to_string(p["pid"].get<long>());
    SCOPED_TRACE("pid " + pid);
    const json& r = ref.at(pid);
    EXPECT_EQ(p["ppid"], r["ppid"]);
    // psutil gives the start with a fraction, the sidecar in whole seconds expressed as
    // milliseconds: 1700000000.37 must match 1700000000000.
    EXPECT_EQ(p["startTimeMs"].get<std::uint64_t>(),
              static_cast<std::uint64_t>(std::floor(r["createTime"].get<double>())) * 1000);
    EXPECT_LE(std::fabs(p["cpuTimeMs"].get<double>() - r["cpuSeconds"].get<double>() * 1000),
              tick_ms);
    EXPECT_LE(std::abs(p["residentBytes"].get<std::int64_t>() - r["rss"].get<std::int64_t>()),
              page);
    EXPECT_EQ(p["virtualBytes"], r["vms"]);
    EXPECT_EQ(p["ioReadBytes"], r["readBytes"]);
    EXPECT_EQ(p["ioWriteBytes"], r["writeBytes"]);
    EXPECT_EQ(p["status"], status_word(r["status"]));
  }
  // The snapshot is ordered by pid, and pids can wrap around, so the grandchild may come first.
  // The writer is picked by its pid instead.
  const json& writer = procs[0]["pid"] == child.pid() ? procs[0] : procs[1];
  EXPECT_GE(writer["ioWriteBytes"].get<std::uint64_t>(), kWritten);
  EXPECT_GT(writer["cpuTimeMs"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(writer["name"], "python3");

  // End of input lets the child kill and reap its grandchild and then exit. Waiting for that comes
  // before the directory is removed.
  child.close_stdin();
  child.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sidecar

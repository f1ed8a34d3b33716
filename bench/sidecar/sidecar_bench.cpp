// Measures the sidecar's sampling on this machine and prints JSON for run_bench.py, which sets
// the figures against psutil:
//   sidecar_bench all [rounds]        sample every process under pid 1
//   sidecar_bench tracked N [rounds]  start N idle children and sample them
//   sidecar_bench memory              fill the history to its limits and report resident memory
// The tracked mode also measures the floor: the kernel's own cost of the files one sample reads,
// as plain pread() calls on descriptors kept open, for the same processes in the same run; and,
// apart from it, the cost of listing /proc, which every sample pays and the floor leaves out.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process-sidecar/history.h"
#include "process-sidecar/platform/platform.h"
#include "process-sidecar/sample.h"

namespace {

using sidecar::MonitorConfig;
using sidecar::Sampler;
using sidecar::Snapshot;

std::uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Every process in /proc, as the full scan sees it.
std::vector<unsigned> proc_pids() {
  std::vector<unsigned> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<unsigned>(pid));
  }
  ::closedir(dir);
  return pids;
}

struct Floor {
  double micros = 0;       // mean of the reads
  double list_micros = 0;  // mean of listing /proc, which a sample needs and the floor leaves out
};

// The floor of one sample: pread of stat for every process, and of statm, io and cmdline for the
// tracked ones, through descriptors opened beforehand. Spaced like the samples, so that caches
// are as cold. Beside it, timed apart, the listing of /proc the way the sidecar lists it.
Floor measure_floor(const std::vector<unsigned>& tracked, int rounds) {
  std::vector<int> fds;
  auto open_file = [&](unsigned pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/%s", pid, name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds.push_back(fd);
  };
  for (const unsigned pid : proc_pids()) open_file(pid, "stat");
  for (const unsigned pid : tracked) {
    for (const char* name : {"statm", "io", "cmdline"}) open_file(pid, name);
  }
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  static char buf[4096];
  static char entries[64 << 10];
  auto micros_since = [](std::chrono::steady_clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  };
  std::uint64_t total = 0;
  std::uint64_t list_total = 0;
  std::size_t failed = 0;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    // A process of the machine that ended meanwhile fails its read; a sample would not list it.
    for (const int fd : fds) failed += ::pread(fd, buf, sizeof buf, 0) < 0 ? 1 : 0;
    total += micros_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (::lseek(proc, 0, SEEK_SET) == 0) {
      while (::getdents64(proc, entries, sizeof entries) > 0) {
      }
    }
    list_total += micros_since(t0);
  }
  for (const int fd : fds) ::close(fd);
  ::close(proc);
  if (failed > 0) std::fprintf(stderr, "floor: %zu reads of ended processes\n", failed);
  return Floor{static_cast<double>(total) / rounds, static_cast<double>(list_total) / rounds};
}

// Samples `rounds` times (after a priming scan) and prints the mean collection time.
void measure(std::uint32_t root, int rounds, bool print_pids,
             const std::vector<unsigned>* floor_pids = nullptr) {
  Sampler sampler(sidecar::platform::system_platform(), static_cast<std::uint32_t>(::getpid()));
  MonitorConfig config;
  config.configured = true;
  config.root_pid = root;
  sampler.prime(config);
  std::uint64_t total = 0;
  std::uint64_t first = 0;
  Snapshot last;
  for (int i = 0; i < rounds; ++i) {
    last = sampler.take_sample(config, std::nullopt);
    total += last.collection_duration_micros;
    if (i == 0) first = last.collection_duration_micros;
  }
  std::printf(
      "{\"meanMicros\":%.1f,\"firstMicros\":%llu,\"scanned\":%llu,\"retained\":%zu,"
      "\"inaccessible\":%llu",
      static_cast<double>(total) / rounds, static_cast<unsigned long long>(first),
      static_cast<unsigned long long>(last.scanned_process_count), last.processes.size(),
      static_cast<unsigned long long>(last.inaccessible_process_count));
  if (floor_pids != nullptr) {
    const Floor floor = measure_floor(*floor_pids, rounds);
    std::printf(",\"floorMicros\":%.1f,\"listMicros\":%.1f", floor.micros, floor.list_micros);
  }
  if (print_pids) {
    std::printf(",\"pids\":[");
    for (std::size_t i = 0; i < last.processes.size(); ++i) {
      std::printf("%s%u", i ? "," : "", last.processes[i].pid);
    }
    std::printf("]");
  }
  std::printf("}\n");
}

void tracked(int n, int rounds) {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      // Gone with the bench, however it ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) ::_exit(0);
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<unsigned> sampled(children.begin(), children.end());
  sampled.push_back(static_cast<unsigned>(::getpid()));
  measure(static_cast<std::uint32_t>(::getpid()), rounds, false, &sampled);
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
}

// The worst case for memory: every record with the longest name and status, until the entry
// total (20000) and the count limit (3600) both bind.
void memory() {
  const std::uint64_t baseline = resident_bytes();
  sidecar::History history;
  const std::size_t per_snapshot = 20000 / sidecar::History::kMaxEntries;  // 5
  for (std::uint64_t i = 1; i <= 2 * sidecar::History::kMaxEntries; ++i) {
    Snapshot s;
    s.sequence = i;
    s.sampled_at_unix_ms = 1'000'000'000 + i * 250;
    for (std::size_t k = 0; k < per_snapshot; ++k) {
      sidecar::ProcessRecord r;
      r.pid = static_cast<std::uint32_t>(k + 1);
      r.name = std::string(1024, static_cast<char>('a' + k));
      r.status = std::string(256, 's');
      s.processes.push_back(std::move(r));
    }
    history.add(std::move(s));
  }
  const std::uint64_t filled = resident_bytes();
  std::printf(
      "{\"baselineBytes\":%llu,\"filledBytes\":%llu,\"entries\":%zu,\"entryTotal\":%llu,"
      "\"estimatedBytes\":%llu,\"budgetBytes\":%llu}\n",
      static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(filled),
      history.entries().size(), static_cast<unsigned long long>(history.entry_total()),
      static_cast<unsigned long long>(history.byte_total()),
      static_cast<unsigned long long>(sidecar::History::kMaxByteTotal));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  if (mode == "all") {
    measure(1, argc > 2 ? std::atoi(argv[2]) : 10, true);
  } else if (mode == "tracked") {
    tracked(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 10);
  } else if (mode == "memory") {
    memory();
  } else {
    std::fprintf(stderr, "usage: sidecar_bench all|tracked N|memory\n");
    return 2;
  }
  return 0;
}

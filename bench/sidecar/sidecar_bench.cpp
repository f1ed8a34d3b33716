// Measures the sidecar's sampling on this machine and prints JSON for run_bench.py, which sets
// the figures against psutil:
//   sidecar_bench all [rounds]        sample every process under pid 1
//   sidecar_bench tracked N [rounds]  start N idle children and sample them
//   sidecar_bench memory              fill the history to its limits and report resident memory
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

// Samples `rounds` times (after a priming scan) and prints the mean collection time.
void measure(std::uint32_t root, int rounds, bool print_pids) {
  Sampler sampler(sidecar::platform::system_platform(), static_cast<std::uint32_t>(::getpid()));
  MonitorConfig config;
  config.configured = true;
  config.root_pid = root;
  sampler.prime(config);
  std::uint64_t total = 0;
  Snapshot last;
  for (int i = 0; i < rounds; ++i) {
    last = sampler.take_sample(config, std::nullopt);
    total += last.collection_duration_micros;
  }
  std::printf("{\"meanMicros\":%.1f,\"scanned\":%llu,\"retained\":%zu,\"inaccessible\":%llu",
              static_cast<double>(total) / rounds,
              static_cast<unsigned long long>(last.scanned_process_count), last.processes.size(),
              static_cast<unsigned long long>(last.inaccessible_process_count));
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
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  measure(static_cast<std::uint32_t>(::getpid()), rounds, false);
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

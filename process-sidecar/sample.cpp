#include "process-sidecar/sample.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_map>

#include "process-sidecar/labels.h"

namespace sidecar {
namespace {

constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxStatusBytes = 256;

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Sampler::Sampler(const platform::Platform& platform, std::uint32_t own_pid)
    : own_pid_(own_pid), scanner_(platform.new_full_scanner()) {}

TrackedTree Sampler::scan(const MonitorConfig& config) {
  last_scan_ = &scanner_->scan();
  TrackedTree tree = compute_tracked(*last_scan_, config);
  last_full_scan_ = std::chrono::steady_clock::now();
  return tree;
}

void Sampler::prime(const MonitorConfig& config) { scan(config); }

Snapshot Sampler::take_sample(const MonitorConfig& config, std::optional<std::string> request_id) {
  if (last_full_scan_) {
    // sleep_for resumes after interruptions for the time still left.
    const auto ready = *last_full_scan_ + kMinSpacing;
    if (std::chrono::steady_clock::now() < ready) std::this_thread::sleep_until(ready);
    last_full_scan_.reset();
  }
  const auto started = std::chrono::steady_clock::now();
  TrackedTree tree = scan(config);

  Snapshot snap;
  if (!tree.tracked.empty()) {
    std::vector<std::uint32_t> pids(tree.tracked.begin(), tree.tracked.end());
    if (!tree.tracked.contains(own_pid_)) pids.push_back(own_pid_);
    // In pid order the kernel walks its process table the way the full scan just did.
    std::sort(pids.begin(), pids.end());
    const std::vector<platform::DetailEntry> details = scanner_->read_details(pids);

    std::unordered_map<std::uint32_t, const platform::ScanEntry*> full;
    full.reserve(last_scan_->size());
    for (const platform::ScanEntry& e : *last_scan_) full.emplace(e.pid, &e);
    std::unordered_map<std::uint32_t, const platform::DetailEntry*> detail;
    detail.reserve(details.size());
    for (const platform::DetailEntry& d : details) detail.emplace(d.pid, &d);

    // The two reads may date starts differently (a moved wall clock); our own process, read by
    // both, gives the offset.
    const auto own_full = full.find(own_pid_);
    const auto own_detail = detail.find(own_pid_);
    if (own_full != full.end() && own_detail != detail.end()) {
      const auto delta = static_cast<std::int64_t>(own_detail->second->start_s) -
                         static_cast<std::int64_t>(own_full->second->start_s);
      snap.processes.reserve(tree.tracked.size());
      for (const std::uint32_t pid : tree.tracked) {
        const auto a = full.find(pid);
        const auto b = detail.find(pid);
        if (a == full.end() || b == detail.end()) continue;
        const platform::ScanEntry& s = *a->second;
        const platform::DetailEntry& d = *b->second;
        if (static_cast<std::int64_t>(d.start_s) - delta != static_cast<std::int64_t>(s.start_s)) {
          continue;  // the pid changed hands between the two reads
        }
        ProcessRecord r;
        r.pid = pid;
        r.ppid = s.parent.value_or(0);
        r.start_time_ms = seconds_to_ms(s.start_s);
        r.run_time_ms = seconds_to_ms(s.run_time_s);
        r.name = to_utf8_cut(s.name, kMaxNameBytes);
        r.command_keyword = command_keyword(r.name, d.arguments);
        r.electron_role = electron_role(d.arguments);
        r.status = to_utf8_cut(s.state, kMaxStatusBytes);
        r.cpu_percent = s.cpu_percent;
        r.cpu_time_ms = s.cpu_time_ms;
        r.resident_bytes = d.resident_bytes;
        r.virtual_bytes = d.virtual_bytes;
        r.io_read_bytes = d.read_bytes;
        r.io_write_bytes = d.write_bytes;
        snap.processes.push_back(std::move(r));
      }
    }
  }
  std::sort(snap.processes.begin(), snap.processes.end(),
            [](const ProcessRecord& x, const ProcessRecord& y) { return x.pid < y.pid; });
  if (sequence_ < std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  snap.sequence = sequence_;
  snap.sampled_at_unix_ms = wall_clock_ms();
  const auto took = std::chrono::steady_clock::now() - started;
  snap.collection_duration_micros = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  snap.scanned_process_count = tree.scanned;
  snap.retained_process_count = snap.processes.size();
  snap.inaccessible_process_count =
      tree.tracked.size() > snap.processes.size() ? tree.tracked.size() - snap.processes.size() : 0;
  snap.request_id = std::move(request_id);
  snap.external_processes = std::move(tree.externals);
  return snap;
}

}  // namespace sidecar

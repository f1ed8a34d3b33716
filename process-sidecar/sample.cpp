#include "process-sidecar/sample.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <thread>

#include "process-sidecar/labels.h"

namespace sidecar {
namespace {

constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxStatusBytes = 256;

// The entry of `pid` in entries sorted by pid, or null.
template <typename Entry>
const Entry* find_pid(const std::vector<Entry>& entries, std::uint32_t pid) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), pid,
                                   [](const Entry& e, std::uint32_t p) { return e.pid < p; });
  return it != entries.end() && it->pid == pid ? &*it : nullptr;
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Sampler::Sampler(const platform::Platform& platform, std::uint32_t own_pid)
    : own_pid_(own_pid), scanner_(platform.new_full_scanner()) {}

const TrackedTree& Sampler::scan(const MonitorConfig& config) {
  last_scan_ = &scanner_->scan();
  compute_tracked(*last_scan_, config, tables_, tree_);
  last_full_scan_ = std::chrono::steady_clock::now();
  return tree_;
}

void Sampler::prime(const MonitorConfig& config) {
  const TrackedTree& tree = scan(config);
  if (!tree.tracked.empty()) scanner_->prepare_details(detail_pids(tree));
}

const std::vector<std::uint32_t>& Sampler::detail_pids(const TrackedTree& tree) {
  // The tracked pids and our own, ascending: in pid order the kernel walks its process table
  // the way the full scan just did.
  pids_.assign(tree.tracked.begin(), tree.tracked.end());
  const auto own = std::lower_bound(pids_.begin(), pids_.end(), own_pid_);
  if (own == pids_.end() || *own != own_pid_) pids_.insert(own, own_pid_);
  return pids_;
}

Snapshot Sampler::take_sample(const MonitorConfig& config, std::optional<std::string> request_id) {
  if (last_full_scan_) {
    // sleep_for resumes after interruptions for the time still left.
    const auto ready = *last_full_scan_ + kMinSpacing;
    if (std::chrono::steady_clock::now() < ready) std::this_thread::sleep_until(ready);
    last_full_scan_.reset();
  }
  const auto started = std::chrono::steady_clock::now();
  const TrackedTree& tree = scan(config);
  const std::vector<platform::ScanEntry>& full = *last_scan_;
  assert(std::is_sorted(full.begin(), full.end(),
                        [](const auto& x, const auto& y) { return x.pid < y.pid; }));

  Snapshot snap;
  if (!tree.tracked.empty()) {
    const std::vector<platform::DetailEntry>& details = scanner_->read_details(detail_pids(tree));

    // The two reads may date starts differently (a moved wall clock); our own process, read by
    // both, gives the offset.
    const platform::ScanEntry* own_full = find_pid(full, own_pid_);
    const platform::DetailEntry* own_detail = find_pid(details, own_pid_);
    if (own_full != nullptr && own_detail != nullptr) {
      const auto delta = static_cast<std::int64_t>(own_detail->start_s) -
                         static_cast<std::int64_t>(own_full->start_s);
      snap.processes.reserve(tree.tracked.size());
      // The scan, the tracked pids and the details are all in ascending pid order, so one walk
      // pairs them and the records come out sorted.
      auto a = full.begin();
      auto b = details.begin();
      for (const std::uint32_t pid : tree.tracked) {
        while (a != full.end() && a->pid < pid) ++a;
        while (b != details.end() && b->pid < pid) ++b;
        if (a == full.end() || a->pid != pid || b == details.end() || b->pid != pid) continue;
        const platform::ScanEntry& s = *a;
        const platform::DetailEntry& d = *b;
        if (static_cast<std::int64_t>(d.start_s) - delta != static_cast<std::int64_t>(s.start_s)) {
          continue;  // the pid changed hands between the two reads
        }
        ProcessRecord& r = snap.processes.emplace_back();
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
      }
    }
  }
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
  snap.external_processes = tree.externals;
  return snap;
}

}  // namespace sidecar

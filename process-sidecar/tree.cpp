// The tree walk over flat tables: scan positions stand for processes, an open-addressed index maps
// pids to positions, and the children of each position lie together in one array, in scan order.
// A pid that appears twice in a scan resolves to its last position, as a map filled in scan order
// would have it, and all children of that pid are filed there.
#include "process-sidecar/tree.h"

#include <algorithm>
#include <limits>

namespace sidecar {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

void compute_tracked(std::span<const platform::ScanEntry> scan, const MonitorConfig& config,
                     TreeTables& t, TrackedTree& out) {
  out.externals.clear();
  out.tracked.clear();
  out.scanned = scan.size();
  const auto n = static_cast<std::uint32_t>(scan.size());
  auto start_ms = [&](std::uint32_t pos) { return seconds_to_ms(scan[pos].start_s); };

  // The pid index, at most half full; Fibonacci hashing spreads consecutive pids.
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * static_cast<std::size_t>(n)) ++bits;
  t.slots_.assign(std::size_t{1} << bits, 0);
  const std::size_t mask = t.slots_.size() - 1;
  auto slot = [&](std::uint32_t pid) -> std::uint32_t& {
    std::size_t i = (static_cast<std::uint32_t>(pid * 2654435769u) >> (32 - bits)) & mask;
    while (t.slots_[i] != 0 && scan[t.slots_[i] - 1].pid != pid) i = (i + 1) & mask;
    return t.slots_[i];
  };
  auto position = [&](std::uint32_t pid) {
    const std::uint32_t s = slot(pid);
    return s != 0 ? s - 1 : kNone;
  };
  bool ascending = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    slot(scan[i].pid) = i + 1;
    if (i > 0 && scan[i].pid <= scan[i - 1].pid) ascending = false;
  }

  // Children by parent position: counted, summed, then filled in scan order. A process without
  // parent is filed under 0, so root 0 tracks every parentless tree. A child of a pid that is not
  // in the scan can never be reached and is left out.
  t.parent_.resize(n);
  t.first_.assign(static_cast<std::size_t>(n) + 2, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t p = position(scan[i].parent.value_or(0));
    t.parent_[i] = p;
    if (p != kNone) ++t.first_[p + 2];
  }
  for (std::size_t k = 2; k < t.first_.size(); ++k) t.first_[k] += t.first_[k - 1];
  t.kids_.resize(t.first_.back());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (t.parent_[i] != kNone) t.kids_[t.first_[t.parent_[i] + 1]++] = i;
  }
  // Now the children of position p are kids_[first_[p], first_[p + 1]).

  t.queue_.clear();
  if (const std::uint32_t root = position(config.root_pid); root != kNone) {
    t.queue_.push_back(root);
  }
  for (const auto& [pid, wanted] : config.external) {
    const std::uint32_t pos = position(pid);
    if (pos == kNone) continue;  // ended
    const std::uint64_t ms = start_ms(pos);
    // The host may know the start to the millisecond; the scan knows whole seconds.
    if (wanted && *wanted / 1000 * 1000 != ms) continue;  // pid reused
    out.externals.push_back(ExternalProcess{pid, ms});
    t.queue_.push_back(pos);
  }

  // Breadth first. A position stands for the pair (pid, start) of its process.
  t.visited_.assign(n, 0);
  for (std::size_t head = 0; head < t.queue_.size(); ++head) {
    const std::uint32_t pos = t.queue_[head];
    if (t.visited_[pos] != 0) continue;
    t.visited_[pos] = 1;
    const std::uint64_t ms = start_ms(pos);
    const std::uint32_t filed = position(scan[pos].pid);
    for (std::uint32_t k = t.first_[filed]; k < t.first_[filed + 1]; ++k) {
      const std::uint32_t child = t.kids_[k];
      // A child that started before its parent hangs under a reused pid: not really a child.
      if (t.visited_[child] == 0 && start_ms(child) >= ms) t.queue_.push_back(child);
    }
  }

  for (std::uint32_t i = 0; i < n; ++i) {
    if (t.visited_[i] != 0) out.tracked.push_back(scan[i].pid);
  }
  if (!ascending) {
    std::sort(out.tracked.begin(), out.tracked.end());
    out.tracked.erase(std::unique(out.tracked.begin(), out.tracked.end()), out.tracked.end());
  }
}

TrackedTree compute_tracked(std::span<const platform::ScanEntry> scan,
                            const MonitorConfig& config) {
  TreeTables tables;
  TrackedTree out;
  compute_tracked(scan, config, tables, out);
  return out;
}

}  // namespace sidecar

/*
 * Keeps snapshots in arrival order together with running totals of their entries and estimated
 * bytes. add appends first and then trims, so the newest snapshot is subject to the limits as
 * well. Every removal goes through subtract before the entry disappears, which keeps the totals in
 * step with the deque. read picks the snapshots inside a time window and passes them to a writer
 * in chunks.
 */
#include "process-sidecar/history.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace sidecar {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests against kMax - b because a + b itself would wrap around.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint64_t History::entry_count(const Snapshot& s) {
  return sat_add(s.processes.size(), s.external_processes.size());
}

std::uint64_t History::estimated_size(const Snapshot& s) {
  // Fixed weights stand in for the structures, and only the strings are measured. The result must
  // depend on nothing but the snapshot, since subtract computes it again on removal.
  std::uint64_t size = 144;
  size = sat_add(size, 24 * static_cast<std::uint64_t>(s.external_processes.size()));
  for (const ProcessRecord& p : s.processes) {
    size = sat_add(size, 144 + p.name.size() + p.command().size() + p.status.size());
  }
  return size;
}

void History::subtract(const Snapshot& s) {
  entry_total_ = sat_sub(entry_total_, entry_count(s));
  byte_total_ = sat_sub(byte_total_, estimated_size(s));
}

// Needs a non-empty deque because it reads front(). The age bound is strict: with the newest at
// 13600001, an entry at 10000001 stays and one at 10000000 goes.
bool History::over_limit(std::uint64_t newest_ms) const {
  const std::uint64_t oldest_allowed = sat_sub(newest_ms, kMaxAgeMs);
  return entries_.size() > kMaxEntries || entries_.front().sampled_at_unix_ms < oldest_allowed ||
         entry_total_ > kMaxEntryTotal || byte_total_ > kMaxByteTotal;
}

void History::add(Snapshot snapshot) {
  snapshot.request_id.reset();
  const std::uint64_t t = snapshot.sampled_at_unix_ms;
  const bool clock_back = !entries_.empty() && t < entries_.back().sampled_at_unix_ms;
  entry_total_ = sat_add(entry_total_, entry_count(snapshot));
  byte_total_ = sat_add(byte_total_, estimated_size(snapshot));
  entries_.push_back(std::move(snapshot));
  if (clock_back) {
    // The wall clock went back: entries dated after the new one are from a future that did not
    // happen. The new entry (last) stays.
    const auto keep_end =
        std::stable_partition(entries_.begin(), entries_.end() - 1,
                              [t](const Snapshot& s) { return s.sampled_at_unix_ms <= t; });
    // stable_partition leaves the rejected snapshots whole behind keep_end, so they can still be
    // measured here; remove_if would leave them unspecified. It also keeps the survivors in order.
    for (auto it = keep_end; it != entries_.end() - 1; ++it) subtract(*it);
    entries_.erase(keep_end, entries_.end() - 1);
  }
  // May empty the deque: a snapshot that breaks a limit by itself is dropped after all older ones.
  while (!entries_.empty() && over_limit(t)) {
    subtract(entries_.front());
    entries_.pop_front();
  }
}

bool History::read(std::uint64_t window_ms, std::uint64_t now_ms, std::string_view request_id,
                   const std::function<bool(const std::string&)>& write) const {
  const std::uint64_t cutoff = sat_sub(now_ms, std::min(window_ms, kMaxAgeMs));
  // Points into entries_, so `write` must not cause entries to be removed.
  std::vector<const Snapshot*> selected;
  for (const Snapshot& s : entries_) {
    if (s.sampled_at_unix_ms >= cutoff && s.sampled_at_unix_ms <= now_ms) selected.push_back(&s);
  }
  // An empty window still yields one final message, so the receiver learns that the reading is
  // over.
  if (selected.empty()) return write(history_chunk_message(request_id, true, nullptr, 0));
  for (std::size_t i = 0; i < selected.size(); i += kChunkSize) {
    const std::size_t n = std::min(kChunkSize, selected.size() - i);
    // For 70 snapshots the chunks are 32, 32 and 6, with done set on the last.
    const bool done = i + n == selected.size();
    if (!write(history_chunk_message(request_id, done, selected.data() + i, n))) return false;
  }
  return true;
}

}  // namespace sidecar

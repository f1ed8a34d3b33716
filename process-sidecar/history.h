// The in-memory history of the last hour's snapshots, bounded by count, age, the number of
// entries and an estimate of their size, and read back in chunks of 32.
//
// Owned and used by the main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "process-sidecar/protocol.h"

namespace sidecar {

class History {
 public:
  static constexpr std::size_t kMaxEntries = 3600;
  static constexpr std::uint64_t kMaxAgeMs = 3600000;
  static constexpr std::uint64_t kMaxEntryTotal = 20000;
  static constexpr std::uint64_t kMaxByteTotal = 64ull << 20;
  static constexpr std::size_t kChunkSize = 32;

  // Stores the snapshot without its request id and enforces the limits.
  void add(Snapshot snapshot);

  // Writes the "historyChunk" messages for the snapshots of the last `window_ms` (at most an
  // hour) before `now_ms`; stops at the first write that returns false, and returns false then.
  bool read(std::uint64_t window_ms, std::uint64_t now_ms, std::string_view request_id,
            const std::function<bool(const std::string&)>& write) const;

  const std::deque<Snapshot>& entries() const { return entries_; }
  std::uint64_t entry_total() const { return entry_total_; }
  std::uint64_t byte_total() const { return byte_total_; }

  static std::uint64_t entry_count(const Snapshot& s);
  static std::uint64_t estimated_size(const Snapshot& s);

 private:
  void subtract(const Snapshot& s);
  bool over_limit(std::uint64_t newest_ms) const;

  std::deque<Snapshot> entries_;
  std::uint64_t entry_total_ = 0;
  std::uint64_t byte_total_ = 0;
};

}  // namespace sidecar

// The tracked process tree: which processes of a full scan belong to the host's work (the trees
// under the root pid and under the host's external processes), with start times guarding every
// step against reused pids.
//
// Plain values and functions, used by the main thread (its configuration and sampler). A
// `TreeTables` belongs to one caller at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "process-sidecar/platform/platform.h"
#include "process-sidecar/protocol.h"

namespace sidecar {

// The configured state of the command loop.
struct MonitorConfig {
  bool configured = false;
  std::optional<std::uint64_t> interval_ms;  // none: periodic sampling off
  std::uint32_t root_pid = 0;
  // pid to the start time in milliseconds the host knows, if any.
  std::map<std::uint32_t, std::optional<std::uint64_t>> external;
};

struct TrackedTree {
  std::vector<ExternalProcess> externals;  // alive and matching, with their actual start
  std::vector<std::uint32_t> tracked;      // pids, ascending, each once
  std::size_t scanned = 0;
};

// The working tables of one computation, kept by a caller that computes often so that it
// allocates only while the machine grows.
class TreeTables {
 public:
  TreeTables() = default;
  TreeTables(const TreeTables&) = delete;
  TreeTables& operator=(const TreeTables&) = delete;

 private:
  friend void compute_tracked(std::span<const platform::ScanEntry>, const MonitorConfig&,
                              TreeTables&, TrackedTree&);
  std::vector<std::uint32_t> slots_;    // open-addressed pid index: position + 1, 0 when free
  std::vector<std::uint32_t> first_;    // per position: where its children start in kids_
  std::vector<std::uint32_t> kids_;     // positions of children, grouped by parent, scan order
  std::vector<std::uint32_t> parent_;   // per position: the parent's position, or kNone
  std::vector<std::uint32_t> queue_;    // positions
  std::vector<unsigned char> visited_;  // per position
};

// Start time in milliseconds from whole seconds, saturating.
std::uint64_t seconds_to_ms(std::uint64_t seconds);

TrackedTree compute_tracked(std::span<const platform::ScanEntry> scan, const MonitorConfig& config);

// The same into `out`, reusing its space and the tables.
void compute_tracked(std::span<const platform::ScanEntry> scan, const MonitorConfig& config,
                     TreeTables& tables, TrackedTree& out);

}  // namespace sidecar

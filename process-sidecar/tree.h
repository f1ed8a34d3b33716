// The tracked process tree: which processes of a full scan belong to the host's work (the trees
// under the root pid and under the host's external processes), with start times guarding every
// step against reused pids.
//
// Plain values and pure functions, used by the main thread (its configuration and sampler).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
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
  std::unordered_set<std::uint32_t> tracked;
  std::size_t scanned = 0;
};

// Start time in milliseconds from whole seconds, saturating.
std::uint64_t seconds_to_ms(std::uint64_t seconds);

TrackedTree compute_tracked(std::span<const platform::ScanEntry> scan, const MonitorConfig& config);

}  // namespace sidecar

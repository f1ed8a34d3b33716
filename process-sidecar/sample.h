// One sample: a full scan of the machine, the tracked tree, a detail read of the tracked
// processes, and the snapshot built from both.
//
// Owned and used by the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process-sidecar/platform/platform.h"
#include "process-sidecar/protocol.h"
#include "process-sidecar/tree.h"

namespace sidecar {

class Sampler {
 public:
  // Full scans closer together than this give meaningless CPU percentages.
  static constexpr std::chrono::milliseconds kMinSpacing{200};

  Sampler(const platform::Platform& platform, std::uint32_t own_pid);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // A full scan and tracked-tree computation whose result is dropped: it sets the CPU baseline
  // and the spacing of the next sample, and readies the detail read of the tracked processes.
  void prime(const MonitorConfig& config);

  Snapshot take_sample(const MonitorConfig& config, std::optional<std::string> request_id);

 private:
  const TrackedTree& scan(const MonitorConfig& config);
  const std::vector<std::uint32_t>& detail_pids(const TrackedTree& tree);

  std::uint32_t own_pid_;
  std::unique_ptr<platform::FullScanner> scanner_;
  const std::vector<platform::ScanEntry>* last_scan_ = nullptr;
  // Kept between samples for their space.
  TreeTables tables_;
  TrackedTree tree_;
  std::vector<std::uint32_t> pids_;
  std::optional<std::chrono::steady_clock::time_point> last_full_scan_;
  std::uint64_t sequence_ = 0;
};

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_ms();

}  // namespace sidecar

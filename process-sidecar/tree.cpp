#include "process-sidecar/tree.h"

#include <deque>
#include <limits>
#include <unordered_map>

namespace sidecar {
namespace {

struct Node {
  std::uint32_t pid;
  std::uint64_t start_ms;
  bool operator==(const Node&) const = default;
};

struct NodeHash {
  std::size_t operator()(const Node& n) const {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(n.pid) << 32) ^ n.start_ms);
  }
};

}  // namespace

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

TrackedTree compute_tracked(std::span<const platform::ScanEntry> scan,
                            const MonitorConfig& config) {
  TrackedTree out;
  out.scanned = scan.size();
  std::unordered_map<std::uint32_t, std::uint64_t> start;
  std::unordered_map<std::uint32_t, std::vector<Node>> children;
  start.reserve(scan.size());
  for (const platform::ScanEntry& e : scan) {
    const std::uint64_t ms = seconds_to_ms(e.start_s);
    start[e.pid] = ms;
    // A process without parent is filed under 0, so root 0 tracks every parentless tree.
    children[e.parent.value_or(0)].push_back(Node{e.pid, ms});
  }

  std::vector<std::uint32_t> roots{config.root_pid};
  for (const auto& [pid, wanted] : config.external) {
    const auto it = start.find(pid);
    if (it == start.end()) continue;  // ended
    // The host may know the start to the millisecond; the scan knows whole seconds.
    if (wanted && *wanted / 1000 * 1000 != it->second) continue;  // pid reused
    out.externals.push_back(ExternalProcess{pid, it->second});
    roots.push_back(pid);
  }

  std::deque<Node> queue;
  for (const std::uint32_t pid : roots) {
    const auto it = start.find(pid);
    if (it != start.end()) queue.push_back(Node{pid, it->second});
  }
  std::unordered_set<Node, NodeHash> visited;
  while (!queue.empty()) {
    const Node n = queue.front();
    queue.pop_front();
    if (!visited.insert(n).second) continue;
    out.tracked.insert(n.pid);
    const auto kids = children.find(n.pid);
    if (kids == children.end()) continue;
    for (const Node& child : kids->second) {
      // A child that started before its parent hangs under a reused pid: not really a child.
      if (child.start_ms >= n.start_ms) queue.push_back(child);
    }
  }
  return out;
}

}  // namespace sidecar

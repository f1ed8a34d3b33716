/*
 * Turns what the platform layer reads into the sidecar's messages. Identities go through one
 * enumeration, process_identities, which reads the table and then hands each row to a callback;
 * the exported function passes on its caller's callback, while process_table_answer passes
 * append_identity to collect the rows in a vector. The plain process list and the memory pressure
 * level come straight from the platform and are tidied before they are encoded.
 */
#include "process-sidecar/table.h"

#include <algorithm>
#include <vector>

#include "process-sidecar/protocol.h"

namespace sidecar {
namespace {

constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxShortNameBytes = 16;

// `context` must be the vector that process_table_answer hands to process_identities.
void append_identity(void* context, std::int32_t pid, std::int32_t ppid, std::int32_t pgid,
                     std::int64_t start_time_micros, const char* name) {
  auto* out = static_cast<std::vector<ProcessIdentity>*>(context);
  out->push_back(
      ProcessIdentity{pid, ppid, pgid, start_time_micros, to_utf8_cut(name, kMaxShortNameBytes)});
}

}  // namespace

int process_identities(const platform::Platform& platform, void* context,
                       q7_identity_callback callback) {
  std::vector<platform::Identity> table;
  if (!platform.read_identities(table)) return -1;
  for (const platform::Identity& id : table) {
    // Rows with a zero or negative pid are dropped silently; the result is still 0.
    if (id.pid <= 0) continue;
    callback(context, id.pid, id.ppid, id.pgid, id.start_us, id.name);
  }
  return 0;
}

std::string process_table_answer(const platform::Platform& platform, bool identities,
                                 std::string_view request_id) {
  if (identities) {
    std::vector<ProcessIdentity> entries;
    // A failed read is answered with an empty table, so the request still gets its message.
    if (process_identities(platform, &entries, append_identity) != 0) entries.clear();
    return identity_table_message(request_id, entries);
  }
  std::vector<ProcessTableEntry> entries;
  for (platform::TableEntry& e : platform.list_processes()) {
    if (e.pid == 0) continue;
    // A process without a known parent is reported with parent 0.
    entries.push_back(
        ProcessTableEntry{e.pid, e.parent.value_or(0), to_utf8_cut(e.name, kMaxNameBytes)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProcessTableEntry& a, const ProcessTableEntry& b) { return a.pid < b.pid; });
  return process_table_message(request_id, entries);
}

std::string memory_pressure_answer(const platform::Platform& platform,
                                   std::string_view request_id) {
  std::optional<std::int32_t> level = platform.memory_pressure_level();
  // Only a positive level counts as a reading: 0 or -1 becomes "no level", 1 stays.
  if (level && *level <= 0) level.reset();
  return memory_pressure_message(request_id, level);
}

}  // namespace sidecar

extern "C" __attribute__((visibility("default"), used)) int q7_process_identities(
    void* context, q7_identity_callback callback) {
  return sidecar::process_identities(sidecar::platform::system_platform(), context, callback);
}

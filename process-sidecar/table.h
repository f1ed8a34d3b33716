// The on-demand answers that need no configuration: the plain process table, the identity table
// and the memory-pressure level; and `q7_process_identities`, the same identity enumeration
// exported from the program for code loaded into its process.
//
// The answers are built on the main thread. `q7_process_identities` may be called on any thread:
// each call reads the table afresh and shares nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "process-sidecar/platform/platform.h"

extern "C" {
// Called once per process with the context, pid, parent pid, process group, start time in
// microseconds since the Unix epoch and the short name (valid only during the call).
typedef void (*q7_identity_callback)(void* context, std::int32_t pid, std::int32_t ppid,
                                     std::int32_t pgid, std::int64_t start_time_micros,
                                     const char* name);

// Delivers the identity table of every process; 0 when the whole table was delivered, -1 when it
// could not be read (the callback is then never called: the table is read before the first
// callback).
int q7_process_identities(void* context, q7_identity_callback callback);
}

namespace sidecar {

// The same enumeration over any platform layer.
int process_identities(const platform::Platform& platform, void* context,
                       q7_identity_callback callback);

// The "processTable" message for "identities" false or true.
std::string process_table_answer(const platform::Platform& platform, bool identities,
                                 std::string_view request_id);

// The "memoryPressure" message.
std::string memory_pressure_answer(const platform::Platform& platform, std::string_view request_id);

}  // namespace sidecar

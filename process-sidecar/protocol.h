// The sidecar's wire format: the commands the host sends as JSON lines, the messages the sidecar
// answers with, and the strict command parser whose error descriptions ("missing field `x` at
// line 1 column 9") are the texts the host knows. Commands are parsed in protocol.cpp, messages
// written in protocol_writer.cpp.
//
// Plain values and pure functions: the command reader thread parses, the main thread writes, and
// neither shares anything through them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace sidecar {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kSidecarVersion = "0.1.0";

struct ExternalProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time_ms;
  bool operator==(const ExternalProcess&) const = default;
};

struct Configure {
  std::uint32_t root_pid = 0;
  std::uint64_t sample_interval_ms = 0;
  std::vector<ExternalProcess> external_processes;
  bool operator==(const Configure&) const = default;
};
struct SetExternalProcesses {
  std::vector<ExternalProcess> processes;
  bool operator==(const SetExternalProcesses&) const = default;
};
struct SetSampleInterval {
  std::uint64_t sample_interval_ms = 0;
  bool operator==(const SetSampleInterval&) const = default;
};
struct SetStreaming {
  bool enabled = false;
  bool operator==(const SetStreaming&) const = default;
};
struct SampleNow {
  std::string request_id;
  bool operator==(const SampleNow&) const = default;
};
struct ProcessTable {
  bool identities = false;
  std::string request_id;
  bool operator==(const ProcessTable&) const = default;
};
struct ReadHistory {
  std::string request_id;
  std::uint64_t window_ms = 0;
  bool operator==(const ReadHistory&) const = default;
};
struct MemoryPressure {
  std::string request_id;
  bool operator==(const MemoryPressure&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

using CommandBody = std::variant<Configure, SetExternalProcesses, SetSampleInterval, SetStreaming,
                                 SampleNow, ProcessTable, ReadHistory, MemoryPressure, Shutdown>;

struct Command {
  std::uint32_t version = 0;
  CommandBody body;
  bool operator==(const Command&) const = default;
};

// Parses one input line (without its line end) into a command, or an error whose text is the
// description: the reader's message followed by " at line L column C".
common::Result<Command> parse_command(std::string_view line);

// True when the line holds nothing but Unicode white space (it is then skipped silently).
// REQUIRES: `line` is valid UTF-8.
bool is_blank_line(std::string_view line);

enum class ElectronRole { kRenderer, kGpu };

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t start_time_ms = 0;
  std::uint64_t run_time_ms = 0;
  std::string name;
  // The agent keyword when the process is one, otherwise null: "command" is then the name. Points
  // to a static text.
  const char* command_keyword = nullptr;
  std::optional<ElectronRole> electron_role;
  std::string status;
  float cpu_percent = 0;
  std::uint64_t cpu_time_ms = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t io_read_bytes = 0;
  std::uint64_t io_write_bytes = 0;

  std::string_view command() const {
    return command_keyword != nullptr ? std::string_view(command_keyword) : std::string_view(name);
  }
};

struct Snapshot {
  std::uint64_t sequence = 0;
  std::uint64_t sampled_at_unix_ms = 0;
  std::uint64_t collection_duration_micros = 0;
  std::uint64_t scanned_process_count = 0;
  std::uint64_t retained_process_count = 0;
  std::uint64_t inaccessible_process_count = 0;
  std::optional<std::string> request_id;
  std::vector<ExternalProcess> external_processes;  // start_time_ms always set
  std::vector<ProcessRecord> processes;             // ascending pid
};

struct ProcessTableEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;
};

struct ProcessIdentity {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int64_t start_time_micros = 0;
  std::string name;
};

enum class ErrorCode { kProtocolMismatch, kInvalidCommand, kNotConfigured };

struct HelloInfo {
  std::uint32_t sidecar_pid = 0;
  std::string_view platform;
  std::string_view arch;
};

// Each returns one message as compact JSON followed by a line feed.
std::string hello_message(const HelloInfo& info);
std::string error_message(ErrorCode code, std::string_view message);
std::string snapshot_message(const Snapshot& snapshot);
std::string process_table_message(std::string_view request_id,
                                  const std::vector<ProcessTableEntry>& entries);
std::string identity_table_message(std::string_view request_id,
                                   const std::vector<ProcessIdentity>& entries);
// REQUIRES: the snapshots carry no request id.
std::string history_chunk_message(std::string_view request_id, bool done,
                                  const Snapshot* const* snapshots, std::size_t count);
std::string memory_pressure_message(std::string_view request_id, std::optional<std::int32_t> level);

// Text as UTF-8 with invalid sequences replaced by U+FFFD, cut to the longest prefix of at most
// `max_bytes` bytes that ends on a character boundary.
std::string to_utf8_cut(std::string_view raw, std::size_t max_bytes);

}  // namespace sidecar

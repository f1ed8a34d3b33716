// The Linux layer of the process probes: reads /proc directly (no helper programs), with the
// text parsers exposed so that they can be tested on fixed inputs.
//
// The parsers are pure functions; `LinuxPlatform` keeps the threading contract of `Platform`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "process-sidecar/platform/platform.h"

namespace sidecar::platform {

// The fields of /proc/PID/stat this layer uses.
struct StatFields {
  std::string_view comm;  // between the first '(' and the last ')'
  char state = '?';
  std::uint32_t ppid = 0;
  std::int32_t pgrp = 0;
  std::uint64_t utime = 0;      // clock ticks
  std::uint64_t stime = 0;      // clock ticks
  std::uint64_t starttime = 0;  // clock ticks since boot
};

// Parses the text of /proc/PID/stat; false when it is malformed. The comm view points into
// `text`.
bool parse_stat(std::string_view text, StatFields& out);

// read_bytes and write_bytes of /proc/PID/io; false when either is missing.
bool parse_io(std::string_view text, std::uint64_t& read_bytes, std::uint64_t& write_bytes);

// The first two fields of /proc/PID/statm (total and resident pages); false when malformed.
bool parse_statm(std::string_view text, std::uint64_t& size_pages, std::uint64_t& resident_pages);

// "btime" of /proc/stat.
std::optional<std::uint64_t> parse_btime(std::string_view proc_stat);

// The state name of a Linux state letter ("Run", "Sleep", ..., "Unknown(<code>)").
std::string_view state_name(char code);

// Maps the text of /proc/pressure/memory onto the levels 1, 2 and 4; none when malformed.
std::optional<std::int32_t> pressure_level(std::string_view psi_text);

// The /proc reader.
class LinuxPlatform final : public Platform {
 public:
  std::string_view platform_name() const override { return "linux"; }
  std::string_view arch_name() const override;
  std::unique_ptr<FullScanner> new_full_scanner() const override;
  std::vector<TableEntry> list_processes() const override;
  bool read_identities(std::vector<Identity>& out) const override;
  std::optional<std::int32_t> memory_pressure_level() const override;
};

}  // namespace sidecar::platform

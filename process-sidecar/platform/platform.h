// The operating-system probes the process monitor needs, behind one abstract seam so that each
// system supplies its own layer (Linux reads /proc) and the program takes the one it was built
// for from `system_platform`.
//
// Thread safety: a `Platform` is stateless and may be used from any thread; a `FullScanner` is
// owned and used by one thread (the main thread's sampler).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::platform {

// One process of a full scan.
struct ScanEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;  // none for a process without parent
  std::string name;                     // raw bytes as the system reports them
  std::uint64_t start_s = 0;            // whole seconds since the Unix epoch
  std::uint64_t run_time_s = 0;         // whole seconds since start
  std::string_view state;               // scheduling state name (static text)
  float cpu_percent = 0;                // percent of one core since the previous scan
  std::uint64_t cpu_time_ms = 0;        // user plus system time since start
};

// One process of a detail read.
struct DetailEntry {
  std::uint32_t pid = 0;
  std::uint64_t start_s = 0;  // same clock and unit as ScanEntry::start_s
  // Views into the scanner, valid until its next call.
  std::vector<std::string_view> arguments;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t read_bytes = 0;   // storage-layer bytes since start
  std::uint64_t write_bytes = 0;  // storage-layer bytes since start
};

// One row of the plain process table.
struct TableEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::string name;
};

// One row of the identity table.
struct Identity {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int64_t start_us = 0;  // microseconds since the Unix epoch
  char name[17] = {};         // NUL-terminated short name, at most 16 bytes
};

// The long-lived object of the full scan: it remembers each process's CPU time from its previous
// scan, which is what turns CPU time into a percentage, and forgets processes that ended. It may
// also keep handles to the processes it saw, so that reading them again is cheap.
class FullScanner {
 public:
  virtual ~FullScanner() = default;
  // Reads every process of the machine, in ascending pid order, each pid once. The result stays
  // valid until the next call of `scan`.
  virtual const std::vector<ScanEntry>& scan() = 0;
  // Reads the listed pids in detail, every figure afresh (nothing is carried over from earlier
  // reads), in the order of `pids`; a pid that cannot be read is left out. The result stays valid
  // until the next call of either function.
  virtual const std::vector<DetailEntry>& read_details(std::span<const std::uint32_t> pids) = 0;
  // Gets ready to read the listed pids in detail without reading anything (a scanner that keeps
  // handles opens them now), so that the first detail read costs what every later one does.
  virtual void prepare_details(std::span<const std::uint32_t> pids) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Texts of the "hello" message.
  virtual std::string_view platform_name() const = 0;
  virtual std::string_view arch_name() const = 0;

  virtual std::unique_ptr<FullScanner> new_full_scanner() const = 0;
  // A fresh read of every process: pid, parent, name. Empty when nothing can be read.
  virtual std::vector<TableEntry> list_processes() const = 0;
  // The whole identity table in the system's order; false when it cannot be read.
  virtual bool read_identities(std::vector<Identity>& out) const = 0;
  // The host's memory-pressure level (1 normal, 2 warn, 4 critical), none when unavailable.
  virtual std::optional<std::int32_t> memory_pressure_level() const = 0;
};

// The layer of the system this program was built for.
const Platform& system_platform();

}  // namespace sidecar::platform

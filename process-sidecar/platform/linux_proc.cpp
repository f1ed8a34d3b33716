// /proc reader. Everything is read with openat() relative to one descriptor of /proc and read()
// into a stack buffer: no stdio, no helper programs. A process that ends between the listing and
// the read is normal and simply left out.
#include "process-sidecar/platform/linux_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace sidecar::platform {
namespace {

// Pressure-stall thresholds, in percent of the last 10 seconds (avg10). "some" is the share of
// time in which at least one task waited for memory, "full" the share in which every runnable
// task did. A "some" share of 10 % (100 ms per second, the point where low-memory daemons start
// reclaiming) asks the host to release what it does not need now; a "full" share of 10 % means
// the machine is thrashing and is critical.
constexpr double kWarnSomeAvg10 = 10.0;
constexpr double kCriticalFullAvg10 = 10.0;

constexpr std::int32_t kLevelNormal = 1;
constexpr std::int32_t kLevelWarn = 2;
constexpr std::int32_t kLevelCritical = 4;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint64_t ticks_per_second() {
  static const std::uint64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100;
  }();
  return hz;
}

std::uint64_t page_size() {
  static const std::uint64_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint64_t>(v) : 4096;
  }();
  return size;
}

Fd open_proc() { return Fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Reads a whole small file relative to `dir` into `buf`; the length, or -1.
ssize_t read_small(int dir, const char* path, char* buf, std::size_t cap) {
  Fd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  std::size_t len = 0;
  while (len < cap) {
    const ssize_t n = ::read(fd.get(), buf + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

// Reads a file of any length (the argument list may be large).
bool read_all(int dir, const char* path, std::string& out) {
  out.clear();
  Fd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The numeric entries of /proc: the thread-group leaders, i.e. the processes.
std::vector<std::uint32_t> list_pids(int proc) {
  std::vector<std::uint32_t> pids;
  const int dup = ::fcntl(proc, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pids;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return pids;
  }
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    std::uint32_t pid = 0;
    const auto end = name + std::char_traits<char>::length(name);
    const auto res = std::from_chars(name, end, pid);
    if (res.ec == std::errc() && res.ptr == end) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

// Reads and parses /proc/PID/stat into `fields`, whose comm points into `buf`.
bool read_stat(int proc, std::uint32_t pid, char (&buf)[1024], StatFields& fields) {
  char path[32];
  std::snprintf(path, sizeof path, "%u/stat", pid);
  const ssize_t n = read_small(proc, path, buf, sizeof buf);
  return n > 0 && parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), fields);
}

std::optional<std::uint64_t> read_btime(int proc) {
  // /proc/stat grows with the number of CPUs and interrupts; btime follows the CPU lines.
  std::string text;
  if (!read_all(proc, "stat", text)) return std::nullopt;
  return parse_btime(text);
}

std::uint64_t start_seconds(std::uint64_t btime, std::uint64_t starttime) {
  return btime + starttime / ticks_per_second();
}

std::optional<std::uint32_t> parent_of(const StatFields& f) {
  if (f.ppid == 0) return std::nullopt;
  return f.ppid;
}

double boot_clock_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class LinuxFullScanner final : public FullScanner {
 public:
  const std::vector<ScanEntry>& scan() override {
    entries_.clear();
    Fd proc = open_proc();
    if (proc.get() < 0) return entries_;
    const std::uint64_t btime = read_btime(proc.get()).value_or(0);
    const auto now = std::chrono::steady_clock::now();
    const double elapsed =
        have_previous_ ? std::chrono::duration<double>(now - previous_scan_).count() : 0;
    const double uptime = boot_clock_seconds();
    const std::uint64_t hz = ticks_per_second();

    std::unordered_map<std::uint32_t, CpuMark> marks;
    marks.reserve(previous_.size() + 64);
    char buf[1024];
    for (const std::uint32_t pid : list_pids(proc.get())) {
      StatFields f;
      if (!read_stat(proc.get(), pid, buf, f)) continue;
      ScanEntry e;
      e.pid = pid;
      e.parent = parent_of(f);
      e.name.assign(f.comm);
      e.start_s = start_seconds(btime, f.starttime);
      const double started = static_cast<double>(f.starttime) / static_cast<double>(hz);
      e.run_time_s = uptime > started ? static_cast<std::uint64_t>(uptime - started) : 0;
      e.state = state_name(f.state);
      const std::uint64_t cpu = f.utime + f.stime;
      e.cpu_time_ms = cpu * 1000 / hz;
      // Only a reading of the same process (same start) is a baseline; a reused pid starts
      // afresh at 0 %.
      const auto prev = previous_.find(pid);
      if (prev != previous_.end() && prev->second.starttime == f.starttime && elapsed > 0 &&
          cpu >= prev->second.cpu_ticks) {
        const double used =
            static_cast<double>(cpu - prev->second.cpu_ticks) / static_cast<double>(hz);
        e.cpu_percent = static_cast<float>(100.0 * used / elapsed);
      }
      marks.emplace(pid, CpuMark{f.starttime, cpu});
      entries_.push_back(std::move(e));
    }
    previous_.swap(marks);
    previous_scan_ = now;
    have_previous_ = true;
    return entries_;
  }

 private:
  struct CpuMark {
    std::uint64_t starttime;
    std::uint64_t cpu_ticks;
  };
  std::vector<ScanEntry> entries_;
  std::unordered_map<std::uint32_t, CpuMark> previous_;
  std::chrono::steady_clock::time_point previous_scan_;
  bool have_previous_ = false;
};

std::uint64_t field_value(std::string_view text, std::string_view key, bool& found) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      std::size_t i = at + key.size();
      while (i < text.size() && text[i] == ' ') ++i;
      std::uint64_t v = 0;
      const auto res = std::from_chars(text.data() + i, text.data() + text.size(), v);
      if (res.ec == std::errc()) {
        found = true;
        return v;
      }
      return 0;
    }
    at += key.size();
  }
  return 0;
}

// The avg10 figure of the PSI line that starts with `kind` ("some" or "full").
std::optional<double> psi_avg10(std::string_view text, std::string_view kind) {
  std::size_t at = 0;
  while ((at = text.find(kind, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') break;
    at += kind.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t eol = text.find('\n', at);
  const std::string_view line = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
  const std::size_t key = line.find(" avg10=");
  if (key == std::string_view::npos) return std::nullopt;
  const std::string num(line.substr(key + 7, line.find(' ', key + 7) - (key + 7)));
  char* end = nullptr;
  const double v = std::strtod(num.c_str(), &end);
  if (end == num.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

bool parse_stat(std::string_view text, StatFields& out) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  out.comm = text.substr(open + 1, close - open - 1);
  // Fields after the name, numbered as in proc(5): 3 is the state.
  const char* p = text.data() + close + 1;
  const char* end = text.data() + text.size();
  int field = 3;
  while (p < end && field <= 24) {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (start == p) return false;
    auto num = [&](auto& v) { return std::from_chars(start, p, v).ec == std::errc(); };
    bool ok = true;
    switch (field) {
      case 3:
        out.state = *start;
        break;
      case 4:
        ok = num(out.ppid);
        break;
      case 5:
        ok = num(out.pgrp);
        break;
      case 14:
        ok = num(out.utime);
        break;
      case 15:
        ok = num(out.stime);
        break;
      case 22:
        ok = num(out.starttime);
        break;
      case 23:
        ok = num(out.vsize);
        break;
      case 24:
        ok = num(out.rss_pages);
        break;
      default:
        break;
    }
    if (!ok) return false;
    ++field;
  }
  return field > 24;
}

bool parse_io(std::string_view text, std::uint64_t& read_bytes, std::uint64_t& write_bytes) {
  bool r = false;
  bool w = false;
  read_bytes = field_value(text, "read_bytes:", r);
  write_bytes = field_value(text, "write_bytes:", w);
  return r && w;
}

bool parse_statm(std::string_view text, std::uint64_t& size_pages, std::uint64_t& resident_pages) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto res = std::from_chars(p, end, size_pages);
  if (res.ec != std::errc() || res.ptr == end || *res.ptr != ' ') return false;
  res = std::from_chars(res.ptr + 1, end, resident_pages);
  return res.ec == std::errc();
}

std::optional<std::uint64_t> parse_btime(std::string_view proc_stat) {
  bool found = false;
  const std::uint64_t v = field_value(proc_stat, "btime", found);
  if (!found) return std::nullopt;
  return v;
}

std::string_view state_name(char code) {
  switch (code) {
    case 'R':
      return "Run";
    case 'S':
      return "Sleep";
    case 'D':
      return "UninterruptibleDiskSleep";
    case 'Z':
      return "Zombie";
    case 'T':
      return "Stop";
    case 't':
      return "Tracing";
    case 'X':
    case 'x':
      return "Dead";
    case 'K':
      return "Wakekill";
    case 'W':
      return "Waking";
    case 'P':
      return "Parked";
    case 'I':
      return "Idle";
    default:
      break;
  }
  static const std::array<std::string, 256> unknown = [] {
    std::array<std::string, 256> names;
    for (int i = 0; i < 256; ++i) names[i] = "Unknown(" + std::to_string(i) + ")";
    return names;
  }();
  return unknown[static_cast<unsigned char>(code)];
}

std::optional<std::int32_t> pressure_level(std::string_view psi_text) {
  const auto some = psi_avg10(psi_text, "some ");
  if (!some) return std::nullopt;
  const auto full = psi_avg10(psi_text, "full ");
  if (full && *full >= kCriticalFullAvg10) return kLevelCritical;
  if (*some >= kWarnSomeAvg10) return kLevelWarn;
  return kLevelNormal;
}

std::string_view LinuxPlatform::arch_name() const {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::unique_ptr<FullScanner> LinuxPlatform::new_full_scanner() const {
  return std::make_unique<LinuxFullScanner>();
}

std::vector<DetailEntry> LinuxPlatform::read_details(std::span<const std::uint32_t> pids) const {
  std::vector<DetailEntry> out;
  Fd proc = open_proc();
  if (proc.get() < 0) return out;
  const auto btime = read_btime(proc.get());
  if (!btime) return out;
  out.reserve(pids.size());
  char buf[1024];
  std::string args;
  for (const std::uint32_t pid : pids) {
    StatFields f;
    if (!read_stat(proc.get(), pid, buf, f)) continue;
    char path[32];
    std::snprintf(path, sizeof path, "%u/io", pid);
    char io[512];
    const ssize_t n = read_small(proc.get(), path, io, sizeof io);
    DetailEntry e;
    if (n <= 0 ||
        !parse_io(std::string_view(io, static_cast<std::size_t>(n)), e.read_bytes, e.write_bytes)) {
      continue;
    }
    std::snprintf(path, sizeof path, "%u/cmdline", pid);
    if (!read_all(proc.get(), path, args)) continue;
    // NUL-separated; the last NUL may be missing.
    std::size_t start = 0;
    while (start < args.size()) {
      std::size_t nul = args.find('\0', start);
      if (nul == std::string::npos) nul = args.size();
      e.arguments.emplace_back(args, start, nul - start);
      start = nul + 1;
    }
    // The rss of stat is the kernel's per-CPU estimate; statm has the exact sums.
    std::snprintf(path, sizeof path, "%u/statm", pid);
    char statm[256];
    const ssize_t m = read_small(proc.get(), path, statm, sizeof statm);
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    if (m <= 0 || !parse_statm(std::string_view(statm, static_cast<std::size_t>(m)), size_pages,
                               resident_pages)) {
      continue;
    }
    e.pid = pid;
    e.start_s = start_seconds(*btime, f.starttime);
    e.resident_bytes = resident_pages * page_size();
    e.virtual_bytes = size_pages * page_size();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TableEntry> LinuxPlatform::list_processes() const {
  std::vector<TableEntry> out;
  Fd proc = open_proc();
  if (proc.get() < 0) return out;
  char buf[1024];
  for (const std::uint32_t pid : list_pids(proc.get())) {
    StatFields f;
    if (!read_stat(proc.get(), pid, buf, f)) continue;
    out.push_back(TableEntry{pid, parent_of(f), std::string(f.comm)});
  }
  return out;
}

bool LinuxPlatform::read_identities(std::vector<Identity>& out) const {
  out.clear();
  Fd proc = open_proc();
  if (proc.get() < 0) return false;
  const auto btime = read_btime(proc.get());
  if (!btime) return false;
  const std::uint64_t hz = ticks_per_second();
  char buf[1024];
  for (const std::uint32_t pid : list_pids(proc.get())) {
    StatFields f;
    if (!read_stat(proc.get(), pid, buf, f)) continue;
    Identity id;
    id.pid = static_cast<std::int32_t>(pid);
    id.ppid = static_cast<std::int32_t>(f.ppid);
    id.pgid = f.pgrp;
    // Whole ticks since boot, converted exactly: microseconds = ticks * 10^6 / hz.
    id.start_us = static_cast<std::int64_t>(*btime * 1000000 + f.starttime * 1000000 / hz);
    const std::size_t len = std::min<std::size_t>(f.comm.size(), sizeof id.name - 1);
    f.comm.copy(id.name, len);
    id.name[len] = '\0';
    out.push_back(id);
  }
  return true;
}

std::optional<std::int32_t> LinuxPlatform::memory_pressure_level() const {
  char buf[512];
  const ssize_t n = read_small(AT_FDCWD, "/proc/pressure/memory", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return pressure_level(std::string_view(buf, static_cast<std::size_t>(n)));
}

const Platform& system_platform() {
  static const LinuxPlatform platform;
  return platform;
}

}  // namespace sidecar::platform

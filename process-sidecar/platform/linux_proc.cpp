// /proc reader. Everything is read with openat() relative to one descriptor of /proc and read()
// into a stack buffer: no stdio, no helper programs. A process that ends between the listing and
// the read is normal and simply left out.
#include "process-sidecar/platform/linux_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/open_files.h"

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

// Lists the numeric entries of the /proc directory `proc`, the thread-group leaders, i.e. the
// processes, in the kernel's order (ascending). getdents64() goes straight into `buf`, which the
// caller may keep between listings and which grows while one listing takes more than one call.
// The listing starts at the directory's beginning, wherever an earlier one left its offset.
void list_pids(int proc, std::vector<char>& buf, std::vector<std::uint32_t>& pids) {
  constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;
  pids.clear();
  if (buf.size() < 4096) buf.resize(std::size_t{64} << 10);
  if (::lseek(proc, 0, SEEK_SET) != 0) return;
  int calls = 0;
  for (;; ++calls) {
    const ssize_t n = ::getdents64(proc, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* e = reinterpret_cast<const dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      std::uint32_t pid = 0;
      const auto end = name + std::char_traits<char>::length(name);
      const auto res = std::from_chars(name, end, pid);
      if (res.ec == std::errc() && res.ptr == end) pids.push_back(pid);
    }
  }
  if (calls > 1 && buf.size() < kMaxBuffer) buf.resize(buf.size() * 2);
}

std::vector<std::uint32_t> list_pids(int proc) {
  std::vector<char> buf;
  std::vector<std::uint32_t> pids;
  list_pids(proc, buf, pids);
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

// Descriptors the scanner may keep open: the soft limit, raised to the hard limit, less a reserve
// for everything else the process opens.
std::size_t handle_budget() {
  constexpr rlim_t kReserve = 64;
  rlim_t soft = 0;
  if (const auto raised = common::RaiseOpenFileLimit()) {
    soft = *raised;
  } else {
    // Not raised: work within the limit as it is.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    soft = lim.rlim_cur;
  }
  if (soft == RLIM_INFINITY) return 1 << 20;
  return soft > kReserve ? static_cast<std::size_t>(soft - kReserve) : 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads a /proc file through a cached descriptor, opening it relative to `dir` when there is
// none yet; the descriptor is kept while `keep` allows. The length, or -1.
ssize_t read_cached(int& fd, int dir, const char* name, char* buf, std::size_t cap, bool keep) {
  bool opened = false;
  if (fd < 0) {
    fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    opened = true;
  }
  ssize_t n;
  do {
    n = ::pread(fd, buf, cap, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || (opened && !keep)) close_fd(fd);
  return n;
}

// The full scan. Reading /proc costs mostly system calls, so the scanner keeps, per process, a
// descriptor of its /proc directory and of the files it reads, and re-reads them with pread().
// A directory descriptor stays bound to the process it was opened for: once that process has
// ended, reads through it fail, so a reused pid can never be mistaken for the old process; the
// scanner then reopens the pid afresh.
//
// Everything a scan or detail read needs is kept between calls (the listing buffer, the handles
// in pid order, the entries, the argument bytes), so that in steady state a sample allocates
// nothing here and makes no system call beyond the listing, the boot time and one pread() per
// file.
class LinuxFullScanner final : public FullScanner {
 public:
  LinuxFullScanner()
      : proc_(open_proc()),
        stat_(proc_.get() < 0 ? -1 : ::openat(proc_.get(), "stat", O_RDONLY | O_CLOEXEC)) {}
  LinuxFullScanner(const LinuxFullScanner&) = delete;
  LinuxFullScanner& operator=(const LinuxFullScanner&) = delete;
  ~LinuxFullScanner() override {
    for (Handles& h : procs_) close_all(h);
  }

  const std::vector<ScanEntry>& scan() override {
    if (proc_.get() < 0) {
      entries_.clear();
      return entries_;
    }
    if (const auto btime = read_btime()) btime_ = *btime;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed =
        have_previous_ ? std::chrono::duration<double>(now - previous_scan_).count() : 0;
    const double uptime = boot_clock_seconds();
    const std::uint64_t hz = ticks_per_second();

    list_pids(proc_.get(), dirents_, pids_);
    // The scan promises pid order, each pid once; the kernel's listing already is.
    if (std::adjacent_find(pids_.begin(), pids_.end(), std::greater_equal<>()) != pids_.end()) {
      std::sort(pids_.begin(), pids_.end());
      pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());
    }
    // The listing and the handles of the previous scan are both in pid order: one walk pairs
    // them, and the handles of processes no longer listed are closed on the way.
    next_.clear();
    std::size_t old = 0;
    std::size_t count = 0;
    char buf[1024];
    for (const std::uint32_t pid : pids_) {
      while (old < procs_.size() && procs_[old].pid < pid) close_all(procs_[old++]);
      Handles h;
      h.pid = pid;
      if (old < procs_.size() && procs_[old].pid == pid) h = procs_[old++];
      StatFields f;
      if (!read_process(h, buf, f)) continue;
      if (count == entries_.size()) entries_.emplace_back();
      ScanEntry& e = entries_[count++];
      e.pid = pid;
      e.parent = parent_of(f);
      e.name.assign(f.comm);
      e.start_s = start_seconds(btime_, f.starttime);
      const double started = static_cast<double>(f.starttime) / static_cast<double>(hz);
      e.run_time_s = uptime > started ? static_cast<std::uint64_t>(uptime - started) : 0;
      e.state = state_name(f.state);
      const std::uint64_t cpu = f.utime + f.stime;
      e.cpu_time_ms = cpu * 1000 / hz;
      e.cpu_percent = 0;
      // Only a reading of the same process is a baseline; a new process starts at 0 %.
      if (h.has_cpu && elapsed > 0 && cpu >= h.cpu_ticks) {
        const double used = static_cast<double>(cpu - h.cpu_ticks) / static_cast<double>(hz);
        e.cpu_percent = static_cast<float>(100.0 * used / elapsed);
      }
      h.cpu_ticks = cpu;
      h.has_cpu = true;
      next_.push_back(h);
    }
    while (old < procs_.size()) close_all(procs_[old++]);  // ended
    procs_.swap(next_);
    entries_.resize(count);
    previous_scan_ = now;
    have_previous_ = true;
    return entries_;
  }

  const std::vector<DetailEntry>& read_details(std::span<const std::uint32_t> pids) override {
    std::size_t count = 0;
    args_used_ = 0;
    arg_spans_.clear();
    for (const std::uint32_t pid : pids) {
      if (count == details_.size()) details_.emplace_back();
      DetailEntry& e = details_[count];
      e.pid = pid;
      ArgSpan span;
      Handles* h = find(pid);
      if (h != nullptr && h->dir >= 0) {
        // Pinned: the files belong to the process the scan saw.
        if (!read_detail(h, h->dir, e, span)) continue;
        e.start_s = start_seconds(btime_, h->starttime);
      } else {
        // No handle (not scanned, or none to spare): read once, with its own start time.
        char path[16];
        std::snprintf(path, sizeof path, "%u", pid);
        Fd dir(::openat(proc_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
        char buf[1024];
        const ssize_t n = dir.get() < 0 ? -1 : read_small(dir.get(), "stat", buf, sizeof buf);
        StatFields f;
        if (n <= 0 || !parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), f) ||
            !read_detail(nullptr, dir.get(), e, span)) {
          continue;
        }
        e.start_s = start_seconds(btime_, f.starttime);
      }
      arg_spans_.push_back(span);
      ++count;
    }
    details_.resize(count);
    // The argument bytes are complete only now (their buffer may have moved while growing).
    for (std::size_t i = 0; i < count; ++i) {
      split_arguments(std::string_view(args_.data() + arg_spans_[i].offset, arg_spans_[i].size),
                      details_[i].arguments);
    }
    return details_;
  }

  void prepare_details(std::span<const std::uint32_t> pids) override {
    for (const std::uint32_t pid : pids) {
      Handles* h = find(pid);
      if (h == nullptr || h->dir < 0) continue;  // read afresh each time anyway
      for (const auto& [which, name] : kDetailFiles) {
        if (h->*which >= 0 || !keep()) continue;
        // A file that cannot be opened now is tried again by the detail read.
        h->*which = ::openat(h->dir, name, O_RDONLY | O_CLOEXEC);
        if (h->*which >= 0) ++open_;
      }
    }
  }

 private:
  struct Handles {
    std::uint32_t pid = 0;
    int dir = -1;
    int stat = -1;
    int statm = -1;
    int io = -1;
    int cmdline = -1;
    std::uint64_t starttime = 0;  // ticks since boot, fixed for the process
    std::uint64_t cpu_ticks = 0;  // at the previous scan
    bool has_cpu = false;
  };

  // The files of a detail read, in the order it reads them.
  static constexpr std::pair<int Handles::*, const char*> kDetailFiles[] = {
      {&Handles::io, "io"}, {&Handles::statm, "statm"}, {&Handles::cmdline, "cmdline"}};

  // Where a process's argument bytes lie in `args_`.
  struct ArgSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  // NUL-separated and of any length; the last NUL may be missing.
  static void split_arguments(std::string_view bytes, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t nul = bytes.find('\0', start);
      if (nul == std::string_view::npos) nul = bytes.size();
      out.push_back(bytes.substr(start, nul - start));
      start = nul + 1;
    }
  }

  std::optional<std::uint64_t> read_btime() {
    // /proc/stat grows with the number of CPUs and interrupts; btime follows the CPU lines.
    if (stat_.get() < 0) return std::nullopt;
    if (text_.empty()) text_.resize(8192);
    for (;;) {
      const ssize_t n = ::pread(stat_.get(), text_.data(), text_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < text_.size()) {
        return parse_btime(std::string_view(text_.data(), static_cast<std::size_t>(n)));
      }
      text_.resize(text_.size() * 2);
    }
  }

  Handles* find(std::uint32_t pid) {
    const auto it = std::lower_bound(procs_.begin(), procs_.end(), pid,
                                     [](const Handles& h, std::uint32_t p) { return h.pid < p; });
    return it != procs_.end() && it->pid == pid ? &*it : nullptr;
  }

  void close_all(Handles& h) {
    for (int* fd : {&h.dir, &h.stat, &h.statm, &h.io, &h.cmdline}) {
      if (*fd >= 0) --open_;
      close_fd(*fd);
    }
  }

  bool keep() const { return open_ < budget_; }

  // Reads one file of a process: through its cached descriptor when `h` is given, otherwise
  // opened relative to `dir` for this read only.
  ssize_t read_file(Handles* h, int Handles::*which, int dir, const char* name, char* buf,
                    std::size_t cap) {
    if (h == nullptr) return read_small(dir, name, buf, cap);
    const bool had = h->*which >= 0;
    const ssize_t n = read_cached(h->*which, dir, name, buf, cap, keep());
    if (!had && h->*which >= 0) ++open_;
    if (had && h->*which < 0) --open_;
    return n;
  }

  // Reads the stat of `h.pid` into `f`, through its handles when it has them; a pid seen for the
  // first time, or whose process ended, is opened afresh. False when no process can be read.
  bool read_process(Handles& h, char (&buf)[1024], StatFields& f) {
    if (h.dir >= 0) {
      const ssize_t n = read_file(&h, &Handles::stat, h.dir, "stat", buf, sizeof buf);
      if (n > 0 && parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), f)) return true;
      close_all(h);  // the process ended; its pid may already belong to a new one
    }
    char path[16];
    std::snprintf(path, sizeof path, "%u", h.pid);
    const int dir = ::openat(proc_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
    const ssize_t n = dir < 0 ? -1 : read_small(dir, "stat", buf, sizeof buf);
    if (n <= 0 || !parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), f)) {
      if (dir >= 0) ::close(dir);
      return false;
    }
    // Unpinned readings are told apart by their start.
    if (h.starttime != f.starttime) h.has_cpu = false;
    h.starttime = f.starttime;
    if (keep()) {
      h.dir = dir;
      ++open_;
    } else {
      ::close(dir);
    }
    return true;
  }

  // Reads io, statm and cmdline; the argument bytes go to the end of `args_`, at `span`.
  bool read_detail(Handles* h, int dir, DetailEntry& e, ArgSpan& span) {
    char io[512];
    ssize_t n = read_file(h, &Handles::io, dir, "io", io, sizeof io);
    if (n <= 0 ||
        !parse_io(std::string_view(io, static_cast<std::size_t>(n)), e.read_bytes, e.write_bytes)) {
      return false;
    }
    // The rss of stat is the kernel's per-CPU estimate; statm has the exact sums.
    char statm[256];
    n = read_file(h, &Handles::statm, dir, "statm", statm, sizeof statm);
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    if (n <= 0 || !parse_statm(std::string_view(statm, static_cast<std::size_t>(n)), size_pages,
                               resident_pages)) {
      return false;
    }
    e.resident_bytes = resident_pages * page_size();
    e.virtual_bytes = size_pages * page_size();
    // Read again into a larger space while the bytes fill all there is.
    constexpr std::size_t kMinSpace = 4096;
    for (;;) {
      if (args_.size() - args_used_ < kMinSpace) {
        args_.resize(std::max(args_.size() * 2, args_used_ + kMinSpace));
      }
      const std::size_t space = args_.size() - args_used_;
      n = read_file(h, &Handles::cmdline, dir, "cmdline", args_.data() + args_used_, space);
      if (n < 0) return false;
      if (static_cast<std::size_t>(n) < space) break;
      args_.resize(args_.size() * 2);
    }
    span = ArgSpan{args_used_, static_cast<std::size_t>(n)};
    args_used_ += static_cast<std::size_t>(n);
    return true;
  }

  Fd proc_;
  Fd stat_;  // /proc/stat, for the boot time
  std::size_t budget_ = handle_budget();
  std::size_t open_ = 0;
  std::vector<Handles> procs_;  // the processes of the last scan, in pid order
  std::vector<Handles> next_;   // the same for the scan under way
  std::vector<char> dirents_;
  std::vector<std::uint32_t> pids_;
  std::vector<char> text_;
  std::vector<ScanEntry> entries_;
  std::vector<DetailEntry> details_;
  std::vector<ArgSpan> arg_spans_;
  std::vector<char> args_;
  std::size_t args_used_ = 0;
  std::uint64_t btime_ = 0;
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
  // The name may hold anything, ')' too, so it ends at the last ')'.
  const void* open = std::memchr(text.data(), '(', text.size());
  const void* close = ::memrchr(text.data(), ')', text.size());
  if (open == nullptr || close == nullptr || close < open) return false;
  const char* name = static_cast<const char*>(open) + 1;
  out.comm =
      std::string_view(name, static_cast<std::size_t>(static_cast<const char*>(close) - name));
  // Fields after the name, numbered as in proc(5): 3 is the state.
  const char* p = static_cast<const char*>(close) + 1;
  const char* end = text.data() + text.size();
  int field = 3;
  while (p < end && field <= 22) {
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
      default:
        break;
    }
    if (!ok) return false;
    ++field;
  }
  return field > 22;
}

bool parse_io(std::string_view text, std::uint64_t& read_bytes, std::uint64_t& write_bytes) {
  // Line by line: the first line that starts with a key decides its value.
  bool r = false;
  bool w = false;
  bool r_seen = false;
  bool w_seen = false;
  read_bytes = 0;
  write_bytes = 0;
  auto value = [](std::string_view rest, std::uint64_t& v) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    return std::from_chars(rest.data() + i, rest.data() + rest.size(), v).ec == std::errc();
  };
  while (!text.empty() && !(r_seen && w_seen)) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!r_seen && line.starts_with("read_bytes:")) {
      r_seen = true;
      r = value(line.substr(11), read_bytes);
      if (!r) read_bytes = 0;
    } else if (!w_seen && line.starts_with("write_bytes:")) {
      w_seen = true;
      w = value(line.substr(12), write_bytes);
      if (!w) write_bytes = 0;
    }
  }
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

#include "common/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace common {
namespace {

// What the kernel lets one process open, or RLIM_INFINITY when it does not say.
rlim_t KernelOpenFileMax() {
#if defined(__APPLE__)
  // setrlimit refuses a soft limit above this on macOS, even when the hard limit is unlimited.
  int v = 0;
  std::size_t n = sizeof v;
  if (::sysctlbyname("kern.maxfilesperproc", &v, &n, nullptr, 0) == 0 && v > 0) {
    return static_cast<rlim_t>(v);
  }
  return RLIM_INFINITY;
#else
  const int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RLIM_INFINITY;
  char buf[32];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  rlim_t v = 0;
  if (got <= 0 || std::from_chars(buf, buf + got, v).ec != std::errc() || v == 0) {
    return RLIM_INFINITY;
  }
  return v;
#endif
}

}  // namespace

Result<rlim_t> RaiseOpenFileLimit(rlim_t cap) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error(std::string("read the open-file limit: ") + std::strerror(errno));
  }
  // RLIM_INFINITY is the largest rlim_t, so min() treats it as "no bound".
  const rlim_t target = std::min({lim.rlim_max, cap, KernelOpenFileMax()});
  if (lim.rlim_cur >= target) return lim.rlim_cur;
  rlimit raised = lim;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Error("raise the open-file limit from " + std::to_string(lim.rlim_cur) + " to " +
                 std::to_string(target) + ": " + std::strerror(errno));
  }
  return target;
}

}  // namespace common

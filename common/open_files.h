// The process's limit on open files (RLIMIT_NOFILE). Desktop sessions start programs with a low
// soft limit (macOS with 256, many Linux sessions with 1024) and a much higher hard limit; a
// program that holds a descriptor per connection or per watched process raises its soft limit
// once at start, as network daemons do.
//
// Thread-safe: the limit is process-wide and the kernel replaces it in one step. Call it early,
// before the process needs descriptors in numbers.
#pragma once

#include <sys/resource.h>

#include "common/error.h"

namespace common {

// No program here needs more than a million descriptors at once; beyond that a raised soft
// limit only lets a leak grow further before it shows. It is also Linux's default nr_open.
inline constexpr rlim_t kOpenFileCap = rlim_t{1} << 20;

// Raises the soft open-file limit to the hard limit, but not above `cap` nor above what the
// kernel allows a process (Linux: /proc/sys/fs/nr_open; macOS: kern.maxfilesperproc). A soft
// limit already at or above that is left as it is, never lowered. Returns the soft limit in
// force afterwards; an error when the limits cannot be read or set.
Result<rlim_t> RaiseOpenFileLimit(rlim_t cap = kOpenFileCap);

}  // namespace common

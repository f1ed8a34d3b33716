// The sidecar's body: writes "hello", starts the command reader thread, and runs the main loop
// that executes commands one at a time and takes periodic samples on schedule.
//
// `run_sidecar` is called once; the thread that calls it becomes the main thread and is the only
// one that writes messages. `interval_from` is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "process-sidecar/platform/platform.h"

namespace sidecar {

// The period of a "sampleIntervalMs" value: none for 0, otherwise clamped to 250..60000 ms.
std::optional<std::chrono::milliseconds> interval_from(std::uint64_t sample_interval_ms);

// Runs until "shutdown", the end of input or an output failure and returns the exit status
// (0, or 1 after an output failure, reported on `err_fd`). Reads commands from `in_fd` on a
// thread of its own that is never joined; writes messages to `out_fd`.
// REQUIRES: SIGPIPE is ignored, so that a closed pipe is an ordinary write error.
int run_sidecar(const platform::Platform& platform, int in_fd, int out_fd, int err_fd);

}  // namespace sidecar

// Task helpers: spawning detached tasks that fail loudly, and waiting with a context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "common/async/context.h"
#include "common/async/stream.h"

namespace common {

// Starts `task` on `ex` as a detached task. Errors travel as Result values; an exception that
// escapes a task is a broken invariant and ends the process with its message.
template <class Executor>
void Spawn(const Executor& ex, Task<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Waits for `d` or for `ctx` to end, whichever is first. Returns false when the context ended.
Task<bool> SleepFor(const ContextPtr& ctx, std::chrono::steady_clock::duration d);

}  // namespace common

// Test helpers for coroutine code: run a task on a fresh io_context, and assertions that leave
// a coroutine (gtest's ASSERT_* use `return`, which a coroutine cannot).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <vector>

#include "common/async/stream.h"
#include "common/async/task.h"

#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace common::testing {

// Runs the task that `make_task(io)` returns until the io_context has no more work; fails the
// test when the task did not finish or threw.
template <class F>
void RunTask(F make_task) {
  boost::asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, make_task(io), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  io.run();
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(finished) << "the task never finished";
}

// Copies everything back until the stream ends or fails, then closes it (a FIN after the echo).
inline Task<void> EchoStream(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await ReadSome(*s, boost::asio::buffer(buf));
    if (!n) break;
    if (!co_await WriteAll(*s, boost::asio::buffer(buf.data(), *n))) break;
  }
  s->Close();
}

}  // namespace common::testing

// How the stream wrappers (encrypted, compressed, rate-limited streams) implement the erased
// Stream operations over the stream they wrap.
//
// RunOp runs a coroutine as the body of one operation and completes the caller's handler with
// its result; Continue and PostResult serve bodies written as callbacks. Either way the
// handler's cancellation slot reaches the inner operations, so racing a wrapper's read against
// a timer or signal cancels the inner read, and the handler never runs inside the initiating
// call.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "common/async/stream.h"
#include "common/async/tuple_token.h"

namespace trllib::io {

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

using common::kTuple;

template <class Executor>
void RunOp(const Executor& ex, common::Stream::IoHandler handler, common::Task<IoResult> op) {
  namespace asio = boost::asio;
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(
                     slot, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                       if (e) {
                         // The bodies do not throw; a system error from Asio becomes the code.
                         try {
                           std::rethrow_exception(e);
                         } catch (const boost::system::system_error& se) {
                           r = {se.code(), 0};
                         }
                       }
                       std::move(h)(r.ec, r.n);
                     }));
}

// Callback style, for the hot paths where a coroutine per operation costs too much: Continue
// makes the completion handler of an inner operation that carries the caller's handler `h`
// (with its cancellation slot) on to `fn(std::move(h), ec, n)`.
//
// Handlers run on the stream's executor, where every call on a stream is made; asking an
// erased handler for its own executor would cost an allocation per operation.
template <class Fn>
auto Continue(common::Stream::IoHandler h, Fn fn) {
  namespace asio = boost::asio;
  auto slot = asio::get_associated_cancellation_slot(h);
  return asio::bind_cancellation_slot(
      slot, [h = std::move(h), fn = std::move(fn)](
                boost::system::error_code ec, std::size_t n) mutable { fn(std::move(h), ec, n); });
}

// Completes `h` with (ec, n) through the stream's executor, never inside the initiating call.
template <class Executor>
void PostResult(const Executor& ex, common::Stream::IoHandler h, boost::system::error_code ec,
                std::size_t n) {
  boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

// The first statement of an operation body: cancellation is reported through error codes.
inline auto NoThrowOnCancel() { return boost::asio::this_coro::throw_if_cancelled(false); }

}  // namespace trllib::io

/*
 * Races a timer against the context, awaiting both as tuples so that an error or a cancelled wait
 * comes back as a value, not an exception.
 */
#include "common/async/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Task<bool> SleepFor(const ContextPtr& ctx, std::chrono::steady_clock::duration d) {
  if (ctx->Done()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto result = co_await (timer.async_wait(tuple) || ctx->AsyncWait(tuple));
  // Index 0 means the timer won; Done() is asked again because the context may have ended
  // meanwhile.
  co_return result.index() == 0 && !ctx->Done();
}

}  // namespace common

/*
 * Implements the two time sources: one waits on a real Asio timer, the other on a map of pending
 * waits that moves only when told to. In the manual clock, Wait stores a deadline and a completion
 * function under the state's mutex. Advance or a cancellation then takes the entry out and calls
 * that function, which posts the result to the waiter's executor.
 */
#include "tunnel/client/proxy/clock.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace trl::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

common::Task<error_code> SystemClock::Wait(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple delivers the error as a value, so a cancelled timer yields an error code here instead
  // of an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

ClockPtr DefaultClock() {
  static const ClockPtr clock = std::make_shared<SystemClock>();
  return clock;
}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::size_t ManualClock::Waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

common::Task<error_code> ManualClock::Wait(Duration d) {
  // The lambdas below hold this shared pointer, so the state outlives the clock object if a wait
  // is still pending.
  auto state = state_;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token)&, void(error_code)>(
      [state, d](auto handler) {
        // Executor and cancellation slot must be read before the handler is moved into h.
        asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h =
            std::make_shared<asio::any_completion_handler<void(error_code)>>(std::move(handler));
        // Completes at most once: the entry is removed from the map by whoever completes it.
        auto complete = [ex, h](error_code ec) {
          // Posting keeps the waiter from resuming inside the caller, which may hold the mutex, as
          // the zero-duration branch does.
          asio::post(ex, [h, ec]() mutable { (std::move(*h))(ec); });
        };
        std::uint64_t id;
        {
          std::lock_guard lock(state->mu);
          if (d <= Duration::zero()) {
            complete(error_code());
            return;
          }
          id = state->next_id++;
          state->waiters.emplace(id, Waiter{state->now + d, complete});
        }
        if (slot.is_connected()) {
          slot.assign([state, id](asio::cancellation_type) {
            std::function<void(error_code)> fn;
            {
              std::lock_guard lock(state->mu);
              auto it = state->waiters.find(id);
              if (it == state->waiters.end()) return;
              fn = std::move(it->second.complete);
              state->waiters.erase(it);
            }
            fn(asio::error::operation_aborted);
          });
        }
      },
      token);
  co_return ec;
}

void ManualClock::Advance(Duration d) {
  std::vector<std::function<void(error_code)>> due;
  {
    std::lock_guard lock(state_->mu);
    state_->now += d;
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      // A deadline equal to now counts as reached: a 3 s wait stays pending after Advance(2s) and
      // completes after one more second.
      if (it->second.deadline <= state_->now) {
        due.push_back(std::move(it->second.complete));
        it = state_->waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after the mutex is released, on functions already removed from the map, so a later
  // cancellation finds no entry.
  for (auto& fn : due) fn(error_code());
}

}  // namespace trl::proxy

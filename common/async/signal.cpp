/*
 * Keeps callbacks and pending waits in two maps under one mutex until the signal closes. Whoever
 * takes an entry out of its map under the lock is the one to run it, after releasing the lock.
 * That makes closing, destruction and cancellation exclusive of each other for a given wait.
 */
#include "common/async/signal.h"

#include <boost/asio/error.hpp>

namespace common {

namespace asio = boost::asio;
using boost::system::error_code;

// Ends the pending waits with operation_aborted; callbacks still registered are dropped without
// being run.
Signal::~Signal() {
  decltype(State::waiters) waiters;
  {
    std::lock_guard lock(state_->mu);
    waiters.swap(state_->waiters);
  }
  for (auto& [id, complete] : waiters) complete(asio::error::operation_aborted);
}

bool Signal::Close() {
  decltype(State::callbacks) callbacks;
  decltype(State::waiters) waiters;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->closed = true;
    callbacks.swap(state_->callbacks);
    waiters.swap(state_->waiters);
  }
  // Runs without the lock, so a callback may call back into this signal. From the swap on,
  // RemoveOnClose returns false, even for a callback whose turn has not come yet.
  for (auto& [id, fn] : callbacks) fn();
  for (auto& [id, complete] : waiters) complete(error_code{});
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::uint64_t Signal::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      // Ids start at 1 and are shared with the waiters, which leaves 0 free to mean "ran at once".
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Signal::RemoveOnClose(std::uint64_t id) {
  std::lock_guard lock(state_->mu);
  return state_->callbacks.erase(id) > 0;
}

void Signal::StartWait(asio::any_io_executor ex,
                       asio::any_completion_handler<void(error_code)> handler) {
  // The handler is completed exactly once: by Close, by the destructor or by cancellation,
  // whichever removes its completer from the waiters first. The completion is posted to the
  // handler's executor, where the cancellation slot is also cleared.
  auto slot = asio::get_associated_cancellation_slot(handler);
  // std::function needs a copyable target and the handler can only be moved, hence the shared
  // pointer.
  auto shared =
      std::make_shared<asio::any_completion_handler<void(error_code)>>(std::move(handler));
  auto complete = [shared, ex](error_code ec) {
    asio::post(ex, [shared, ec]() {
      auto slot = asio::get_associated_cancellation_slot(*shared);
      if (slot.is_connected()) slot.clear();
      std::move (*shared)(ec);
    });
  };

  std::unique_lock lock(state_->mu);
  if (state_->closed) {
    lock.unlock();
    complete(error_code{});
    return;
  }
  const std::uint64_t id = state_->next_id++;
  state_->waiters.emplace(id, std::move(complete));
  // The lock is still held here, so Close cannot take the waiter and post the clearing of the slot
  // before the slot is filled.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type) {
      auto state = weak.lock();
      if (!state) return;
      std::function<void(error_code)> found;
      {
        std::lock_guard lock(state->mu);
        auto it = state->waiters.find(id);
        if (it == state->waiters.end()) return;
        found = std::move(it->second);
        state->waiters.erase(it);
      }
      found(asio::error::operation_aborted);
    });
  }
}

}  // namespace common

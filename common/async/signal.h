// Signal: an event that closes once and stays closed ("ended", "stop"), awaitable by any number
// of tasks. Close() is thread-safe and idempotent.
//
// A waiting task is woken with success when the signal closes; with operation_aborted when its
// wait is cancelled (for example by the losing side of an awaitable `||`) or when the signal is
// destroyed while it waits. Completions are posted to the waiter's executor, never run inside
// Close().
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace common {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  // Closes the signal; returns true for the call that closed it.
  bool Close();
  bool IsClosed() const;

  // Runs `fn` once the signal closes: at once (inline) when already closed, otherwise on the
  // thread that calls Close(). Returns an id for RemoveOnClose (0 when it ran at once).
  std::uint64_t OnClose(std::function<void()> fn);
  // Returns true when the callback was still registered (and so will never run).
  bool RemoveOnClose(std::uint64_t id);

  // Completes with void(error_code) as described above.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto AsyncWait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // The waiter's own executor, taken before the handler is erased: completions are
          // posted there whatever thread closes the signal.
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          StartWait(std::move(ex),
                    boost::asio::any_completion_handler<void(boost::system::error_code)>(
                        std::move(handler)));
        },
        token);
  }

 private:
  void StartWait(boost::asio::any_io_executor ex,
                 boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

  // Shared with the cancellation handlers of pending waits, which may outlive the signal.
  struct State {
    std::mutex mu;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Completers of pending waits, called with the result when the wait ends for any reason.
    std::map<std::uint64_t, std::function<void(boost::system::error_code)>> waiters;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace common

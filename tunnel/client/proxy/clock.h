// Clock: the time source and timers of the proxy status machine, replaceable so that tests can
// drive the 3-, 20- and 30-second rules without waiting for them.
//
// SystemClock is the steady clock with Asio timers. ManualClock only moves when Advance() is
// called; its waits complete (on the waiter's executor) once the clock has been advanced past
// their deadline. The status loops use a clock from the network thread; ManualClock keeps its
// state under a lock of its own, so a test may advance it from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/async/stream.h"

namespace trl::proxy {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Completes after `d` with success, or with operation_aborted when the awaiting task is
  // cancelled (for example as the losing side of an awaitable `||`). Never throws.
  virtual common::Task<boost::system::error_code> Wait(Duration d) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  common::Task<boost::system::error_code> Wait(Duration d) override;
};

// The process-wide SystemClock.
ClockPtr DefaultClock();

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point far from the steady clock's epoch.
  ManualClock() = default;

  TimePoint Now() const override;
  common::Task<boost::system::error_code> Wait(Duration d) override;

  // Moves the clock forward and completes every wait whose deadline is now reached.
  void Advance(Duration d);
  // Waits not yet completed.
  std::size_t Waiters() const;

 private:
  struct Waiter {
    TimePoint deadline;
    std::function<void(boost::system::error_code)> complete;
  };
  struct State {
    mutable std::mutex mu;
    TimePoint now = TimePoint(std::chrono::hours(1000));
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Waiter> waiters;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trl::proxy

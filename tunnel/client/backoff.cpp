/*
 * Computes the delay before each repeat of a step and runs the step in a loop with those delays.
 * BackoffUntil feeds each delay and the step's outcome back into FastBackoff::Backoff, which keeps
 * the error count and the fast-retry window between calls; Until is the same loop for steps that
 * report no failure. Closing the stop signal ends the loop before the next step or during a wait,
 * while a running step is awaited to its end.
 */
#include "tunnel/client/backoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

namespace trl::client {

namespace {

double DefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Duration Jitter(Duration d, double maxFactor) { return Jitter(d, maxFactor, DefaultRandom); }

Duration Jitter(Duration d, double maxFactor, const RandomSource& random) {
  if (maxFactor <= 0) maxFactor = 1;
  return d + Duration(
                 static_cast<Duration::rep>(static_cast<double>(d.count()) * random() * maxFactor));
}

FastBackoff::FastBackoff(FastBackoffOptions options, Clock clock, RandomSource random)
    : options_(options),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      random_(random ? std::move(random) : RandomSource(DefaultRandom)) {}

Duration FastBackoff::Backoff(Duration previousDuration, bool previousConditionError) {
  if (!started_) {
    started_ = true;
    lastCalledTime_ = clock_();
    return options_.Duration;
  }
  const auto now = clock_();
  lastCalledTime_ = now;

  if (previousConditionError) {
    consecutiveErrCount_++;
  } else {
    consecutiveErrCount_ = 0;
  }

  // The counter starts at 1, so with FastRetryCount 3 the first two failures are fast, and the
  // third opens the window, resets the counter to 0 and backs off normally. The next three are
  // fast again; later failures back off normally until one falls after the cutoff.
  if (options_.FastRetryCount > 0 && previousConditionError) {
    countsInFastRetryWindow_++;
    if (countsInFastRetryWindow_ <= options_.FastRetryCount) {
      return Jitter(options_.FastRetryDelay, options_.FastRetryJitter, random_);
    }
    if (now > fastRetryCutoffTime_) {
      fastRetryCutoffTime_ = now + options_.FastRetryWindow;
      countsInFastRetryWindow_ = 0;
    }
  }

  if (previousConditionError) {
    Duration newDuration = previousDuration;
    if (consecutiveErrCount_ == 1 && options_.InitDurationIfFail.count() != 0) {
      newDuration = options_.InitDurationIfFail;
    }
    // Multiplying zero would give no delay at all, so the base becomes 1 s.
    if (newDuration.count() == 0) newDuration = std::chrono::seconds(1);
    if (options_.Factor != 0) {
      newDuration = Duration(
          static_cast<Duration::rep>(static_cast<double>(newDuration.count()) * options_.Factor));
    }
    if (options_.Jitter > 0) newDuration = Jitter(newDuration, options_.Jitter, random_);
    // Capped after the jitter, so the random extra cannot push the delay past the maximum.
    if (options_.MaxDuration.count() > 0 && newDuration > options_.MaxDuration) {
      newDuration = options_.MaxDuration;
    }
    return newDuration;
  }
  return options_.Duration;
}

common::Task<void> BackoffUntil(Step step, BackoffPtr backoff, bool sliding, common::Signal& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // This call only primes the object; the delay for the first wait is computed inside the loop.
  Duration delay = backoff->Backoff(Duration(0), false);
  bool failed = false;
  for (;;) {
    if (stop.IsClosed()) co_return;
    if (!sliding) delay = backoff->Backoff(delay, failed);
    StepResult r = co_await step();
    if (r.done) co_return;
    failed = r.err.has_value();
    if (sliding) delay = backoff->Backoff(delay, failed);
    timer.expires_after(delay);
    // as_tuple turns a cancelled wait into a result instead of an exception. Index 1 means stop
    // finished first.
    auto which = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           stop.AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (which.index() == 1) co_return;
  }
}

common::Task<void> Until(std::function<common::Task<void>()> step, Duration period,
                         common::Signal& stop) {
  // The reference stays valid because step lives in this coroutine's frame, which outlasts the
  // awaited loop.
  Step wrapped = [&step]() -> common::Task<StepResult> {
    co_await step();
    co_return StepResult{};
  };
  co_await BackoffUntil(std::move(wrapped),
                        std::make_shared<FastBackoff>(FastBackoffOptions{.Duration = period}), true,
                        stop);
}

}  // namespace trl::client

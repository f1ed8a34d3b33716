// Delay sequences of the retry loop on a fake clock, and the loop's own ordering.
#include "tunnel/client/backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/async/task.h"
#include "common/async/testing.h"

namespace trl::client {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct Call {
  Duration sinceLast;  // time the fake clock advances before the call
  bool previousFailed;
  Duration wantMin, wantMax;
};

// Runs the calls in order, feeding each result back as the previous delay.
void RunTable(const FastBackoffOptions& opts, double random, const std::vector<Call>& calls) {
  // Starts at the clock's epoch, the same value as the initial fast-retry cutoff. The cutoff test
  // is a strict "later than", so a row must advance the clock before a window can open.
  TimePoint now{};
  // Both lambdas capture by reference, so each advance of now below is seen by the next Backoff
  // call.
  FastBackoff b(
      opts, [&] { return now; }, [&] { return random; });
  Duration prev = b.Backoff(Duration(0), false);
  EXPECT_EQ(prev, opts.Duration);
  int i = 0;
  for (const auto& c : calls) {
    now += c.sinceLast;
    prev = b.Backoff(prev, c.previousFailed);
    EXPECT_GE(prev, c.wantMin) << "call " << i;
    EXPECT_LE(prev, c.wantMax) << "call " << i;
    ++i;
  }
}

FastBackoffOptions Login(Duration max) {
  return {.Duration = 1s, .Factor = 2.0, .Jitter = 0.1, .MaxDuration = max};
}

// With random 0 the failures give 2, 4 and 8 s, then 16 s cut to 10 s. With 0.999 each doubling is
// also multiplied by 1.0999, so the third would be about 10.6 s and already meets the cap. The
// success brings the delay back to 1 s, and the next failure doubles from there.
TEST(BackoffTest, FirstLoginDoublesWithJitterUpToTheCap) {
  // random 0: exact doubling; random just below 1: up to 10 % more, never above the cap.
  for (double r : {0.0, 0.999}) {
    const double j = 1 + 0.1 * r;
    const Duration d2 = Duration(Duration::rep(2e9 * j));
    const Duration d4 = Duration(Duration::rep(d2.count() * 2 * j));
    const Duration d8 = std::min<Duration>(Duration(Duration::rep(d4.count() * 2 * j)), 10s);
    RunTable(Login(10s), r,
             {{0s, true, d2, d2},
              {0s, true, d4, d4},
              {0s, true, d8, d8},
              {0s, true, 10s, 10s},
              {0s, true, 10s, 10s},
              {0s, false, 1s, 1s},
              {0s, true, 2s, Duration(Duration::rep(2e9 * j))}});
  }
}

// Failures 1 and 2 are fast, and the third, at 3 s on the fake clock, opens a window that lasts
// until 63 s. Failures 4 to 6 are fast again, 7 and 8 double, and the ninth comes at 78 s, past
// the cutoff: it still doubles but resets the counter, which makes the tenth fast.
TEST(BackoffTest, NextSessionFastRetriesThenDoublingWithinTheWindow) {
  FastBackoffOptions o = Login(20s);
  o.FastRetryCount = 3;
  o.FastRetryDelay = 200ms;
  o.FastRetryJitter = 0.5;
  o.FastRetryWindow = 1min;
  // With random 0.5: fast delays are 250 ms; doubling adds 5 %.
  const Duration fast = 250ms;
  // Doubling starts from the previous delay, here a fast one, not from the 1 s of Duration: 250 ms
  // * 2 * 1.05 = 525 ms. The two doublings after that give 1102.5 ms and 2315.25 ms.
  const Duration dbl1 = Duration(Duration::rep(fast.count() * 2 * 1.05));
  const Duration dbl2 = Duration(Duration::rep(fast.count() * 2 * 1.05));
  RunTable(
      o, 0.5,
      {
          {1s, true, fast, fast},  // second ended session
          {1s, true, fast, fast},  // third
          {1s, true, dbl1, dbl1},  // fourth: doubled, opens the 60 s window
          {1s, true, fast, fast},  // three short ones
          {1s, true, fast, fast},
          {1s, true, fast, fast},
          {1s, true, dbl2, dbl2},  // window still open: doubling of the previous
          {1s, true, Duration(Duration::rep(dbl2.count() * 2 * 1.05)),
           Duration(Duration::rep(dbl2.count() * 2 * 1.05))},
          {70s, true, Duration(Duration::rep(dbl2.count() * 4 * 1.05 * 1.05)), 20s},  // new window
          {1s, true, fast, fast},
      });
}

// The first failure starts from the 1 s init delay instead of the previous 30 s, and the factor
// makes it 2 s. Later ones double up to 16 s, then 32 s is cut to 30 s. A success clears the error
// count, so the last row starts at 2 s again.
TEST(BackoffTest, HeartbeatFirstFailureUsesInitDelay) {
  FastBackoffOptions o{
      .Duration = 30s, .Factor = 2.0, .Jitter = 0.1, .MaxDuration = 30s, .InitDurationIfFail = 1s};
  RunTable(o, 0.0,
           {{30s, false, 30s, 30s},
            {30s, true, 2s, 2s},
            {2s, true, 4s, 4s},
            {4s, true, 8s, 8s},
            {8s, true, 16s, 16s},
            {16s, true, 30s, 30s},
            {30s, false, 30s, 30s},
            {30s, true, 2s, 2s}});
}

TEST(BackoffTest, JitterBoundsAndZeroFactorMeansOne) {
  EXPECT_EQ(Jitter(100ms, 0.5, [] { return 0.0; }), 100ms);
  EXPECT_EQ(Jitter(100ms, 0.5, [] { return 0.5; }), 125ms);
  EXPECT_EQ(Jitter(100ms, 0, [] { return 0.5; }), 150ms);
  EXPECT_EQ(Jitter(100ms, -1, [] { return 0.5; }), 150ms);
  // This overload draws real random numbers, so only the bounds can be checked; the upper one is
  // exclusive because the factor stays below 1.
  for (int i = 0; i < 100; ++i) {
    auto d = Jitter(100ms, 0.1);
    EXPECT_GE(d, 100ms);
    EXPECT_LT(d, 110ms);
  }
}

TEST(BackoffTest, LoopRunsFirstStepAtOnceAndEndsOnDoneOrStop) {
  common::testing::RunTask([](boost::asio::io_context&) -> common::Task<void> {
    common::Signal stop;
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    co_await BackoffUntil(
        [&]() -> common::Task<StepResult> {
          ++calls;
          // Every step reports an error, yet the third ends the loop, because done is looked at
          // before the error.
          co_return StepResult{.done = calls == 3, .err = common::Error("x")};
        },
        std::make_shared<FastBackoff>(
            FastBackoffOptions{.Duration = 10ms, .Factor = 1.0, .MaxDuration = 10ms}),
        true, stop);
    EXPECT_EQ(calls, 3);
    // Three steps have two waits of 10 ms between them, and none follows the last step.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // A closed stop ends the loop before any step.
    stop.Close();
    calls = 0;
    co_await Until(
        [&]() -> common::Task<void> {
          ++calls;
          co_return;
        },
        1h, stop);
    EXPECT_EQ(calls, 0);
  });
}

// The timer closes stop 20 ms into the one-hour wait that follows the first step. The 10 s bound
// is loose so that a slow machine does not fail the test, yet far below the period.
TEST(BackoffTest, StopWakesTheWait) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    common::Signal stop;
    int calls = 0;
    boost::asio::steady_timer t(io, 20ms);
    t.async_wait([&](auto) { stop.Close(); });
    auto start = std::chrono::steady_clock::now();
    co_await Until(
        [&]() -> common::Task<void> {
          ++calls;
          co_return;
        },
        1h, stop);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  });
}

}  // namespace
}  // namespace trl::client

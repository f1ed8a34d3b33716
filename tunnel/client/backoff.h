// The retry loop with back-off used by the service's login loops and the control session's
// heartbeat: a step runs at once, then again after a delay that depends on whether the step
// failed (doubling with jitter up to a cap, optionally a few short "fast" retries per window).
//
// The loops run as tasks on the caller's executor. A FastBackoff belongs to one loop at a
// time (no lock); its clock and random source are injectable so the delay sequence can be
// checked without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/async/signal.h"
#include "common/async/stream.h"
#include "common/error.h"

namespace trl::client {

using Duration = std::chrono::nanoseconds;
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Uniform in [0, 1).
using RandomSource = std::function<double()>;

struct FastBackoffOptions {
  std::chrono::nanoseconds Duration{0};     // delay after a step that succeeded
  double Factor = 0;                        // multiplier after a failed step; 0: none
  double Jitter = 0;                        // maximum extra fraction after a failed step; 0: none
  std::chrono::nanoseconds MaxDuration{0};  // cap; 0: none
  std::chrono::nanoseconds InitDurationIfFail{0};  // base after the first failure; 0: previous
  int FastRetryCount = 0;
  std::chrono::nanoseconds FastRetryDelay{0};
  double FastRetryJitter = 0;
  std::chrono::nanoseconds FastRetryWindow{0};
};

// d plus d * r * maxFactor with r uniform in [0, 1); a maxFactor of 0 or less counts as 1.
Duration Jitter(Duration d, double maxFactor);
Duration Jitter(Duration d, double maxFactor, const RandomSource& random);

// The delay computation of the loop.
class FastBackoff {
 public:
  explicit FastBackoff(FastBackoffOptions options, Clock clock = {}, RandomSource random = {});

  // The delay before the next step, given the previous delay and whether the previous step
  // failed. The very first call only records the time and returns Duration.
  Duration Backoff(Duration previousDuration, bool previousConditionError);

 private:
  FastBackoffOptions options_;
  Clock clock_;
  RandomSource random_;
  bool started_ = false;
  std::chrono::steady_clock::time_point lastCalledTime_{};
  int consecutiveErrCount_ = 0;
  std::chrono::steady_clock::time_point fastRetryCutoffTime_{};
  int countsInFastRetryWindow_ = 1;
};

using BackoffPtr = std::shared_ptr<FastBackoff>;

struct StepResult {
  bool done = false;
  std::optional<common::Error> err{};  // set when the step failed
};
using Step = std::function<common::Task<StepResult>()>;

// Runs `step` until it reports done or `stop` closes. With `sliding`, each delay is computed
// and measured after the step; otherwise it is computed before the step.
// REQUIRES: `stop` outlives the loop.
common::Task<void> BackoffUntil(Step step, BackoffPtr backoff, bool sliding, common::Signal& stop);

// Runs a step that never fails every `period`, first at once, delays measured after each step.
common::Task<void> Until(std::function<common::Task<void>()> step, Duration period,
                         common::Signal& stop);

}  // namespace trl::client

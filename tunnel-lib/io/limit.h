// Bandwidth limiting: a token bucket and a stream wrapper that draws on it.
//
// The bucket holds up to `burst` tokens (bytes), starts full and refills at `rate` tokens per
// second. A reservation takes tokens at once, possibly leaving the bucket in debt, and says how
// long the caller must wait before using them; so concurrent users are served in the order of
// their reservations. One bucket may be shared by many streams and both directions of each;
// it is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "common/async/stream.h"

namespace trllib::io {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: rate > 0.
  Limiter(double rate, long long burst);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  long long Burst() const { return burst_; }
  double Rate() const { return rate_; }

  // Takes `n` tokens; returns how long to wait until they are covered.
  // REQUIRES: 0 < n <= Burst().
  Clock::duration Reserve(long long n, Clock::time_point now = Clock::now());

 private:
  const double rate_;
  const long long burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

// A stream over `conn` whose reads and writes draw on `limiter`: a read asks `conn` for at most
// Burst() bytes and then waits until the bytes it got are covered; a write goes out in pieces of
// at most Burst() bytes, each after its tokens are covered. With a burst of zero or less every
// non-empty read or write fails with "invalid limiter burst: N". Closing the stream closes
// `conn` and ends a wait in progress; deadlines reach `conn`.
common::StreamPtr WithLimiter(common::StreamPtr conn, std::shared_ptr<Limiter> limiter);

}  // namespace trllib::io

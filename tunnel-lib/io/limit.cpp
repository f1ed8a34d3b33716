/*
 * Paces a stream's traffic by charging its bytes to a token bucket. Writes reserve tokens before
 * sending, while a read learns its size only once the bytes have arrived, so it delays its
 * completion instead. Each operation runs as a coroutine through RunOp and sleeps on its
 * direction's own timer; closing cancels both timers. The bucket's lock is held only while a
 * reservation is computed, never during a wait.
 */
#include "tunnel-lib/io/limit.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "tunnel-lib/io/errors.h"
#include "tunnel-lib/io/op.h"
#include "tunnel-lib/io/wrapper.h"

namespace trllib::io {

namespace asio = boost::asio;
using boost::system::error_code;

Limiter::Limiter(double rate, long long burst)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(Clock::now()) {}

Limiter::Clock::duration Limiter::Reserve(long long n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A caller may read the clock first but get the lock second; its older `now` then adds nothing,
  // and last_ never moves back to refill the same time twice.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  // With 100 tokens left at 1000 per second, taking 350 leaves -250 and returns 250 ms. The debt
  // stays, so the next caller waits behind it.
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

namespace {

class LimitedStream final : public Wrapper, public std::enable_shared_from_this<LimitedStream> {
 public:
  LimitedStream(common::StreamPtr next, std::shared_ptr<Limiter> limiter)
      : Wrapper(std::move(next)),
        limiter_(std::move(limiter)),
        read_timer_(next_->get_executor()),
        write_timer_(next_->get_executor()) {}

  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    RunOp(get_executor(), std::move(handler), Read(shared_from_this(), buffer));
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    RunOp(get_executor(), std::move(handler), Write(shared_from_this(), buffers));
  }

 private:
  using Ptr = std::shared_ptr<LimitedStream>;

  void OnClose() override {
    read_timer_.cancel();
    write_timer_.cancel();
  }

  error_code InvalidBurst() const {
    return MakeErrorCode("invalid limiter burst: " + std::to_string(limiter_->Burst()));
  }

  // Tokens are taken before the sleep and are not given back if it is cancelled. closed() is
  // checked first because cancelling a timer ends only a wait already started; a later one would
  // run its full time.
  common::Task<error_code> Wait(asio::steady_timer& timer, long long n) {
    if (closed()) co_return asio::error::operation_aborted;
    const auto d = limiter_->Reserve(n);
    if (d <= Limiter::Clock::duration::zero()) co_return error_code{};
    timer.expires_after(d);
    auto [ec] = co_await timer.async_wait(kTuple);
    co_return ec;
  }

  // `keep` lives in the coroutine frame, so the stream outlasts the operation even if the caller
  // drops it.
  common::Task<IoResult> Read([[maybe_unused]] Ptr keep, asio::mutable_buffer b) {
    co_await NoThrowOnCancel();
    if (b.size() == 0) co_return IoResult{};
    const long long burst = limiter_->Burst();
    if (burst <= 0) co_return IoResult{InvalidBurst()};
    b = asio::buffer(b, static_cast<std::size_t>(std::min<long long>(burst, b.size())));
    auto [ec, n] = co_await next_->async_read_some(b, kTuple);
    if (ec) co_return IoResult{ec, n};
    // The bytes are delivered even when the wait is cut short (closed or cancelled).
    auto wait_ec = co_await Wait(read_timer_, static_cast<long long>(n));
    co_return IoResult{wait_ec, n};
  }

  common::Task<IoResult> Write([[maybe_unused]] Ptr keep, common::ConstBuffers bufs) {
    co_await NoThrowOnCancel();
    const long long burst = limiter_->Burst();
    std::size_t written = 0;
    for (const asio::const_buffer& whole : bufs) {
      if (burst <= 0) co_return IoResult{InvalidBurst()};
      for (std::size_t off = 0; off < whole.size();) {
        // With a burst of 20480, a 50000-byte buffer goes out as 20480, 20480 and 9040 bytes; a
        // larger piece would break Reserve's precondition.
        const std::size_t piece =
            std::min<std::size_t>(whole.size() - off, static_cast<std::size_t>(burst));
        if (auto ec = co_await Wait(write_timer_, static_cast<long long>(piece))) {
          co_return IoResult{ec, written};
        }
        auto [ec, n] = co_await asio::async_write(*next_, asio::buffer(whole + off, piece), kTuple);
        // Added before the error check, so a partly sent piece still counts.
        written += n;
        if (ec) co_return IoResult{ec, written};
        off += piece;
      }
    }
    co_return IoResult{{}, written};
  }

  const std::shared_ptr<Limiter> limiter_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
};

}  // namespace

common::StreamPtr WithLimiter(common::StreamPtr conn, std::shared_ptr<Limiter> limiter) {
  return std::make_shared<LimitedStream>(std::move(conn), std::move(limiter));
}

}  // namespace trllib::io

#include "tunnel-lib/io/limit.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/testing.h"
#include "tunnel-lib/io/testing.h"

namespace trllib::io {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::Task;
using common::testing::RunTask;
using testing::TcpPair;
using Clock = Limiter::Clock;

TEST(Limiter, StartsFullGoesIntoDebtAndRefillsUpToBurst) {
  Limiter l(1000, 500);  // 1000 bytes per second, 500 at once
  const auto t0 = Clock::now();
  EXPECT_EQ(l.Reserve(500, t0), Clock::duration::zero());
  // Empty now: 250 more are covered after 250 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(l.Reserve(250, t0)), 250ms);
  // 1 s later the debt of 250 is paid and 750 came in, capped at the burst of 500.
  EXPECT_EQ(l.Reserve(500, t0 + 1s), Clock::duration::zero());
  EXPECT_GT(l.Reserve(1, t0 + 1s), Clock::duration::zero());
}

TEST(LimitedStream, PacesWritesAndReadsOnOneSharedBucket) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    // 400 KiB/s with a 20 KiB bucket, shared by both ends: 120 KiB need at least 250 ms.
    auto limiter = std::make_shared<Limiter>(400 * 1024, 20 * 1024);
    auto la = WithLimiter(a, limiter);
    auto lb = WithLimiter(b, limiter);
    const std::string data = testing::TestData(60 * 1024);
    const auto start = Clock::now();
    auto send = [&]() -> Task<bool> {
      co_return (co_await common::WriteAll(*la, asio::buffer(data))).has_value();
    };
    auto reads = [&]() -> Task<std::string> {
      std::string out;
      char buf[64 * 1024];
      while (out.size() < data.size()) {
        auto n = co_await common::ReadSome(*lb, asio::buffer(buf));
        if (!n) break;
        EXPECT_LE(*n, 20u * 1024);  // never more than the bucket holds at once
        out.append(buf, *n);
      }
      co_return out;
    };
    auto [sent, got] = co_await (send() && reads());
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == data);
    EXPECT_GE(elapsed, 240ms);
    EXPECT_EQ(la->RemoteAddr(), b->LocalAddr());
  });
}

TEST(LimitedStream, InvalidBurstAndCloseDuringWait) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto zero = WithLimiter(a, std::make_shared<Limiter>(100, 0));
    auto w = co_await common::WriteAll(*zero, asio::buffer("x", 1));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "invalid limiter burst: 0");
    char buf[4];
    auto r = co_await common::ReadSome(*zero, asio::buffer(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid limiter burst: 0");
    auto negative = WithLimiter(b, std::make_shared<Limiter>(100, -3));
    auto w2 = co_await common::WriteAll(*negative, asio::buffer("x", 1));
    CO_ASSERT_FALSE(w2.has_value());
    EXPECT_EQ(w2.error().text(), "invalid limiter burst: -3");

    // A write waiting for tokens (1 byte per second) ends when the stream is closed.
    auto [c, d] = co_await TcpPair(io);
    auto slow = WithLimiter(c, std::make_shared<Limiter>(1, 1));
    asio::steady_timer t(io, 20ms);
    auto closer = [&]() -> Task<void> {
      co_await t.async_wait(asio::use_awaitable);
      slow->Close();
    };
    const auto start = Clock::now();
    auto res = co_await (common::WriteAll(*slow, asio::buffer("abc", 3)) && closer());
    EXPECT_FALSE(res.has_value());
    EXPECT_LT(Clock::now() - start, 2s);
  });
}

}  // namespace
}  // namespace trllib::io

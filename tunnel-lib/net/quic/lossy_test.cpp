// Our QUIC client and server through the lossy UDP relay: data arrives intact whatever the
// path loses, reorders or repeats; a path that goes silent ends the connection within the
// idle timeout; on a long path the windows grow while the reader keeps up.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/testing/echo.h"
#include "tunnel-lib/net/quic/testing/fixture.h"
#include "tunnel-lib/net/testing/lossy_relay.h"

namespace trllib::net::quic {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::kTuple;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using net::testing::Faults;
using net::testing::LossyRelay;
using testing::WaitUntil;

using QuicLossy = testing::QuicTest;

// One row of the loss test. The directions have their own Faults, so that they can use different
// seeds and do not lose the same datagrams in step.
struct FaultCase {
  const char* name;
  Faults to_server;
  Faults to_client;
};

// Make(51, 20, 9, 11, 300, 10) is seed 51, one in 20 dropped, one in 9 reordered, one in 11
// duplicated, and a burst of 10 lost after 300. A rate of 0 leaves that fault out. The delay is
// not set here and keeps its default.
Faults Make(std::uint32_t seed, unsigned drop, unsigned reorder, unsigned duplicate,
            std::uint64_t burst_after = 0, unsigned burst_length = 0) {
  Faults f;
  f.seed = seed;
  f.drop_one_in = drop;
  f.reorder_one_in = reorder;
  f.duplicate_one_in = duplicate;
  f.burst_after = burst_after;
  f.burst_length = burst_length;
  return f;
}

// Two streams of 2 MiB each way, echoed.
Task<void> EchoTwoStreams(ConnectionPtr conn, std::uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  // The second stream runs alongside the one below. The lambda has no captures and takes what it
  // needs as parameters: those are copied into the coroutine's frame, while captures would be gone
  // with the temporary lambda.
  testing::Started<bool> other(ex, [](ConnectionPtr conn, std::uint32_t seed) -> Task<bool> {
    auto s = (co_await conn->OpenStream()).value();
    // A seed other than the first stream's, so data that crosses between the two streams fails the
    // comparison.
    const auto data = testing::Pattern(2 << 20, seed + 1);
    auto back = co_await testing::RoundTrip(s, data);
    s->Close();
    co_return back&&* back == data;
  }(conn, seed));
  auto s = (co_await conn->OpenStream()).value();
  const auto data = testing::Pattern(2 << 20, seed);
  auto back = co_await testing::RoundTrip(s, data);
  EXPECT_TRUE(back && *back == data) << (back ? "differs" : back.error().text());
  // Waits for the second stream before returning, because the caller closes the connection right
  // afterwards.
  EXPECT_TRUE(co_await other.Get());
  s->Close();
}

TEST_F(QuicLossy, EchoesIntactThroughLossReorderingDuplicationAndBursts) {
  const std::vector<FaultCase> cases = {
      {"clean", {}, {}},
      {"one in 10 lost", Make(11, 10, 0, 0), Make(12, 10, 0, 0)},
      {"reordered", Make(21, 0, 5, 0), Make(22, 0, 5, 0)},
      {"duplicated", Make(31, 0, 0, 4), Make(32, 0, 0, 4)},
      {"burst of 12 lost", Make(41, 0, 0, 0, 200, 12), Make(42, 0, 0, 0, 200, 12)},
      {"all at once", Make(51, 20, 9, 11, 300, 10), Make(52, 20, 9, 11, 300, 10)},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
      common::Spawn(io.get_executor(), testing::EchoServer(server));
      // The relay sits in between: the client dials the relay's endpoint, and the relay passes
      // datagrams on to the server's.
      auto relay =
          LossyRelay::Start(io.get_executor(), server->LocalEndpoint(), c.to_server, c.to_client);
      auto conn = co_await Dial(Addr(relay->endpoint()), Trusting());
      CO_ASSERT_TRUE(conn);
      co_await EchoTwoStreams(*conn, 3);
      // An echo that arrives intact proves nothing if the relay did no harm, so its counters must
      // show that the faults happened. The rows use the same rates in both directions, so the
      // settings of to_server decide for both.
      if (c.to_server.drop_one_in != 0 || c.to_server.burst_after != 0) {
        EXPECT_GT(relay->to_server().dropped.load(), 0u);
        EXPECT_GT(relay->to_client().dropped.load(), 0u);
      }
      if (c.to_server.reorder_one_in != 0) {
        EXPECT_GT(relay->to_server().reordered.load(), 0u);
      }
      if (c.to_server.duplicate_one_in != 0) {
        EXPECT_GT(relay->to_server().duplicated.load(), 0u);
      }
      (*conn)->Close();
      server->Close();
      relay->Stop();
    });
  }
}

// The relay stops forwarding anything: with keep-alive on, the missing answers end the
// connection at the idle timeout, with quic-go's text.
TEST_F(QuicLossy, PathThatGoesSilentEndsTheConnectionWithinTheIdleTimeout) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    common::Spawn(io.get_executor(), testing::EchoServer(server));
    auto relay = LossyRelay::Start(io.get_executor(), server->LocalEndpoint());
    Config cfg;
    // Setting this on the client is enough, since the smaller timeout of the two sides counts.
    cfg.max_idle_timeout = 600ms;
    cfg.keepalive_period = 150ms;
    auto conn = (co_await Dial(Addr(relay->endpoint()), Trusting(), cfg)).value();
    auto s = (co_await conn->OpenStream()).value();
    auto back = co_await testing::RoundTrip(s, testing::Pattern(100000));
    CO_ASSERT_TRUE(back);

    relay->SetBlackhole(true);
    const auto start = std::chrono::steady_clock::now();
    // Started before the silence is noticed, so that a read already waiting is shown to wake with
    // the connection's error. The stream is a parameter and buf a local, so both live in the
    // coroutine's frame until the read ends.
    testing::Started<common::Result<std::size_t>> read(
        io.get_executor(), [](StreamPtr s) -> Task<common::Result<std::size_t>> {
          char buf[16];
          co_return co_await common::ReadSome(*s, asio::buffer(buf));
        }(s));
    asio::steady_timer limit(io, 5s);
    auto first = co_await (conn->CloseSignal().AsyncWait(kTuple) || limit.async_wait(kTuple));
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(first.index() == 0u);
    EXPECT_EQ(conn->Failure()->text(), "timeout: no recent network activity");
    // The first keep-alive sent after the last answer may restart the idle timer once, later
    // unanswered ones may not. That gives about 150 + 600 = 750 ms, well inside the 1100 ms
    // allowed here.
    EXPECT_LT(took, 600ms + 500ms);
    auto r = co_await read.Get();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timeout: no recent network activity");
    server->Close();
    relay->Stop();
  });
}

// A 20 ms round trip: a reader that keeps up makes the receive window grow past the initial
// 512 KiB (the peer fills what was granted when the reader then pauses), at most to the
// maximum.
TEST_F(QuicLossy, WindowsGrowOnALongPathWhileTheReaderKeepsUp) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    Faults half_rtt;
    half_rtt.delay = 10ms;
    auto relay = LossyRelay::Start(io.get_executor(), server->LocalEndpoint(), half_rtt, half_rtt);
    auto conn = (co_await Dial(Addr(relay->endpoint()), Trusting())).value();
    auto s = (co_await conn->OpenStream()).value();
    // The writer never stops; the other end reads 12 MiB as fast as it comes, then pauses.
    common::Spawn(io.get_executor(), [](StreamPtr s) -> Task<void> {
      const auto chunk = testing::Pattern(256 << 10);
      // Blocks whenever the window is full, and ends when a write fails, at the latest once the
      // connection is closed at the end of the test.
      while (co_await common::WriteAll(*s, asio::buffer(chunk))) {
      }
    }(s));
    auto peer = (co_await server->Accept()).value();
    // AcceptStream returns the general stream type; Buffered belongs to the QUIC one. The cast is
    // not checked at run time and relies on a QUIC connection handing out nothing else.
    auto ps = std::static_pointer_cast<Stream>((co_await peer->AcceptStream()).value());
    std::vector<std::uint8_t> buf(256 << 10);
    std::size_t read = 0;
    // 12 MiB is 24 times the initial window of 512 KiB, which gives it many chances to grow.
    while (read < (12u << 20)) {
      auto n = co_await common::ReadSome(*ps, asio::buffer(buf));
      CO_ASSERT_TRUE(n);
      read += *n;
    }
    // Settled: unchanged for ten round trips.
    std::size_t last = 0;
    auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await WaitUntil(
        [&] {
          const std::size_t now = ps->Buffered();
          if (now != last) {
            last = now;
            changed = std::chrono::steady_clock::now();
          }
          // Any change restarts the 200 ms clock. Requiring more than 0 keeps a buffer that has
          // not begun to fill from passing as settled.
          return now > 0 && std::chrono::steady_clock::now() - changed > 200ms;
        },
        10s));
    // The server was started without a Config, so the defaults are the limits it works with.
    // Nobody reads any more, so the amount buffered is the credit the writer could use up.
    const Config defaults;
    EXPECT_GT(ps->Buffered(), defaults.stream_window);
    EXPECT_LE(ps->Buffered(), defaults.max_stream_window);
    conn->Close();
    server->Close();
    relay->Stop();
  });
}

}  // namespace
}  // namespace trllib::net::quic

/*
 * Runs the coroutine building blocks against a real io_context and loopback sockets: a one-shot
 * signal, a tree of cancellable contexts and a TCP stream with deadlines. Tests that need to wait
 * hand a coroutine to RunTask, which passes in the io_context on which their timers, sockets and
 * helper coroutines meet. The stream tests mostly start from Pair, then act on one end and watch
 * the other. Races are written with the awaitable operators: || ends at the first success and
 * cancels the loser, && waits for both sides. Short timers give one party time to suspend before
 * the other acts.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/async/context.h"
#include "common/async/signal.h"
#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"

namespace common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using boost::system::error_code;

using testing::RunTask;

TEST(Signal, WakesEveryWaiterOnceAndStaysClosed) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto sig = std::make_shared<Signal>();
    int woken = 0;
    // The waiters borrow sig and woken from this coroutine's frame, so they have to finish before
    // it returns; the timer waits after Close give them time to.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            auto [ec] = co_await sig->AsyncWait(kTuple);
            EXPECT_FALSE(ec);
            ++woken;
          },
          asio::detached);
    }
    // Gives the waiters time to start and suspend on the signal. Without this pause woken would be
    // 0 merely because none of them had run yet.
    asio::steady_timer t(io, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(woken, 0);
    // Close reports whether this call did the closing, so the first returns true and the repeat
    // false.
    EXPECT_TRUE(sig->Close());
    EXPECT_FALSE(sig->Close());
    co_await t.async_wait(kTuple);  // let the posted completions run
    // The wait above is on a timer that has already expired, so it yields just briefly; a fresh 1
    // ms leaves room for the three coroutines to resume and count themselves.
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(woken, 3);
    auto [ec] = co_await sig->AsyncWait(kTuple);  // already closed: completes at once
    EXPECT_FALSE(ec);
  });
}

TEST(Signal, LosingWaitIsCancelledAndCloseFromAnotherThreadWakes) {
  RunTask([](asio::io_context& io) -> Task<void> {
    Signal sig;
    asio::steady_timer t(io, 1ms);
    // kTuple returns errors as values instead of throwing, so whichever side finishes first counts
    // as the success that || looks for.
    auto first = co_await (t.async_wait(kTuple) || sig.AsyncWait(kTuple));
    EXPECT_EQ(first.index(), 0u);  // the timer won; the wait was withdrawn

    // The 5 ms sleep lets the coroutine normally be suspended in its wait by the time Close
    // arrives from outside the io_context's thread.
    std::thread closer([&] {
      std::this_thread::sleep_for(5ms);
      sig.Close();
    });
    auto [ec] = co_await sig.AsyncWait(kTuple);
    // The wait has ended, so Close has taken effect and the join blocks this thread only briefly.
    // It must come before sig and closer go out of scope: the thread uses sig by reference, and
    // destroying a joinable std::thread terminates the process.
    closer.join();
    EXPECT_FALSE(ec);
  });
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  // The key is an address, so two distinct objects such as kErrEOF and kErrClosed give keys that
  // cannot collide.
  auto grandchild = Context::WithValue(child, &kErrEOF, std::make_shared<int>(7));
  auto sibling = Context::WithCancel(root);

  child->Cancel(Error("session ended"));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  ASSERT_TRUE(grandchild->Done());
  // Err keeps the fixed cancellation text while Cause carries the reason given to Cancel; the
  // value context reports both from its cancelled parent.
  EXPECT_EQ(grandchild->Err()->text(), "context canceled");
  EXPECT_TRUE(IsCanceled(*grandchild->Err()));
  EXPECT_EQ(grandchild->Cause()->text(), "session ended");
  child->Cancel(Error("second cause is ignored"));
  EXPECT_EQ(child->Cause()->text(), "session ended");

  root->Cancel();
  EXPECT_TRUE(sibling->Done());
  // Cancel without a reason makes the cause the same text as the plain cancellation error.
  EXPECT_EQ(sibling->Cause()->text(), "context canceled");
  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(Context::WithCancel(root)->Done());
  // Cancelling the background context leaves it not done, so it can stay the parent of other
  // trees.
  Context::Background()->Cancel();
  EXPECT_FALSE(Context::Background()->Done());

  // Values stay readable after cancellation. An unknown key gives null, and a value set on the
  // grandchild is not visible from its parent.
  EXPECT_EQ(*grandchild->ValueAs<int>(&kErrEOF), 7);
  EXPECT_EQ(grandchild->Value(&kErrClosed), nullptr);
  EXPECT_EQ(child->Value(&kErrEOF), nullptr);
}

TEST(Context, TimeoutAndSleepFor) {
  RunTask([](asio::io_context& io) -> Task<void> {
    // SleepFor returns true when the whole time passed and false when the context ended first.
    EXPECT_TRUE(co_await SleepFor(Context::WithCancel(Context::Background()), 1ms));
    auto ctx = Context::WithTimeout(Context::Background(), io.get_executor(), 20ms);
    EXPECT_FALSE(co_await SleepFor(ctx, 10s));  // ends with the deadline, not after 10 s
    // A plain ASSERT macro expands to a return statement, which a coroutine may not contain.
    // Stopping here matters because the next lines dereference Err.
    CO_ASSERT_TRUE(ctx->Done());
    EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
    EXPECT_TRUE(IsTimeout(*ctx->Err()));
  });
}

// A connected pair of TcpStreams on loopback.
Task<std::pair<StreamPtr, StreamPtr>> Pair(asio::io_context& io) {
  // Port 0 lets the kernel pick a free port. The first stream of the result is the connecting end,
  // the second the accepted one.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  // The kernel completes the handshake into the listen queue, so the connect can be awaited before
  // accept is called.
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair<StreamPtr, StreamPtr>{TcpStream::Create(std::move(a)),
                                            TcpStream::Create(std::move(b))};
}

// AsyncConnect ends as asio's async_connect does to the same place, and its socket carries data.
TEST(TcpStream, AsyncConnectEndsAsAsioConnectDoes) {
  struct Case {
    const char* name;
    asio::ip::address address;
    bool listening;
  };
  const Case cases[] = {
      {"listening v4", asio::ip::address_v4::loopback(), true},
      {"closed v4 port", asio::ip::address_v4::loopback(), false},
      {"listening v6", asio::ip::address_v6::loopback(), true},
      {"closed v6 port", asio::ip::address_v6::loopback(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&c](asio::io_context& io) -> Task<void> {
      asio::ip::tcp::acceptor acc(io);
      error_code ec;
      acc.open(c.address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
      if (!ec) acc.bind({c.address, 0}, ec);
      if (ec) co_return;  // no such family here
      acc.listen();
      // Read before the acceptor may close, since a closed one has no endpoint. In the closed
      // cases this leaves a port that was just free, so a connect to it is refused.
      const auto ep = acc.local_endpoint();
      if (!c.listening) acc.close();

      asio::ip::tcp::socket reference(io);
      auto [want] = co_await reference.async_connect(ep, kTuple);
      // Takes the reference connection off the queue; otherwise the later accept would return it
      // instead of the peer of s.
      if (c.listening) (void)co_await acc.async_accept(asio::use_awaitable);

      asio::ip::tcp::socket s(io);
      // asio's async_connect opens a closed socket itself, as it does for the reference; here the
      // socket is opened first, with the endpoint's protocol.
      s.open(ep.protocol());
      const error_code got = co_await AsyncConnect(s, ep);
      EXPECT_EQ(got, want) << got.message();
      if (!c.listening) {
        EXPECT_EQ(got, asio::error::connection_refused);
        co_return;
      }
      auto peer = TcpStream::Create(co_await acc.async_accept(asio::use_awaitable));
      auto mine = TcpStream::Create(std::move(s));
      EXPECT_EQ(mine->RemoteAddr(), peer->LocalAddr());
      EXPECT_TRUE((co_await WriteAll(*mine, asio::buffer("ping", 4))).has_value());
      char buf[4];
      EXPECT_TRUE((co_await ReadFull(*peer, asio::buffer(buf))).has_value());
      EXPECT_EQ(std::string(buf, 4), "ping");
      EXPECT_TRUE((co_await WriteAll(*peer, asio::buffer("pong", 4))).has_value());
      EXPECT_TRUE((co_await ReadFull(*mine, asio::buffer(buf))).has_value());
      EXPECT_EQ(std::string(buf, 4), "pong");
    });
  }
}

// A handshake still under way when connect returns (the listener's queue is full, so the
// first SYN is dropped and sent again) waits in the reactor, and the wait can be cancelled.
TEST(TcpStream, AsyncConnectWaitsForAHandshakeUnderWayAndCanBeCancelled) {
  RunTask([](asio::io_context& io) -> Task<void> {
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    // The constructor already listens with a larger backlog; listening again shrinks it to 0,
    // which on Linux still admits one connection.
    acc.listen(0);
    const auto ep = acc.local_endpoint();
    asio::ip::tcp::socket first(io);
    co_await first.async_connect(ep, asio::use_awaitable);  // fills the queue

    asio::ip::tcp::socket cancelled(io);
    cancelled.open(ep.protocol());
    // Runs once the connect waits, finds the handshake under way and so ends the connect.
    auto under_way = [&]() -> Task<bool> {
      // One trip through the io_context lets the connect be issued first. TCP_SYN_SENT then means
      // that its SYN is out and still unanswered.
      co_await asio::post(io, asio::use_awaitable);
      tcp_info info{};
      socklen_t len = sizeof info;
      ::getsockopt(cancelled.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
      co_return info.tcpi_state == TCP_SYN_SENT;
    };
    // Index 1 means the check finished while the connect was still pending, and || then cancelled
    // the connect.
    auto which = co_await (AsyncConnect(cancelled, ep) || under_way());
    CO_ASSERT_TRUE(which.index() == 1u);
    EXPECT_TRUE(std::get<1>(which));
    cancelled.close();  // sends no more SYNs to take the place meant for the next

    // Once the listener takes the first connection, the next SYN sent again gets through.
    asio::ip::tcp::socket s(io);
    s.open(ep.protocol());
    // Has to run alongside the connect: its first accept frees the queue slot that the repeated
    // SYN needs. The endpoint check shows that the second connection is from s, not from the
    // cancelled socket.
    auto accept_both = [&]() -> Task<void> {
      auto a = co_await acc.async_accept(asio::use_awaitable);
      auto b = co_await acc.async_accept(asio::use_awaitable);
      EXPECT_EQ(b.remote_endpoint(), s.local_endpoint());
    };
    const error_code got = co_await (AsyncConnect(s, ep) && accept_both());
    EXPECT_FALSE(got) << got.message();
  });
}

TEST(TcpStream, DeadlineFailsPendingReadWithTimeoutThenDataStillFlows) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await Pair(io);
    EXPECT_EQ(a->LocalAddr(), b->RemoteAddr());
    EXPECT_EQ(a->RemoteAddr().rfind("127.0.0.1:", 0), 0u);

    char buf[8];
    // The peer sends nothing yet, so only the deadline can end this read.
    a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto r = co_await ReadSome(*a, asio::buffer(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsTimeout(r.error()));
    // Past the deadline, reads fail at once; clearing it makes the stream usable again.
    EXPECT_FALSE((co_await ReadSome(*a, asio::buffer(buf))).has_value());
    // An empty deadline means none.
    a->SetReadDeadline({});
    EXPECT_TRUE((co_await WriteAll(*b, asio::buffer("hello", 5))).has_value());
    EXPECT_TRUE((co_await ReadFull(*a, asio::buffer(buf, 5))).has_value());
    EXPECT_EQ(std::string(buf, 5), "hello");
  });
}

TEST(TcpStream, CloseEndsPendingReadAndPeerSeesEOF) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await Pair(io);
    asio::steady_timer t(io, 5ms);
    // The closer runs while the read below is pending. It holds its own copy of the stream
    // pointer, and its second Close checks that repeating the call does no harm.
    asio::co_spawn(
        io,
        [&, a = a]() -> Task<void> {
          co_await t.async_wait(asio::use_awaitable);
          a->Close();
          a->Close();
        },
        asio::detached);
    char buf[4];
    auto r = co_await ReadSome(*a, asio::buffer(buf));
    EXPECT_FALSE(r.has_value());
    // No byte came before the close, so the peer's full read reports end of stream.
    auto eof = co_await ReadFull(*b, asio::buffer(buf));
    CO_ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(IsEOF(eof.error()));
  });
}

TEST(TcpStream, WaitRacedWithReadCancelsTheRead) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await Pair(io);
    auto stop = std::make_shared<Signal>();
    asio::steady_timer t(io, 5ms);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await t.async_wait(asio::use_awaitable);
          stop->Close();
        },
        asio::detached);
    char buf[4];
    // The group returns only after the cancelled read has completed too, so buf is free for the
    // next read.
    auto which =
        co_await (a->async_read_some(asio::buffer(buf), kTuple) || stop->AsyncWait(kTuple));
    EXPECT_EQ(which.index(), 1u);
    // The cancelled read left the stream usable.
    EXPECT_TRUE((co_await WriteAll(*b, asio::buffer("ok", 2))).has_value());
    EXPECT_TRUE((co_await ReadFull(*a, asio::buffer(buf, 2))).has_value());
  });
}

TEST(TcpStream, WaitsForDataWithoutABufferAndTriesReadsWithoutWaiting) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await Pair(io);
    CO_ASSERT_TRUE(a->CanWaitReadable());
    char buf[16];
    error_code ec;
    // A zero count alone says little: it comes with would_block here and with eof at the end, so
    // callers have to look at the error.
    EXPECT_EQ(a->TryReadSome(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    // The wait, started first, ends when data arrives and leaves the data for the read.
    auto [waited, zero, wrote] =
        co_await (a->async_wait_readable(kTuple) && WriteAll(*b, asio::buffer("hello", 5)));
    // The wait's error and byte count are joined with the write's result, hence three names.
    EXPECT_FALSE(waited);
    EXPECT_TRUE(wrote.has_value());
    // A try returns what is there, 5 bytes into a buffer of 16, without waiting to fill it.
    EXPECT_EQ(a->TryReadSome(asio::buffer(buf), ec), 5u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(a->TryReadSome(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    // The read deadline ends a wait and fails a try like a read.
    a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto [late, none] = co_await a->async_wait_readable(kTuple);
    EXPECT_EQ(late, asio::error::timed_out);
    // Nothing has arrived here either, yet the expired deadline is reported rather than
    // would_block.
    a->TryReadSome(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::timed_out);
    a->SetReadDeadline({});

    // The peer's end is something to read: the wait ends and the try says eof.
    b->Close();
    auto [ended, nothing] = co_await a->async_wait_readable(kTuple);
    EXPECT_FALSE(ended);
    EXPECT_EQ(a->TryReadSome(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST(TcpStream, CloseEndsPendingWait) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await Pair(io);
    // Returns a value so that its completion shows up in the joined result; a void task would add
    // nothing to it.
    auto close = [](StreamPtr s) -> Task<bool> {
      s->Close();
      co_return true;
    };
    auto [ec, zero, closed] = co_await (a->async_wait_readable(kTuple) && close(a));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ec);
    char c;
    a->TryReadSome(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);
    // would_block would send a caller back to wait for data that a closed stream cannot deliver.
    EXPECT_NE(ec, asio::error::would_block);
  });
}

}  // namespace
}  // namespace common

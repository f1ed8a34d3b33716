// Our QUIC client against our QUIC server on loopback, with a test CA: echoes on concurrent
// streams, the server's stream limit, half-close, resets, deadlines and cancellation,
// closing and its error texts, the idle timeout with and without keep-alive, and the TLS
// refusals.
#include "tunnel-lib/net/quic/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/testing/echo.h"
#include "tunnel-lib/net/quic/testing/fixture.h"

namespace trllib::net::quic {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::kTuple;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using testing::Sleep;
using testing::Started;
using testing::WaitUntil;
using testing::Yield;
using udp = asio::ip::udp;

using QuicConnection = testing::QuicTest;

// The cast is unchecked, so it may be given only streams that came from a QUIC connection. The
// tests use it to reach ShutdownWrite, Reset and Buffered on a stream held as a StreamPtr.
std::shared_ptr<Stream> Quic(const StreamPtr& s) { return std::static_pointer_cast<Stream>(s); }

// Reads until the end of the stream; what was read, or the error.
Task<common::Result<std::string>> ReadToEnd(StreamPtr s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    // The bytes are taken before the error is looked at, so data that arrives together with an
    // error code is not lost.
    out.append(buf, n);
    // The end of the stream is the one outcome that counts as success. A reset, a deadline or a
    // closed connection returns the error instead, and the text read up to then is dropped.
    if (ec == asio::error::eof)
      co_return common::Result<std::string>(boost::system::in_place_value, out);
    if (ec) co_return common::Error::FromCode(ec);
  }
}

// The accepted connections of a server, one at a time.
Task<ConnectionPtr> AcceptOne(ServerPtr server) { co_return (co_await server->Accept()).value(); }

TEST_F(QuicConnection, EchoesSixteenConcurrentStreamsOfUpTo8MiB) {
  RunTask([](asio::io_context& io) -> Task<void> {
    // Loopback() gives no fixed port, so the address to dial is read back from the server each
    // time.
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    auto accepted = std::make_shared<std::vector<ConnectionPtr>>();
    common::Spawn(io.get_executor(), testing::EchoServer(server, accepted));
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    EXPECT_EQ(conn->RemoteAddr(), Addr(server->LocalEndpoint()));
    EXPECT_EQ(server->NumConnections(), 1u);

    constexpr int kStreams = 16;
    int done = 0;
    // A timer that never expires by itself serves as an event: cancelling it ends the wait, and
    // kTuple turns the resulting error code into a value that the test ignores.
    asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
    for (int k = 0; k < kStreams; ++k) {
      // The shift binds tighter than the bitwise or, and the product tighter than the shift. k = 0
      // gives 8 MiB, k = 1 gives 2 MiB and k = 7 gives 8388608 >> 14 = 512 bytes; k = 8 to 15
      // repeat these sizes plus one, so 8388609 down to 513, to cover lengths that are not round.
      const std::size_t size = (std::size_t{8} << 20) >> (k % 8) * 2 | (k / 8);
      // The lambda captures nothing and takes all it needs as parameters: the closure object is
      // gone once the statement ends, while parameters live in the coroutine's own frame. done and
      // all_done are references into the test's frame, which outlives the tasks' use of them
      // because the test waits for the last one.
      common::Spawn(io.get_executor(),
                    [](ConnectionPtr conn, std::size_t size, int k, int& done,
                       asio::steady_timer& all_done) -> Task<void> {
                      auto s = co_await conn->OpenStream();
                      EXPECT_TRUE(s) << s.error().text();
                      if (s) {
                        EXPECT_EQ((*s)->LocalAddr(), conn->LocalAddr());
                        // The stream number seeds the pattern, so bytes that strayed from one
                        // stream into another would show up as a difference.
                        const auto data = testing::Pattern(size, static_cast<std::uint32_t>(k));
                        auto back = co_await testing::RoundTrip(*s, data);
                        EXPECT_TRUE(back && *back == data)
                            << "stream " << k << " of " << size
                            << " bytes: " << (back ? "differs" : back.error().text());
                        (*s)->Close();
                      }
                      // Counted on failure as well as on success; a stream that skipped this would
                      // leave the test waiting for ever.
                      if (++done == kStreams) all_done.cancel();
                    }(conn, size, k, done, all_done));
    }
    // Cancelling wakes only a wait that has already begun. The test gets here from the loop
    // without suspending, while the echoes need the event loop to run.
    co_await all_done.async_wait(kTuple);
    // Every stream, closed both ways, leaves both ends' books.
    EXPECT_TRUE(co_await WaitUntil(
        [&] {
          // The size is checked first because the last condition indexes the vector. The whole is
          // polled, since the closing frames and their acknowledgements are still travelling when
          // the tasks finish.
          return conn->Stats().open_streams == 0 && accepted->size() == 1 &&
                 (*accepted)[0]->Stats().open_streams == 0;
        },
        5s));
    conn->Close();
    server->Close();
  });
}

// The usual roles are swapped: the echo runs on the dialling side, and the accepted connection is
// the one that opens the stream. 300000 bytes take many packets in each direction.
TEST_F(QuicConnection, ServerOpensStreamsThatTheClientAccepts) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    common::Spawn(io.get_executor(), testing::EchoConnection(conn));
    auto peer = co_await AcceptOne(server);
    auto s = (co_await peer->OpenStream()).value();
    const auto data = testing::Pattern(300000);
    auto back = co_await testing::RoundTrip(s, data);
    EXPECT_TRUE(back && *back == data);
    conn->Close();
    server->Close();
  });
}

// The server allows three streams at a time: a fourth OpenStream waits until one of them is
// closed both ways, and many more streams than the limit all get their turn.
TEST_F(QuicConnection, OpenStreamWaitsForTheServersStreamCredit) {
  RunTask([](asio::io_context& io) -> Task<void> {
    Config cfg;
    // Only the server gets this configuration. The limit that holds the client back is the one its
    // peer announces, not one of its own.
    cfg.max_incoming_streams = 3;
    auto server = Listen(io.get_executor(), Loopback(), ServerCert(), cfg).value();
    common::Spawn(io.get_executor(), testing::EchoServer(server));
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();

    std::vector<StreamPtr> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back((co_await conn->OpenStream()).value());
      // The round trip proves that the stream has reached the server and is in use there, so that
      // all three count against the limit before the fourth is tried.
      auto back = co_await testing::RoundTrip(open.back(), testing::Pattern(1000));
      // The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain,
      // hence the CO_ form throughout these tests.
      CO_ASSERT_TRUE(back);
    }
    asio::steady_timer t(io, 200ms);
    // Whichever side finishes first cancels the other; index 0 would be the stream and 1 is the
    // timer. The cancelled OpenStream must also give up its place: if it still took the next
    // credit, the fourth stream below would wait in vain.
    auto first = co_await (conn->OpenStream() || t.async_wait(kTuple));
    EXPECT_EQ(first.index(), 1u) << "a fourth stream opened beyond the server's limit";

    // Closing one (the echo closes its side after our FIN) gives the credit back.
    open[0]->Close();
    // No timer guards this wait, so a credit that never came back would show as a hang and not as
    // a failed expectation.
    auto fourth = co_await conn->OpenStream();
    CO_ASSERT_TRUE(fourth);
    // Dropping the handles closes the two streams still open, which frees their credit for the
    // batch below.
    open.clear();
    (*fourth)->Close();

    // Eight times the limit of three, so the batch can finish only if credit is renewed again and
    // again as streams close.
    constexpr int kMany = 24;
    int done = 0;
    asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
    for (int k = 0; k < kMany; ++k) {
      common::Spawn(
          io.get_executor(),
          [](ConnectionPtr conn, int k, int& done, asio::steady_timer& all) -> Task<void> {
            auto s = co_await conn->OpenStream();
            EXPECT_TRUE(s);
            if (s) {
              const auto data = testing::Pattern(20000, static_cast<std::uint32_t>(k));
              auto back = co_await testing::RoundTrip(*s, data);
              EXPECT_TRUE(back && *back == data);
              (*s)->Close();
            }
            if (++done == kMany) all.cancel();
          }(conn, k, done, all_done));
    }
    co_await all_done.async_wait(kTuple);
    EXPECT_EQ(done, kMany);
    conn->Close();
    server->Close();
  });
}

TEST_F(QuicConnection, HalfCloseLetsThePeerAnswerAndLaterWritesFail) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    common::Spawn(io.get_executor(), [](ServerPtr server) -> Task<void> {
      auto c = (co_await server->Accept()).value();
      auto s = (co_await c->AcceptStream()).value();
      // This read ends only when the client's half-close arrives, so an answer at all shows that
      // the end of the stream was sent.
      auto question = co_await ReadToEnd(s);
      // If reading the question failed, the error text travels back inside the answer and appears
      // in the client's comparison.
      const std::string answer = "answer to " + (question ? *question : question.error().text());
      co_await common::WriteAll(*s, asio::buffer(answer));
      s->Close();
    }(server));
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    auto s = (co_await conn->OpenStream()).value();
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid while the write is suspended.
    co_await common::WriteAll(*s, asio::buffer(std::string("question")));
    Quic(s)->ShutdownWrite();
    // Only the sending half is shut: this write has to fail, while the read after it still gets
    // the whole answer.
    auto late = co_await common::WriteAll(*s, asio::buffer(std::string("more")));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "write on closed stream");
    auto answer = co_await ReadToEnd(s);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "answer to question");
    conn->Close();
    server->Close();
  });
}

// A stream reset by either side fails the other side's reads and writes with the code, and
// the resetting side's own later operations.
TEST_F(QuicConnection, ResetFailsReadsAndWritesWithTheCode) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    auto peer_task = AcceptOne(server);
    auto s = (co_await conn->OpenStream()).value();
    // Opening a QUIC stream sends nothing by itself. The peer learns of it from the first data, so
    // this write has to come before the AcceptStream below.
    co_await common::WriteAll(*s, asio::buffer(std::string("hello")));
    auto peer = co_await std::move(peer_task);
    auto ps = (co_await peer->AcceptStream()).value();
    char buf[5];
    CO_ASSERT_TRUE(co_await common::ReadFull(*ps, asio::buffer(buf)));

    // The peer resets: our pending read fails, and writes soon do.
    Started<common::Result<std::size_t>> read(io.get_executor(),
                                              common::ReadSome(*s, asio::buffer(buf)));
    // Gives the started read a turn to park itself, so that the reset meets a waiting operation
    // and not one begun afterwards. buf stays lent to that read until Get returns.
    co_await Yield();
    Quic(ps)->Reset(7);
    auto r = co_await read.Get();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stream canceled by remote with error code 7");
    const auto chunk = testing::Pattern(64 << 10);
    common::Result<void> w;
    // Writes go on succeeding into the send buffer until the peer's refusal has arrived, so the
    // loop tries up to 1000 chunks of 64 KiB. A default-constructed result counts as success,
    // which lets the first round start.
    for (int i = 0; i < 1000 && w; ++i) w = co_await common::WriteAll(*s, asio::buffer(chunk));
    CO_ASSERT_FALSE(w);
    // With position 0, rfind can match only at the very start, so this is a prefix test; the code
    // at the end of the text is left unchecked.
    EXPECT_EQ(w.error().text().rfind("stream canceled by remote with error code", 0), 0u)
        << w.error().text();
    // The side that reset sees its own code 7 too, but worded as local.
    auto again = co_await common::ReadSome(*ps, asio::buffer(buf));
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "stream canceled by local with error code 7");

    // We reset another stream: the peer's read fails with our code.
    auto s2 = (co_await conn->OpenStream()).value();
    co_await common::WriteAll(*s2, asio::buffer(std::string("x")));
    auto ps2 = (co_await peer->AcceptStream()).value();
    // Taking the one byte first leaves nothing unread, so the next read can only report the reset.
    CO_ASSERT_TRUE(co_await common::ReadFull(*ps2, asio::buffer(buf, 1)));
    Quic(s2)->Reset(9);
    auto r2 = co_await common::ReadSome(*ps2, asio::buffer(buf));
    CO_ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "stream canceled by remote with error code 9");
    auto w2 = co_await common::WriteAll(*s2, asio::buffer(std::string("y")));
    CO_ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().text(), "stream canceled by local with error code 9");

    // The connection goes on.
    auto s3 = (co_await conn->OpenStream()).value();
    // Started only now, because an echo running earlier would have accepted the streams that the
    // test accepts by hand.
    common::Spawn(io.get_executor(), testing::EchoConnection(peer));
    auto back = co_await testing::RoundTrip(s3, testing::Pattern(1000));
    EXPECT_TRUE(back);
    conn->Close();
    server->Close();
  });
}

// A dropped handle closes its stream: the peer reads what was written, then the end.
TEST_F(QuicConnection, DroppedStreamHandleSendsFin) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    {
      // This is the only handle, and nothing calls Close: the end of the block is what closes the
      // stream.
      auto s = (co_await conn->OpenStream()).value();
      co_await common::WriteAll(*s, asio::buffer(std::string("last words")));
    }
    // The server's side is accepted only after the handle is gone, so both the data and the end of
    // the stream must be kept for a stream nobody has accepted yet.
    auto peer = co_await AcceptOne(server);
    auto ps = (co_await peer->AcceptStream()).value();
    auto all = co_await ReadToEnd(ps);
    CO_ASSERT_TRUE(all);
    EXPECT_EQ(*all, "last words");
    conn->Close();
    server->Close();
  });
}

// Deadlines end waiting reads and writes with timed_out and cancellation with
// operation_aborted; neither harms the stream. The reading without a parked buffer works too.
TEST_F(QuicConnection, DeadlinesCancellationAndWaitReadable) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    auto peer_task = AcceptOne(server);
    auto s = (co_await conn->OpenStream()).value();
    co_await common::WriteAll(*s, asio::buffer(std::string("hi")));
    auto peer = co_await std::move(peer_task);
    auto ps = (co_await peer->AcceptStream()).value();

    char buf[64];
    // The server's side has written nothing so far, so this read can end only through the
    // deadline.
    s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    auto [rec, rn] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    EXPECT_EQ(rec, asio::error::timed_out);
    // A default time point removes the deadline. Left in place, it would already have passed and
    // would end the following reads too.
    s->SetReadDeadline({});

    asio::steady_timer t(io, 30ms);
    // The read loses the race and is cancelled. It must leave nothing parked, or it would swallow
    // the "pong" that is expected further down.
    auto raced = co_await (common::ReadSome(*s, asio::buffer(buf)) || t.async_wait(kTuple));
    EXPECT_EQ(raced.index(), 1u);

    EXPECT_TRUE(s->CanWaitReadable());
    boost::system::error_code ec;
    EXPECT_EQ(s->TryReadSome(asio::buffer(buf), ec), 0u);
    // Zero bytes with would_block means nothing has come yet, as distinct from the end of the
    // stream.
    EXPECT_EQ(ec, asio::error::would_block);
    co_await common::WriteAll(*ps, asio::buffer(std::string("pong")));
    // The wait hands over no bytes; it only reports that a read will find some, and the
    // TryReadSome after it takes all four.
    auto [wec, wn] = co_await s->async_wait_readable(kTuple);
    EXPECT_FALSE(wec);
    EXPECT_EQ(s->TryReadSome(asio::buffer(buf), ec), 4u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, 4), "pong");

    // The peer never reads: the windows and our send buffer fill, then a write waits until
    // its deadline.
    const auto chunk = testing::Pattern(256 << 10);
    boost::system::error_code wait_ec;
    std::size_t written = 0;
    // At most 64 writes of up to 256 KiB, 16 MiB in all, which has to be more than the windows and
    // the send buffer hold together for a write to stall.
    for (int i = 0; i < 64; ++i) {
      // Set anew for each write, so the 300 ms measure one stalled write and not the whole loop.
      s->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
      auto [e, n] = co_await s->async_write_some(asio::buffer(chunk), kTuple);
      // Added before the error is checked, so that a part accepted by the failing write would
      // count as well; the size comparison at the end depends on this sum.
      written += n;
      if (e) {
        wait_ec = e;
        break;
      }
    }
    EXPECT_EQ(wait_ec, asio::error::timed_out);
    EXPECT_GT(Quic(ps)->Buffered(), 0u);
    // Everything written still arrives once the peer reads.
    s->SetWriteDeadline({});
    Quic(s)->ShutdownWrite();
    // Reading on the peer's side opens the windows again, which lets the data still held by the
    // sender follow.
    auto rest = co_await ReadToEnd(ps);
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(rest->substr(0, 2), "hi");
    // The first 2 bytes are the "hi" from the start, which the peer had left unread all along.
    EXPECT_EQ(rest->size(), 2 + written);
    conn->Close();
    server->Close();
  });
}

// One way of closing, with the texts expected on each side. The code appears in lower-case
// hexadecimal, so 0x1f reads as "0x1f", and a colon and the reason follow only when the reason is
// not empty.
struct CloseCase {
  const char* name;
  bool client_closes;  // or the server's end of the connection
  std::uint64_t code;
  const char* reason;
  const char* local_text;
  const char* remote_text;
};

// Close sends the code once; the closing side's streams and later OpenStream fail with the
// local text, the peer's with the remote one.
TEST_F(QuicConnection, CloseEndsStreamsWithQuicGosTexts) {
  const CloseCase cases[] = {
      {"client, code 0", true, 0, "", "Application error 0x0 (local)",
       "Application error 0x0 (remote)"},
      {"client, code 5 and a reason", true, 5, "bye", "Application error 0x5 (local): bye",
       "Application error 0x5 (remote): bye"},
      {"server, code 0x1f", false, 0x1f, "", "Application error 0x1f (local)",
       "Application error 0x1f (remote)"},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The body borrows the loop's case by reference, so RunTask has to finish the task before the
    // loop moves on.
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
      auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
      auto peer_task = AcceptOne(server);
      auto s = (co_await conn->OpenStream()).value();
      co_await common::WriteAll(*s, asio::buffer(std::string("x")));
      auto peer = co_await std::move(peer_task);
      auto ps = (co_await peer->AcceptStream()).value();
      char x;
      // Takes the only byte sent, so that the two reads started below find their streams empty and
      // have to wait.
      CO_ASSERT_TRUE(co_await common::ReadFull(*ps, asio::buffer(&x, 1)));

      // From here on the test speaks of the closing side and the other one, so the same checks
      // serve whichever end closes.
      ConnectionPtr closer = c.client_closes ? conn : peer;
      ConnectionPtr other = c.client_closes ? peer : conn;
      StreamPtr closer_stream = c.client_closes ? s : ps;
      StreamPtr other_stream = c.client_closes ? ps : s;
      char buf[8];
      Started<common::Result<std::size_t>> pending(
          io.get_executor(), common::ReadSome(*closer_stream, asio::buffer(buf)));
      Started<common::Result<std::string>> remote_read(io.get_executor(), ReadToEnd(other_stream));
      // Both reads must be parked before the close, since it is the failure of waiting operations
      // that is tested.
      co_await Yield();
      closer->Close(c.code, c.reason);
      // Had this second call counted, the texts below would show 0x63 and "second".
      closer->Close(99, "second");  // no effect
      auto r = co_await pending.Get();
      EXPECT_TRUE(closer->IsClosed());
      EXPECT_TRUE(closer->CloseSignal().IsClosed());
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.local_text);
      auto opened = co_await closer->OpenStream();
      CO_ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.local_text);
      EXPECT_EQ(closer->Failure()->text(), c.local_text);

      // The other side learns of the close only when the packet arrives, so its failure is read
      // after its signal and not straight away.
      co_await other->CloseSignal().AsyncWait(kTuple);
      EXPECT_EQ(other->Failure()->text(), c.remote_text);
      auto rr = co_await remote_read.Get();
      CO_ASSERT_FALSE(rr);
      EXPECT_EQ(rr.error().text(), c.remote_text);
      auto late = co_await other->OpenStream();
      CO_ASSERT_FALSE(late);
      EXPECT_EQ(late.error().text(), c.remote_text);
      server->Close();
    });
  }
}

TEST_F(QuicConnection, ServerCloseEndsItsConnectionsAndAccept) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto server = Listen(io.get_executor(), Loopback(), ServerCert()).value();
    auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting())).value();
    auto peer = co_await AcceptOne(server);
    // Called before the close but awaited after it: the result has to be the closing error, and
    // the test must not hang.
    auto next = server->Accept();
    server->Close();
    auto refused = co_await std::move(next);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "quic: server closed");
    co_await conn->CloseSignal().AsyncWait(kTuple);
    EXPECT_EQ(conn->Failure()->text(), "Application error 0x0 (remote)");
    // Closing the server closes its connections with code 0 and no reason; the same close reads as
    // local here and as remote at the client.
    EXPECT_EQ(peer->Failure()->text(), "Application error 0x0 (local)");
    EXPECT_EQ(server->NumConnections(), 0u);
  });
}

// One keep-alive setting of the client, where zero turns it off, and whether a quiet connection is
// expected to outlast the idle timeout with it.
struct IdleCase {
  const char* name;
  std::chrono::milliseconds keepalive;
  bool survives;
};

// Both sides announce a short idle timeout: a keep-alive shorter than it keeps a quiet
// connection; without one the connection ends, on both sides, without a word.
TEST_F(QuicConnection, KeepAliveKeepsAQuietConnectionAndIdleTimeoutEndsIt) {
  const IdleCase cases[] = {
      {"keep-alive 100 ms", 100ms, true},
      {"no keep-alive", 0ms, false},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](asio::io_context& io) -> Task<void> {
      Config server_cfg;
      server_cfg.max_idle_timeout = 400ms;
      // The server sends no keep-alives in either case, so the client's setting alone decides the
      // outcome.
      server_cfg.keepalive_period = 0ms;
      auto server = Listen(io.get_executor(), Loopback(), ServerCert(), server_cfg).value();
      common::Spawn(io.get_executor(), testing::EchoServer(server));
      Config cfg;
      cfg.max_idle_timeout = 400ms;
      cfg.keepalive_period = c.keepalive;
      auto conn = (co_await Dial(Addr(server->LocalEndpoint()), Trusting(), cfg)).value();
      const auto start = std::chrono::steady_clock::now();
      // Nearly four times the idle timeout of 400 ms, so a connection that outlives it was kept up
      // by the keep-alives.
      asio::steady_timer quiet(io, 1500ms);
      auto first = co_await (conn->CloseSignal().AsyncWait(kTuple) || quiet.async_wait(kTuple));
      if (c.survives) {
        // The streamed message is evaluated only when the expectation fails, that is when the
        // connection has closed and there is a failure to read.
        EXPECT_EQ(first.index(), 1u) << conn->Failure()->text();
        auto s = (co_await conn->OpenStream()).value();
        auto back = co_await testing::RoundTrip(s, testing::Pattern(5000));
        EXPECT_TRUE(back);
        conn->Close();
      } else {
        CO_ASSERT_TRUE(first.index() == 0u);
        // Less than the full 400 ms, because the idle time runs from the last packet, which may
        // have come a little before start was taken.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
        EXPECT_EQ(conn->Failure()->text(), "timeout: no recent network activity");
        EXPECT_TRUE(conn->Failure()->Is(common::kErrTimeout));
        // The server is told nothing and drops the connection by its own timer, which may run out
        // later than the client's.
        EXPECT_TRUE(co_await WaitUntil([&] { return server->NumConnections() == 0; }, 3s));
      }
      server->Close();
    });
  }
}

struct TlsCase {
  const char* name;
  // A function and not a value, so the settings are made when the case runs; one case changes the
  // process environment, which must not happen while the table is being built.
  std::function<ClientTls()> tls;
  std::string alpn;
  bool untrusted_server;
  std::string error;  // empty: the dial succeeds
};

TEST_F(QuicConnection, TlsRefusalsReadAsTheTlsTransportsWordThem) {
  // The ALPN refusal comes from the server, hence "(remote)": QUIC reports a TLS alert as 0x100
  // plus its number, and 0x178 is alert 0x78, or 120, no_application_protocol. The certificate
  // errors come from the client's own check and carry no such code.
  const std::vector<TlsCase> cases = {
      {"trusted name", [] { return Trusting(); }, "trl", false, ""},
      {"IP address in the certificate", [] { return Trusting("127.0.0.1"); }, "trl", false, ""},
      {"system store through SSL_CERT_FILE",
       [] {
         // Trust comes from the environment here and not from t, which names no trust file. The
         // setting lasts beyond this case, so the test unsets the variables at its end.
         net::testing::TestPki::TrustOnly(pki_->caCert());
         ClientTls t;
         t.server_name = "relay.test";
         return t;
       },
       "trl", false, ""},
      {"client certificate",
       [] {
         // Only the success of the handshake is checked, not whether the server looked at the
         // certificate.
         ClientTls t = Trusting();
         t.cert_file = client_cert_.cert;
         t.key_file = client_cert_.key;
         return t;
       },
       "trl", false, ""},
      {"wrong ALPN", [] { return Trusting(); }, "xyz", false,
       "CRYPTO_ERROR 0x178 (remote): tls: no application protocol"},
      {"wrong server name", [] { return Trusting("other.test"); }, "trl", false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"untrusted CA", [] { return Trusting(); }, "trl", true,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"no server name", [] { return Trusting(""); }, "trl", false,
       "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
      {"unreadable client key",
       [] {
         ClientTls t = Trusting();
         // The certificate itself is a good one, so the error can only stem from the missing key
         // file.
         t.cert_file = client_cert_.cert;
         t.key_file = "/nonexistent/key.pem";
         return t;
       },
       "trl", false, "tls: load the client certificate: Error while reading file."},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](asio::io_context& io) -> Task<void> {
      const ServerTls cert =
          c.untrusted_server ? ServerTls(untrusted_cert_.cert, untrusted_cert_.key) : ServerCert();
      auto server = Listen(io.get_executor(), Loopback(), cert).value();
      common::Spawn(io.get_executor(), testing::EchoServer(server));
      Config cfg;
      // Given to the client alone; the server listens with its default configuration, which
      // accepts "trl" and refuses "xyz".
      cfg.alpn = c.alpn;
      ClientTls tls = c.tls();
      auto conn = co_await Dial(Addr(server->LocalEndpoint()), tls, cfg);
      if (c.error.empty()) {
        CO_ASSERT_TRUE(conn);
        auto s = (co_await (*conn)->OpenStream()).value();
        auto back = co_await testing::RoundTrip(s, testing::Pattern(1000));
        EXPECT_TRUE(back);
        (*conn)->Close();
      } else {
        CO_ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text(), c.error);
        // A refused handshake must leave no connection behind in the server's count. It is polled
        // because the server may hear of the refusal after Dial has returned.
        EXPECT_TRUE(co_await WaitUntil([&] { return server->NumConnections() == 0; }, 3s));
      }
      server->Close();
    });
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(QuicConnection, HandshakeTimesOutWhenNobodyAnswers) {
  RunTask([](asio::io_context& io) -> Task<void> {
    // Bound but never read. The open port swallows the client's packets, whereas a closed one
    // could answer with an ICMP error and end the dial for another reason.
    udp::socket silent(io, Loopback());
    Config cfg;
    cfg.handshake_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto conn = co_await Dial(Addr(silent.local_endpoint()), Trusting(), cfg);
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "timeout: handshake did not complete in time");
    // A little under the configured 300 ms to allow for timer tolerance; the bound after it makes
    // sure that the short setting is the one in force.
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 3s);
  });
}

TEST_F(QuicConnection, DialErrorsNameTheAddress) {
  RunTask([](asio::io_context&) -> Task<void> {
    // Both dials fail on the addresses themselves and need no server. The text starts with the
    // remote address as it was passed in, even when, as in the second dial, the local address is
    // the bad one.
    auto bad = co_await Dial("no-port", Trusting());
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "dial udp no-port: address no-port: missing port in address");
    auto local = co_await Dial("127.0.0.1:1", Trusting(), Config(), "not-an-ip");
    CO_ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "dial udp 127.0.0.1:1: invalid local address not-an-ip");
  });
}

}  // namespace
}  // namespace trllib::net::quic

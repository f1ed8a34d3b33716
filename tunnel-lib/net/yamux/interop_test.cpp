// Interoperability with an independent yamux implementation (the hashicorp/yamux Go package,
// built into YAMUX_PEER): our client against its server, and its client against our server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/async/testing.h"
#include "tunnel-lib/net/testing/peer_process.h"
#include "tunnel-lib/net/yamux/session.h"
#include "tunnel-lib/net/yamux/testing.h"

namespace trllib::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Task;
using common::testing::RunTask;
using testing::WaitFor;

using trllib::net::testing::PeerProcess;

// Must produce the same bytes as the peer's "send" command. With seed 0 the values start 0, 7, 14,
// and index 36 gives 252 % 251 = 1. The pattern repeats every 251 bytes, so data shifted by any
// other distance shows up as a mismatch.
std::vector<std::uint8_t> GoPattern(std::size_t n, int seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) % 251);
  return b;
}

Task<SessionPtr> Dial(asio::io_context& io, unsigned short port, Config cfg) {
  asio::ip::tcp::socket sock(io);
  // A failed connect throws out of this co_await, so a session is only built on a connected
  // socket.
  co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return Session::Client(common::TcpStream::Create(std::move(sock)), std::move(cfg)).value();
}

// Opens a stream and sends the peer's command line.
Task<StreamPtr> Command(Session& s, const std::string& cmd) {
  auto st = (co_await s.OpenStream()).value();
  // The newline ends the command. The line is a local of the coroutine, so the buffer stays valid
  // while the write is suspended.
  const std::string line = cmd + "\n";
  EXPECT_TRUE((co_await common::WriteAll(*st, asio::buffer(line))).has_value());
  co_return st;
}

// Reads until the peer ends the stream, so it suits commands with a finite answer and not "echo".
// An error comes back as text, so that a failed comparison shows the cause.
Task<std::string> Answer(Session& s, const std::string& cmd) {
  auto st = co_await Command(s, cmd);
  auto got = co_await testing::ReadAll(*st);
  st->Close();
  co_return got ? std::string(got->begin(), got->end()) : "error: " + got.error().text();
}

unsigned short Port(PeerProcess& peer) {
  // The peer prints its port as its first line, so reading it comes before any dialling.
  return static_cast<unsigned short>(std::stoi(peer.ReadLine()));
}

TEST(YamuxInterop, OurClientWithGoServerEchoesPingsAndAccepts) {
  PeerProcess peer(YAMUX_PEER, {"server", "20"});  // the peer pings every 20 ms
  const auto port = Port(peer);
  RunTask([&](asio::io_context& io) -> Task<void> {
    Config cfg;
    cfg.keepalive_interval = 20ms;
    auto session = co_await Dial(io, port, cfg);
    constexpr int kStreams = 16;
    int done = 0;
    for (int i = 0; i < kStreams; ++i) {
      // `i` is captured by value because the loop moves on before the task resumes. The rest is
      // captured by reference and lives in the outer coroutine, which waits for `done` to reach
      // kStreams before it ends.
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            auto st = co_await Command(*session, "echo");
            // Stream 0 sends 8 MiB, 32 times the initial window of 256 KiB, so it can finish only
            // if window updates flow both ways. The others send 1 MiB plus their index, which
            // gives each a different length.
            const auto data = testing::Pattern(i == 0 ? 8 * 1024 * 1024 : 1024 * 1024 + i, i);
            auto got = co_await testing::RoundTrip(st, data);
            CO_ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == data) << "stream " << i;
            ++done;
          },
          asio::detached);
    }
    // A large transfer from the peer, the peer's ping, and a stream the peer opens.
    auto big = co_await Command(*session, "send 5000000");
    auto got = co_await testing::ReadAll(*big);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == GoPattern(5000000, 0));
    big->Close();
    EXPECT_EQ(co_await Answer(*session, "ping"), "ok");
    EXPECT_EQ(co_await Answer(*session, "open"), "ok");
    // The peer's stream may arrive before or after this call; AcceptStream covers both.
    auto incoming = co_await session->AcceptStream();
    CO_ASSERT_TRUE(incoming.has_value());
    auto hello = co_await testing::ReadAll(**incoming);
    CO_ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
    (*incoming)->Close();

    while (done < kStreams) co_await session->Ping();
    // Idle for many keep-alive rounds both ways: the session stays up.
    asio::steady_timer t(io, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    // The 300 ms pause spans about 15 keep-alive intervals of 20 ms on each side.
    EXPECT_FALSE(session->IsClosed());
    EXPECT_TRUE((co_await session->Ping()).has_value());
    // Every stream has been finished by both ends by now, so a count above zero would mean that
    // the session failed to let one go.
    EXPECT_EQ(session->NumStreams(), 0u);
    session->Close();
  });
}

TEST(YamuxInterop, GoServerGoAwayThenCloseEndsOurStreams) {
  PeerProcess peer(YAMUX_PEER, {"server", "0"});
  const auto port = Port(peer);
  RunTask([&](asio::io_context& io) -> Task<void> {
    auto session = co_await Dial(io, port, {});
    auto echo = co_await Command(*session, "echo");
    // After the go-away no stream can be opened any more, so the one that will carry the "close"
    // command must exist beforehand.
    auto closer = (co_await session->OpenStream()).value();  // opened now, used later
    EXPECT_EQ(co_await Answer(*session, "goaway"), "ok");
    auto refused = co_await session->OpenStream();
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "remote end is not accepting connections");
    // Streams opened before the go-away still work.
    EXPECT_TRUE((co_await common::WriteAll(*echo, asio::buffer("abc", 3))).has_value());
    char buf[3];
    EXPECT_TRUE((co_await common::ReadFull(*echo, asio::buffer(buf))).has_value());

    std::optional<common::Error> read_err;
    // The read runs as a task of its own so that it is already pending when the session ends; the
    // test is about how such a waiting read completes.
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto r = co_await common::ReadSome(*echo, asio::buffer(buf));
          if (!r) read_err = r.error();
        },
        asio::detached);
    EXPECT_TRUE((co_await common::WriteAll(*closer, asio::buffer("close\n", 6))).has_value());
    EXPECT_TRUE(co_await WaitFor(session->CloseSignal(), 10s));
    // The close signal may wake this coroutine before the pending read has completed. The short
    // timer gives the reader a turn to store its error.
    asio::steady_timer t(io, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    CO_ASSERT_TRUE(read_err.has_value());
    EXPECT_EQ(read_err->text(), "session shutdown");
  });
  // Wait blocks the thread, so it comes after the io_context work is finished.
  EXPECT_EQ(peer.Wait(60s), 0);
}

TEST(YamuxInterop, StoppedGoServerIsDetectedByKeepAlive) {
  PeerProcess peer(YAMUX_PEER, {"server", "0"});
  const auto port = Port(peer);
  RunTask([&](asio::io_context& io) -> Task<void> {
    Config cfg;
    // The short interval and time-out keep the detection well inside the 10 s wait below.
    cfg.keepalive_interval = 50ms;
    cfg.connection_write_timeout = 300ms;
    auto session = co_await Dial(io, port, cfg);
    EXPECT_EQ(co_await Answer(*session, "ping"), "ok");
    asio::steady_timer t(io, 200ms);  // several keep-alive rounds answered
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(session->IsClosed());
    // SIGSTOP freezes the process while its kernel keeps the TCP connection open. No reset or end
    // of stream arrives, so only the unanswered ping can reveal the loss.
    peer.Signal(SIGSTOP);
    EXPECT_TRUE(co_await WaitFor(session->CloseSignal(), 10s));
    EXPECT_EQ(session->Err()->text(), "keepalive timeout");
    // A stopped process cannot exit by itself, so it is resumed before the test lets go of it.
    peer.Signal(SIGCONT);
  });
}

TEST(YamuxInterop, GoClientWithOurServer) {
  asio::io_context io;
  // The acceptor listens as soon as it is constructed, so the client's connection is queued even
  // if it comes before async_accept has started.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  SessionPtr server;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        acc.close();
        server = Session::Server(common::TcpStream::Create(std::move(sock))).value();
        co_await testing::EchoServer(server);  // until the client closes the session
      },
      asio::detached);
  // The server needs a thread of its own because Wait below blocks this one while the client is
  // talking to it.
  std::thread net([&] { io.run(); });
  PeerProcess peer(YAMUX_PEER, {"client", addr, "32", std::to_string(1024 * 1024 + 3)});
  EXPECT_EQ(peer.Wait(60s), 0);
  net.join();  // the session ends with the client's, so the network thread runs out of work
  // `server` is written on the network thread, so it may be read here only after the join.
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->IsClosed());
}

}  // namespace
}  // namespace trllib::yamux

// TLS and WebSocket layers against a Beast relay stub with a generated test CA.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/testing/relay_stub.h"
#include "tunnel-lib/net/testing/test_pki.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"

namespace trllib::net {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using testing::RelayStub;
using testing::TestPki;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::kTuple;

// GoogleTest builds a new fixture for each test, so every test has its own authorities and its own
// certificate folder.
class TlsWebSocket : public ::testing::Test {
 protected:
  // The trust setting lives in the process environment, so it must be in place before a test calls
  // NewSystemTLSConfig.
  void SetUp() override { TestPki::TrustOnly(pki_.caCert()); }

  // The connector's layering: TLS at 100, WebSocket at 110 with the TLS server name as host.
  static Task<Result<StreamPtr>> DialWss(const std::string& addr, const std::string& serverName) {
    auto tls = NewSystemTLSConfig(serverName);
    if (!tls) co_return tls.error();
    std::vector<DialOption> opts = {WithTLSConfigAndPriority(*tls, 100),
                                    WithAfterHook({110, DialHookWebsocket(serverName)})};
    co_return co_await DialContext(common::Context::Background(), addr, opts);
  }

  // Writes `message` and reads an answer as long as `replySize` (default: the message's).
  static Task<std::string> Exchange(common::Stream& s, std::string message,
                                    std::size_t replySize = 0) {
    // A failure comes back as text in place of the answer, so the caller's comparison fails and
    // prints it. The write ends before the read starts; traffic in both directions at once is
    // tested separately below.
    if (auto w = co_await common::WriteAll(s, asio::buffer(message)); !w) co_return "write failed";
    // ReadFull waits for exactly this many bytes, so an answer of another length needs
    // `replySize`: "ping" has 4 bytes, its answer "pinged" 6.
    std::string got(replySize ? replySize : message.size(), '\0');
    if (auto r = co_await common::ReadFull(s, asio::buffer(got)); !r) co_return r.error().text();
    co_return got;
  }

  // A server context holding `cert`.
  static std::shared_ptr<asio::ssl::context> ServerContext(const testing::KeyPair& cert) {
    // No verify mode is set, so the server does not ask the client for a certificate. The two
    // loading calls below throw if a file cannot be read.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert.cert);
    ctx->use_private_key_file(cert.key, asio::ssl::context::pem);
    return ctx;
  }

  TestPki pki_;
};

TEST_F(TlsWebSocket, ClientHelloCarriesSniAndTheUpgradeRequestIsTheRelays) {
  auto cert = pki_.Issue("relay", {"relay.test"});
  RunTask([&](asio::io_context& io) -> Task<void> {
    // The options are, in order, the server's key pair, WebSocket inside TLS, and no CA for client
    // certificates.
    auto relay = RelayStub::Start(io.get_executor(), {cert, true, ""});
    auto conn = co_await DialWss(relay->addr(), "relay.test");
    // GoogleTest's own ASSERT macros leave with a plain return, which a coroutine may not contain,
    // hence the CO_ forms in these tests.
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await Exchange(**conn, "hello"), "hello");
    // Far more than one TLS record and one WebSocket write buffer, in one write.
    std::string big(1 << 20, '\0');
    // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one per 4 KiB block: byte
    // 0 is 0, byte 4096 is 1. The 256 blocks of this 1 MiB therefore all start differently, and a
    // swapped or repeated block shows.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    EXPECT_TRUE(co_await Exchange(**conn, big) == big);

    CO_ASSERT_TRUE(relay->connections().size() == 1u);
    const auto& seen = *relay->connections()[0];
    // A TLS record header takes 5 bytes (type, version, length), so index 5 is the first byte of
    // the handshake message; six bytes must be there before both are indexed.
    CO_ASSERT_TRUE(seen.firstBytes.size() >= 6u);
    EXPECT_EQ(seen.firstBytes[0], '\x16');  // a handshake record, no 0x17 before it
    EXPECT_EQ(seen.firstBytes[5], '\x01');  // ClientHello
    EXPECT_EQ(seen.sni, "relay.test");
    EXPECT_EQ(seen.target, "/~!trl");
    EXPECT_EQ(seen.host, "relay.test");
    // The origin keeps the http scheme although the request travels inside TLS.
    EXPECT_EQ(seen.origin, "http://relay.test");
    EXPECT_EQ(seen.version, "13");
    EXPECT_EQ(seen.userAgent, "");
    (*conn)->Close();
    relay->Stop();
  });
}

TEST_F(TlsWebSocket, PingIsAnsweredAndCloseReadsAsEndOfStream) {
  auto cert = pki_.Issue("relay", {"relay.test"});
  RunTask([&](asio::io_context& io) -> Task<void> {
    auto relay = RelayStub::Start(io.get_executor(), {cert, true, ""});
    auto conn = co_await DialWss(relay->addr(), "relay.test");
    CO_ASSERT_TRUE(conn);
    // The order matters: the relay can answer "pong:yes" only after its own ping, triggered here,
    // has been answered by the client.
    EXPECT_EQ(co_await Exchange(**conn, "ping", 6), "pinged");
    EXPECT_EQ(co_await Exchange(**conn, "pong?", 8), "pong:yes");
    // asio::buffer over the literal itself would include the terminating zero and send 6 bytes,
    // which is not the 5-byte command.
    std::string close = "close";
    CO_ASSERT_TRUE(co_await common::WriteAll(**conn, asio::buffer(close)));
    char byte;
    auto r = co_await common::ReadSome(**conn, asio::buffer(&byte, 1));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(common::IsEOF(r.error())) << r.error().text();
    (*conn)->Close();
    relay->Stop();
  });
}

// A read that waits on a silent relay ends by deadline, and a losing side of `||` is cancelled
// through both layers instead of keeping the race open.
TEST_F(TlsWebSocket, DeadlinesAndCancellationReachTheSocket) {
  auto cert = pki_.Issue("relay", {"relay.test"});
  RunTask([&](asio::io_context& io) -> Task<void> {
    auto relay = RelayStub::Start(io.get_executor(), {cert, true, ""});
    for (bool byDeadline : {true, false}) {
      auto conn = co_await DialWss(relay->addr(), "relay.test");
      CO_ASSERT_TRUE(conn);
      // Once this echo is back the relay has nothing more to send, so the next read has to wait.
      EXPECT_EQ(co_await Exchange(**conn, "warm"), "warm");
      char buf[16];
      if (byDeadline) {
        (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
        auto r = co_await common::ReadSome(**conn, asio::buffer(buf));
        CO_ASSERT_FALSE(r);
        EXPECT_TRUE(common::IsTimeout(r.error())) << r.error().text();
      } else {
        asio::steady_timer timer(io, 50ms);
        // `||` cancels the loser and then waits for it to finish, so a cancellation that got lost
        // in one of the layers would hang here. With kTuple errors arrive as values, so a read
        // that failed early would win as index 0 and fail the check below.
        auto first = co_await ((*conn)->async_read_some(asio::buffer(buf), kTuple) ||
                               timer.async_wait(kTuple));
        EXPECT_EQ(first.index(), 1u);
      }
      (*conn)->Close();
    }
    relay->Stop();
  });
}

TEST_F(TlsWebSocket, CertificatesAreCheckedAgainstNameAndTrustStore) {
  struct Case {
    std::string id;
    std::vector<std::string> names;
    bool otherCa;
    std::string serverName;
    std::string error;  // empty: accepted
    // Compared only for accepted connections; the refused rows leave it empty even where a name is
    // sent.
    std::string sni;
  };
  const std::vector<Case> cases = {
      {"other-name",
       {"other.test"},
       false,
       "relay.test",
       "tls: failed to verify certificate: hostname mismatch",
       ""},
      {"untrusted",
       {"relay.test"},
       true,
       "relay.test",
       "tls: failed to verify certificate: unable to get local issuer certificate",
       ""},
      {"ip", {"relay.test", "127.0.0.1"}, false, "127.0.0.1", "", ""},
      {"ip-missing",
       {"relay.test"},
       false,
       "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch",
       ""},
  };
  for (const Case& c : cases) {
    // The id becomes the file name, so each row needs its own or it would overwrite an earlier
    // certificate.
    auto cert = pki_.Issue(c.id, c.names, c.otherCa);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto relay = RelayStub::Start(io.get_executor(), {cert, true, ""});
      auto conn = co_await DialWss(relay->addr(), c.serverName);
      if (c.error.empty()) {
        CO_ASSERT_TRUE(conn);
        EXPECT_EQ(co_await Exchange(**conn, "x"), "x");
        CO_ASSERT_TRUE(relay->connections().size() == 1u);
        EXPECT_EQ(relay->connections()[0]->sni, c.sni) << c.id;  // no SNI for an address
        (*conn)->Close();
      } else {
        CO_ASSERT_FALSE(conn);
        // The text joins TlsStream's prefix with OpenSSL's wording of the verify result, so a
        // change in either shows up here.
        EXPECT_EQ(conn.error().text(), c.error) << c.id;
      }
      relay->Stop();
    });
  }
}

TEST_F(TlsWebSocket, GatheredWritesOfSmallBuffersArriveWholeAndInOrder) {
  auto cert = pki_.Issue("relay", {"relay.test"});
  RunTask([&](asio::io_context& io) -> Task<void> {
    // With WebSocket off the relay echoes raw bytes, so no framing layer regroups the pieces
    // before TLS gets them.
    auto relay = RelayStub::Start(io.get_executor(), {cert, false, ""});
    auto tls = NewSystemTLSConfig("relay.test");
    CO_ASSERT_TRUE(tls);
    std::vector<DialOption> opts = {WithTLSConfig(*tls)};
    auto conn = co_await DialContext(common::Context::Background(), relay->addr(), opts);
    CO_ASSERT_TRUE(conn);
    // The pieces add up to 40104 bytes. Given the whole sequence, TlsStream::Write stages 4 + 100
    // bytes, tops them up with 16280 of the payload to a full 16384-byte record, and encrypts the
    // remaining 23720 in place.
    std::string header = "HDR:", middle(100, 'm'), payload(40000, 'p');
    // A distinct last byte shows that the end of the payload arrived where it belongs.
    payload[39999] = 'z';
    std::array<asio::const_buffer, 3> parts = {asio::buffer(header), asio::buffer(middle),
                                               asio::buffer(payload)};
    CO_ASSERT_TRUE(co_await common::WriteAll(**conn, common::ConstBuffers(parts)));
    std::string got(header.size() + middle.size() + payload.size(), '\0');
    CO_ASSERT_TRUE(co_await common::ReadFull(**conn, asio::buffer(got)));
    EXPECT_TRUE(got == header + middle + payload);
    (*conn)->Close();
    relay->Stop();
  });
}

// The server-side layers (for the development relay) pair with the client's.
Task<void> ServeOneEcho(asio::ip::tcp::acceptor& acceptor,
                        std::shared_ptr<asio::ssl::context> ctx) {
  // The acceptor is held by reference in a spawned coroutine, so the caller must keep it alive
  // until the accept completes.
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  auto tls = TlsStream::Server(common::TcpStream::Create(std::move(socket)), ctx);
  // No explicit Handshake() is needed: the first read or write on the TLS stream starts it.
  auto ws = co_await WebSocketStream::Accept(tls);
  if (!ws) co_return;
  char buf[64];
  // Only one read is echoed, so the client's message must be short; anything beyond 64 bytes would
  // not come back.
  auto n = co_await common::ReadSome(**ws, asio::buffer(buf));
  if (n) co_await common::WriteAll(**ws, asio::buffer(buf, *n));
  (*ws)->Close();
}

TEST_F(TlsWebSocket, ServerRoleLayersPairWithTheClient) {
  auto cert = pki_.Issue("relay", {"relay.test"});
  RunTask([&](asio::io_context& io) -> Task<void> {
    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor already listens on a port picked by the system (port 0), so the client can
    // connect even before the spawned coroutine reaches its accept.
    common::Spawn(io.get_executor(), ServeOneEcho(acceptor, ServerContext(cert)));
    auto conn = co_await DialWss("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                 "relay.test");
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await Exchange(**conn, "both roles"), "both roles");
    (*conn)->Close();
  });
}

// Echoes over the server role until the client's close_notify, then answers with its own (or,
// with `hangUp`, ends the connection without one).
Task<void> ServeTlsEcho(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> ctx,
                        bool hangUp) {
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  auto tls = TlsStream::Server(common::TcpStream::Create(std::move(socket)), ctx);
  // Larger than four full records, so a single read can return the plaintext of several.
  std::vector<char> buf(70000);
  for (;;) {
    // The client's close_notify arrives here as a failed read, just as a real error does; both end
    // the loop.
    auto n = co_await common::ReadSome(*tls, asio::buffer(buf));
    if (!n) break;
    if (!co_await common::WriteAll(*tls, asio::buffer(buf.data(), *n))) break;
  }
  // Skipping Shutdown ends the connection without close_notify, which the client's Fill reports as
  // stream_truncated instead of end of file.
  if (!hangUp) co_await tls->Shutdown();
  tls->Close();
}

// Both directions at once, with writes of every size (a byte, gathered pieces, many records)
// and reads smaller than a record; then the end of the stream: close_notify reads as the end,
// a connection cut without it as an error.
TEST_F(TlsWebSocket, FullDuplexTransfersAndTheEndOfStream) {
  auto cert = pki_.Issue("relay", {"relay.test"});
  for (bool hangUp : {false, true}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      asio::ip::tcp::acceptor acceptor(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      common::Spawn(io.get_executor(), ServeTlsEcho(acceptor, ServerContext(cert), hangUp));
      asio::ip::tcp::socket socket(io);
      co_await socket.async_connect(acceptor.local_endpoint(), kTuple);
      auto config = NewSystemTLSConfig("relay.test");
      CO_ASSERT_TRUE(config);
      // The stream is built straight on a connected socket, without DialContext; its first read or
      // write will run the handshake.
      auto tls = TlsStream::Client(common::TcpStream::Create(std::move(socket)), *config);

      std::string sent(6 << 20, '\0');
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13 + i / 777);
      auto writer = [&]() -> Task<bool> {
        std::size_t at = 0;
        // With the 2-byte header before it, a 16384-byte piece fills one record with 16382 of its
        // bytes and leaves 2 for another. The 1 MiB piece exceeds kWriteBatch (256 KiB), so
        // WriteAll has to call the stream repeatedly.
        for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{16384},
                                 std::size_t{16385}, std::size_t{1} << 20}) {
          // A small header before each piece, as a frame header would go.
          std::array<asio::const_buffer, 2> parts = {asio::buffer(sent.data() + at, 2),
                                                     asio::buffer(sent.data() + at + 2, size)};
          if (!co_await common::WriteAll(*tls, common::ConstBuffers(parts))) co_return false;
          at += 2 + size;
        }
        // The pieces above used 1081359 bytes; the remaining 5210097 go out as one buffer.
        co_return bool(co_await common::WriteAll(*tls, asio::buffer(sent.data() + at,
                                                                    sent.size() - at)));
      };
      auto reader = [&]() -> Task<std::string> {
        std::string got;
        char buf[1000];
        // Counting bytes is what ends this loop: the server closes only after the client's
        // Shutdown, which comes later, so waiting for the end of the stream would never return.
        while (got.size() < sent.size()) {
          auto n = co_await common::ReadSome(*tls, asio::buffer(buf));
          if (!n) break;
          got.append(buf, *n);
        }
        co_return got;
      };
      // Both sides must run together. The server echoes before it reads on, so with nobody reading
      // here the socket buffers would fill, the server would stop reading, and the writer would
      // stall. Whichever side comes first starts the handshake and the other waits for it.
      auto [wrote, got] = co_await (writer() && reader());
      EXPECT_TRUE(wrote);
      EXPECT_TRUE(got == sent) << got.size();

      // This ends only the client's sending direction; the stream can still read the server's
      // reply.
      co_await tls->Shutdown();
      char byte;
      auto end = co_await common::ReadSome(*tls, asio::buffer(&byte, 1));
      CO_ASSERT_FALSE(end);
      // The two runs expect opposite results: end of file when the server sent close_notify,
      // another error when it hung up.
      EXPECT_EQ(common::IsEOF(end.error()), !hangUp) << end.error().text();
      tls->Close();
    });
  }
}

}  // namespace
}  // namespace trllib::net

// Our QUIC against an independent one, quic-go (the peer in QUIC_PEER): our client with its
// echo server (many streams at once, its stream limit, its idle timeout with and without our
// keep-alive, refusals of the ALPN, the server name and the trust store), and its client with
// our server role.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <sstream>
#include <thread>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/testing/peer_process.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace trllib::net::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::kTuple;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using trllib::net::testing::KeyPair;
using trllib::net::testing::PeerProcess;
using trllib::net::testing::TestPki;

constexpr std::size_t kMiB = 1 << 20;

// The bytes the Go peer puts on stream `index`: different on every stream, so that bytes
// crossing streams show.
std::vector<std::uint8_t> Pattern(std::size_t n, std::size_t index) {
  std::vector<std::uint8_t> b(n);
  // 251 is prime, so i * 7 takes 251 different values before it repeats, and the i >> 11 term
  // moves the sequence on by 13 at each 2048-byte boundary, which makes most misplaced blocks
  // show. Byte 0 is 0 on stream 0 and 31 on stream 1; byte 2048 of stream 0 is (14336 + 13) % 251
  // = 42.
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13 + index * 31) % 251);
  return b;
}

// `pem` is the path of a file, not its contents. The shared pointer frees the store through
// X509_STORE_free. A file that does not load is recorded as a failure, but the store is still
// returned without it, so a handshake error may follow from the same cause.
std::shared_ptr<x509_store_st> StoreOf(const std::string& pem) {
  std::shared_ptr<x509_store_st> store(X509_STORE_new(), X509_STORE_free);
  EXPECT_EQ(X509_STORE_load_file(store.get(), pem.c_str()), 1) << pem;
  return store;
}

std::vector<std::string> With(std::vector<std::string> args, std::string last) {
  args.push_back(std::move(last));
  return args;
}

// quic-go's echo server (listen-echo) with `args`; where it listens and the certificate it
// serves.
struct GoServer {
  explicit GoServer(const std::vector<std::string>& args)
      : process(QUIC_PEER, With(args, "listen-echo")) {
    // The peer's first line is two words, the address and then the certificate's path. An empty or
    // one-word line leaves cert empty, which is what the check looks at. It is an EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    std::istringstream line(process.ReadLine());
    line >> addr >> cert;
    EXPECT_FALSE(cert.empty()) << "quic_peer did not start";
  }
  PeerProcess process;
  std::string addr;
  std::string cert;
};

// One stream: writes the pattern of `index` while reading the echo, then closes. Empty, or
// what went wrong.
Task<std::string> EchoOne(ConnectionPtr conn, std::size_t index, std::size_t bytes) {
  auto stream = co_await conn->OpenStream();
  if (!stream) co_return "open: " + stream.error().text();
  const auto data = Pattern(bytes, index);
  std::vector<std::uint8_t> back(bytes);
  // Writing and reading have to run together. The server echoes as it reads, so if we sent
  // everything first, the unread echo would use up our receive window, the server would stop
  // reading, and our write would stall as well. Errors come back as values, so both results are
  // there to check afterwards.
  auto [w, r] = co_await (common::WriteAll(**stream, asio::buffer(data)) &&
                          common::ReadFull(**stream, asio::buffer(back)));
  (*stream)->Close();
  const std::string at = "stream " + std::to_string(index) + ": ";
  if (!w) co_return at + "write: " + w.error().text();
  if (!r) co_return at + "read: " + r.error().text();
  if (back != data) co_return at + "the echo differs";
  co_return "";
}

// Shared by the tasks of one EchoOnStreams call: left counts the streams still running, failure
// keeps the first error, and done is closed by the last task. The fields have no lock, so the
// tasks must not run in parallel; they are spawned on the caller's own executor.
struct EchoTally {
  std::size_t left;
  std::string failure;
  common::Signal done;
};

Task<void> EchoCounted(ConnectionPtr conn, std::size_t index, std::size_t bytes,
                       std::shared_ptr<EchoTally> tally) {
  auto failure = co_await EchoOne(conn, index, bytes);
  if (!failure.empty() && tally->failure.empty()) tally->failure = failure;
  // A failed stream counts down too, otherwise the waiter in EchoOnStreams would never wake.
  if (--tally->left == 0) tally->done.Close();
}

// Echoes on `streams` streams opened at once; empty, or the first failure.
Task<std::string> EchoOnStreams(ConnectionPtr conn, std::size_t streams, std::size_t bytes) {
  auto tally = std::make_shared<EchoTally>();
  // The full count must be set before a task can finish: counting up while spawning could reach
  // zero early and close done with streams still open. `streams` must be at least 1, since with 0
  // no task would close it.
  tally->left = streams;
  const auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < streams; ++i) common::Spawn(ex, EchoCounted(conn, i, bytes, tally));
  co_await tally->done.AsyncWait(kTuple);
  co_return tally->failure;
}

class QuicInterop : public ::testing::Test {
 protected:
  ClientTls TrustingOurCa(std::string server_name = "localhost") {
    ClientTls tls;
    tls.server_name = std::move(server_name);
    tls.trust = StoreOf(pki_.caCert());
    return tls;
  }
  // The certificate options go in front, so what the caller passed stays behind them in its own
  // order.
  std::vector<std::string> ServeAs(const KeyPair& cert, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-cert", cert.cert, "-key", cert.key});
    return args;
  }

  TestPki pki_;
};

struct EchoCase {
  const char* name;
  std::vector<std::string> server_args;
  std::size_t streams;
  std::size_t bytes;
  // Trust the peer's own self-signed certificate through SSL_CERT_FILE (the system store)
  // instead of a test CA's leaf through a store of our own.
  bool self_signed = false;
};

// Named in the test list by the case's name, not its bytes.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class OurClientEchoes : public QuicInterop, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(OurClientEchoes, WithGoServer) {
  const EchoCase& c = GetParam();
  const auto cert = pki_.Issue("server", {"localhost"});
  auto args = c.server_args;
  if (!c.self_signed) args = ServeAs(cert, args);
  args.insert(args.begin(), {"-certout", pki_.dir() + "/self-signed.pem"});
  GoServer server(args);
  ClientTls tls = TrustingOurCa();
  if (c.self_signed) {
    // The certificate's path is known only from the line the running server printed, and the trust
    // has to be in place before Dial. The null store below then selects the system store in place
    // of the test CA that TrustingOurCa had set.
    TestPki::TrustOnly(server.cert);
    tls.trust = nullptr;
  }
  RunTask([&](asio::io_context&) -> Task<void> {
    auto conn = co_await Dial(server.addr, tls);
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await EchoOnStreams(*conn, c.streams, c.bytes), "");
    // Finishing and closing the streams must not end the connection that carried them.
    EXPECT_FALSE((*conn)->IsClosed());
    (*conn)->Close();
  });
}

// An echo of 8 MiB is 16 times our initial 512 KiB stream window, so the first case completes only
// if we keep granting credit while reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, OurClientEchoes,
    ::testing::Values(
        EchoCase{"sixteen_streams_of_8MiB", {}, 16, 8 * kMiB},
        // quic-go grants 4 at a time: OpenStream waits for its MAX_STREAMS.
        EchoCase{"more_streams_than_the_server_allows", {"-maxstreams", "4"}, 16, 256 * 1024},
        EchoCase{"self_signed_through_SSL_CERT_FILE", {}, 2, 64 * 1024, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A keepalive of 0 ms means none is sent. At 300 ms, three fit into the server's idle timeout of 1
// s, so one late answer does not end the connection.
struct IdleCase {
  const char* name;
  std::chrono::milliseconds keepalive;
  bool survives;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class OurClientIdle : public QuicInterop, public ::testing::WithParamInterface<IdleCase> {};

// quic-go announces a 1 s idle timeout (the connection takes the smaller of both sides') and
// sends no keep-alive of its own.
TEST_P(OurClientIdle, KeepAliveAgainstTheServersIdleTimeout) {
  const IdleCase& c = GetParam();
  GoServer server(ServeAs(pki_.Issue("server", {"localhost"}), {"-idle", "1s"}));
  RunTask([&](asio::io_context& io) -> Task<void> {
    Config cfg;
    cfg.keepalive_period = c.keepalive;
    auto conn = co_await Dial(server.addr, TrustingOurCa(), cfg);
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await EchoOne(*conn, 0, 1000), "");
    // Long enough for three idle timeouts; an idle close ends the wait at once.
    asio::steady_timer limit(io, c.survives ? 3s : 20s);
    // The index tells which wait ended first: 0 is the close signal, 1 the timer. With keep-alive
    // the timer has to win after 3 s; without it the close has to come before the 20 s limit,
    // which is there only to keep a failing test from hanging.
    auto first = co_await ((*conn)->CloseSignal().AsyncWait(kTuple) || limit.async_wait(kTuple));
    if (c.survives) {
      EXPECT_EQ(first.index(), 1u) << (*conn)->Failure().value_or(common::Error()).text();
      // Being open is not enough: a new stream must still carry data after the quiet time.
      EXPECT_EQ(co_await EchoOne(*conn, 1, 1000), "");
    } else {
      CO_ASSERT_TRUE(first.index() == 0u);
      EXPECT_TRUE((*conn)->IsClosed());
      EXPECT_EQ((*conn)->Failure().value_or(common::Error()).text(),
                "timeout: no recent network activity");
      // Opening a stream on an ended connection must return the reason it ended, and not wait for
      // a stream that can never come.
      auto stream = co_await (*conn)->OpenStream();
      CO_ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().text(), "timeout: no recent network activity");
    }
    (*conn)->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, OurClientIdle,
                         ::testing::Values(IdleCase{"keepalive_keeps_it", 300ms, true},
                                           IdleCase{"without_keepalive_it_ends", 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A row spoils one of the three things the handshake checks (ALPN, name or CA) and leaves the
// other two right, so the error can only come from that one. `error` is compared with the whole
// text, not a part of it.
struct RefusalCase {
  const char* name;
  bool by_other_ca;
  const char* alpn;
  const char* server_name;
  const char* error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OurClientIsRefused : public QuicInterop, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OurClientIsRefused, WithTheHandshakeError) {
  const RefusalCase& c = GetParam();
  GoServer server(ServeAs(pki_.Issue("server", {"localhost"}, c.by_other_ca)));
  RunTask([&](asio::io_context&) -> Task<void> {
    Config cfg;
    cfg.alpn = c.alpn;
    auto conn = co_await Dial(server.addr, TrustingOurCa(c.server_name), cfg);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.error);
  });
}

// QUIC carries a TLS alert as 0x100 plus the alert's number: 120 is 0x78, which gives 0x178, and
// "(remote)" says that the server sent it. The other two errors come from our own check of the
// certificate and so carry no code.
INSTANTIATE_TEST_SUITE_P(
    Cases, OurClientIsRefused,
    ::testing::Values(
        // The server's no_application_protocol alert (120).
        RefusalCase{"wrong_alpn", false, "xyz", "localhost",
                    "CRYPTO_ERROR 0x178 (remote): tls: no application protocol"},
        RefusalCase{"wrong_server_name", false, "trl", "wrong.test",
                    "tls: failed to verify certificate: hostname mismatch"},
        RefusalCase{"untrusted_ca", true, "trl", "localhost",
                    "tls: failed to verify certificate: unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ends when AcceptStream fails, which is how the task notices the end of its connection. A stream
// gets a task of its own, so a slow one does not hold up the next.
Task<void> EchoStreams(ConnectionPtr conn) {
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    common::Spawn(conn->get_executor(), common::testing::EchoStream(*s));
  }
}

// Runs until the server is closed, when Accept returns an error.
Task<void> EchoServer(ServerPtr server) {
  for (;;) {
    auto conn = co_await server->Accept();
    if (!conn) co_return;
    common::Spawn((*conn)->get_executor(), EchoStreams(*conn));
  }
}

struct GoClientCase {
  const char* name;
  std::vector<std::string> client_args;
  std::uint64_t max_incoming_streams;
  // The client trusts the other CA instead of ours.
  bool trusts_other_ca;
  // "OK" or what its FAIL line says.
  const char* outcome;
};

void PrintTo(const GoClientCase& c, std::ostream* os) { *os << c.name; }

class GoClient : public QuicInterop, public ::testing::WithParamInterface<GoClientCase> {};

TEST_P(GoClient, WithOurServer) {
  const GoClientCase& c = GetParam();
  const auto cert = pki_.Issue("server", {"localhost"});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Config cfg;
  cfg.max_incoming_streams = c.max_incoming_streams;
  ServerTls tls;
  tls.cert_file = cert.cert;
  tls.key_file = cert.key;
  // Port 0 lets the system pick a free port; the client's address below is built from
  // LocalEndpoint.
  auto server = Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, tls, cfg);
  ASSERT_TRUE(server) << server.error().text();
  common::Spawn(io.get_executor(), EchoServer(*server));
  // The test thread is busy waiting for the peer, so the server needs a thread of its own. From
  // here to the join only EXPECT may be used: an ASSERT would return past a joinable std::thread,
  // whose destructor ends the program. The work guard keeps run() going while nothing is pending.
  std::thread net([&] { io.run(); });
  {
    auto args = c.client_args;
    args.insert(args.begin(), {"-ca", c.trusts_other_ca ? pki_.otherCaCert() : pki_.caCert()});
    args.push_back("dial-echo");
    args.push_back("127.0.0.1:" + std::to_string((*server)->LocalEndpoint().port()));
    PeerProcess peer(QUIC_PEER, args);
    const std::string line = peer.ReadLine();
    const bool ok = std::string_view(c.outcome) == "OK";
    EXPECT_EQ(peer.Wait(60s), ok ? 0 : 1) << line;
    if (ok) {
      // rfind with position 0 looks only at the start of the line, so this is a "starts with"
      // test.
      EXPECT_EQ(line.rfind("OK ", 0), 0u) << line;
    } else {
      EXPECT_EQ(line.rfind("FAIL ", 0), 0u) << line;
      EXPECT_NE(line.find(c.outcome), std::string::npos) << line;
    }
  }
  // Close touches state that the io thread uses, so it runs there. Dropping the work guard lets
  // run() return once the remaining handlers are done. The lambda refers to locals of this
  // function, which the join keeps alive long enough.
  asio::post(io, [&] {
    (*server)->Close();
    work.reset();
  });
  net.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoClient,
    ::testing::Values(
        GoClientCase{"sixteen_streams_of_1MiB",
                     {"-streams", "16", "-bytes", "1048576"},
                     100000,
                     false,
                     "OK"},
        // quic-go's OpenStreamSync waits for our MAX_STREAMS.
        GoClientCase{
            "more_streams_than_we_allow", {"-streams", "32", "-bytes", "65536"}, 4, false, "OK"},
        // Our no_application_protocol alert (120).
        GoClientCase{"wrong_alpn", {"-alpn", "xyz"}, 100000, false, "CRYPTO_ERROR (0x178)"},
        GoClientCase{"wrong_server_name",
                     {"-sni", "wrong.test"},
                     100000,
                     false,
                     "x509: certificate is valid for localhost, not wrong.test"},
        GoClientCase{
            "untrusted_ca", {}, 100000, true, "x509: certificate signed by unknown authority"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trllib::net::quic

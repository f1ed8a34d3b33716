/*
 * Checks origin parsing and the back-off steps directly, and the HTTPS lookup end to end against
 * TestEdge, a local server whose handler picks each answer. Test bodies are coroutines that
 * RunTask runs to their end, so they capture the test's locals by reference and the results are
 * checked after it returns. Trust in the edge's certificate and the proxy settings are
 * process-wide state held by scoped objects, so where these are declared decides which requests
 * they affect. One test also needs a tinyproxy program on the PATH.
 */
#include "internal/shim/route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/async/testing.h"
#include "internal/shim/log_testing.h"
#include "internal/shim/route_testing.h"
#include "internal/token/token.h"

// Handed to posix_spawnp so that the proxy inherits the test's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace shim {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using common::testing::RunTask;
using testing::StringWriter;
using testing::WithoutTimes;

constexpr char kID[] = "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71";

using testing::Answer;
using testing::Request;
using testing::Response;
using testing::TestCert;
using testing::TestEdge;
using testing::Trusted;
using testing::TrustedDir;

// A row with an empty error must parse to its host and port, the others must fail with exactly
// that text. The rows cover the three messages apart: wrong shape, port out of range, and host off
// loopback. The scheme may be in capitals while "LOCALHOST" is refused, so only the scheme is
// compared without regard to case.
TEST(SplitOrigin, Table) {
  struct Case {
    std::string origin, host;
    int port = 0;
    std::string error = {};
  } cases[] = {
      {"http://127.0.0.1:3000", "127.0.0.1", 3000},
      {"http://localhost:3000/", "localhost", 3000},
      {"http://[::1]:3000", "::1", 3000},
      {"HTTP://127.0.0.1:8080?x=1#f", "127.0.0.1", 8080},
      {"http://user:pw@127.0.0.1:1", "127.0.0.1", 1},
      {"http://127.0.0.1:65535", "127.0.0.1", 65535},
      {"https://127.0.0.1:3000", "", 0,
       "origin \"https://127.0.0.1:3000\" is not http://<host>:<port>"},
      {"http://127.0.0.1", "", 0, "origin \"http://127.0.0.1\" is not http://<host>:<port>"},
      {"http://127.0.0.1:", "", 0, "origin \"http://127.0.0.1:\" is not http://<host>:<port>"},
      {"http://[::1]", "", 0, "origin \"http://[::1]\" is not http://<host>:<port>"},
      {"http://127.0.0.1:3000/app", "", 0,
       "origin \"http://127.0.0.1:3000/app\" is not http://<host>:<port>"},
      {"http://127.0.0.1:30a0", "", 0,
       "origin \"http://127.0.0.1:30a0\" is not http://<host>:<port>"},
      {"127.0.0.1:3000", "", 0, "origin \"127.0.0.1:3000\" is not http://<host>:<port>"},
      {"", "", 0, "origin \"\" is not http://<host>:<port>"},
      {"http://127.0.0.1:0", "", 0, "origin \"http://127.0.0.1:0\" has no valid port"},
      {"http://127.0.0.1:70000", "", 0, "origin \"http://127.0.0.1:70000\" has no valid port"},
      {"http://127.0.0.1:99999999999999999999", "", 0,
       "origin \"http://127.0.0.1:99999999999999999999\" has no valid port"},
      {"http://192.168.1.5:3000", "", 0,
       "origin \"http://192.168.1.5:3000\" is not on this machine's loopback"},
      {"http://origin.internal:3000", "", 0,
       "origin \"http://origin.internal:3000\" is not on this machine's loopback"},
      {"http://LOCALHOST:3000", "", 0,
       "origin \"http://LOCALHOST:3000\" is not on this machine's loopback"},
  };
  for (const auto& c : cases) {
    auto got = splitOrigin(c.origin);
    if (c.error.empty()) {
      // Has to be an ASSERT, because the next lines read through the result, which holds no value
      // after a failure.
      ASSERT_TRUE(got.has_value()) << c.origin << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got.has_value()) << c.origin;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(NextPause, DoublesUpToTwentySeconds) {
  std::vector<long> got;
  std::chrono::milliseconds p = 1s;
  // Records the pause before stepping on, so the list starts with the first pause itself. The
  // eighth entry shows that the value stays at 20 once it gets there.
  for (int i = 0; i < 8; ++i, p = nextPause(p)) got.push_back(static_cast<long>(p.count() / 1000));
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 20, 20, 20}));
}

// Sends one request per row through a single client, so the table also shows that the connection
// survives every kind of answer. The two good rows show that an unknown member is ignored and that
// member names match in any case. The body "null" reads as an object without members and so ends
// as no route yet.
TEST(FetchRoute, StatusTable) {
  Trusted trusted;
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: the route below
    // Left null where the error carries no kind that waitForRoute would tell apart; then only the
    // text is compared.
    const common::ErrorKind* kind = nullptr;
  } cases[] = {
      {200, R"({"tunnelId":"x","hostname":"app.example","origin":"http://127.0.0.1:3000","n":1})",
       ""},
      {200, R"({"TunnelID":"x","HOSTNAME":"app.example","Origin":"http://127.0.0.1:3000"})", ""},
      {401, "", "Unauthorized: Invalid tunnel secret", &kErrRejected},
      {403, "", "Unauthorized: Invalid tunnel secret", &kErrRejected},
      {404, "", "Unauthorized: Tunnel not found", &kErrRejected},
      {410, "", "Unauthorized: Tunnel not found", &kErrRejected},
      {409, "", "the tunnel has no route yet", &kErrNoRoute},
      {200, R"({"hostname":"","origin":"http://127.0.0.1:3000"})", "the tunnel has no route yet",
       &kErrNoRoute},
      {200, "null", "the tunnel has no route yet", &kErrNoRoute},
      {200, R"({"hostname":"h","origin":"http://10.0.0.1:80"})",
       "origin \"http://10.0.0.1:80\" is not on this machine's loopback"},
      {200, R"({"hostname":5})",
       "unreadable route: cannot read number into string member \"hostname\""},
      {200, "not json", ""},  // checked by prefix below
      {500, "", "edge answered HTTP 500"},
      {302, "", "edge answered HTTP 302"},
  };
  std::size_t next = 0;
  // Answers from the row the loop below is on. That works because the loop moves on only after the
  // response to its one request is in.
  TestEdge edge([&](const Request&) { return Answer(cases[next].status, cases[next].body); });
  const std::string tok = token::Encode(kID, "s3cret", edge.addr());
  auto client = newHTTPClient("127.0.0.1");
  RunTask([&](asio::io_context&) -> common::Task<void> {
    auto ctx = common::Context::WithCancel(common::Context::Background());
    for (; next < std::size(cases); ++next) {
      const Case& c = cases[next];
      auto r = co_await fetchRoute(ctx, *client, edge.addr(), tok);
      // Must come before the check for an empty error: this row leaves its error empty too and
      // would otherwise be taken for a success. Only the prefix is compared, so the wording of the
      // JSON reader's message stays free.
      if (c.body == "not json") {
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with("unreadable route: ")) << r.error().text();
        continue;
      }
      if (c.error.empty()) {
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->TunnelID, "x");
        EXPECT_EQ(r->Hostname, "app.example");
        EXPECT_EQ(r->Origin, "http://127.0.0.1:3000");
        continue;
      }
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error) << c.status;
      if (c.kind != nullptr) {
        EXPECT_TRUE(r.error().Is(*c.kind)) << c.error;
      }
    }
    // A refusal is recognisable with its reason, also when wrapped.
    EXPECT_EQ(RejectedReason(common::Wrap("x", errRejected("Tunnel not found"))),
              "Tunnel not found");
  });
  const auto reqs = edge.requests();
  // Exactly one request per row: fetchRoute does not retry by itself, and a bad origin is noticed
  // only after the edge has answered.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method(), http::verb::get);
  EXPECT_EQ(reqs[0].target(), "/zorvel-farhop/v1/connector");
  EXPECT_EQ(reqs[0][http::field::authorization], "Bearer " + tok);
  EXPECT_EQ(reqs[0][http::field::accept], "application/json");
  EXPECT_EQ(edge.connections(), 1);  // one connection for every request
}

// Without SSL_CERT_FILE the client trusts what the system store's hashed directory holds.
TEST(FetchRoute, TrustsTheSystemStoresHashedDirectory) {
  // Any HTTP answer would prove that the TLS handshake passed; 409 is handy because it needs no
  // body and maps to a kind of its own, which a certificate failure does not have.
  TestEdge edge([](const Request&) -> std::optional<Response> { return Answer(409); });
  TrustedDir trusted;
  RunTask([&](asio::io_context&) -> common::Task<void> {
    auto client = newHTTPClient("127.0.0.1");
    auto r = co_await fetchRoute(common::Context::Background(), *client, edge.addr(), "t");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kErrNoRoute)) << r.error().text();
  });
}

TEST(FetchRoute, BodyIsCutAtTheCap) {
  Trusted trusted;
  const std::string head = R"({"hostname":"h","origin":"http://127.0.0.1:1","pad":")";
  // The padding alone is as long as the cap, so the cut falls inside the "pad" string and leaves
  // JSON without its closing quote and brace.
  const std::string big = head + std::string(kMaxRouteBody, 'x') + "\"}";
  // Exactly at the cap is read whole.
  const std::string fits = head + std::string(kMaxRouteBody - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxRouteBody);
  std::vector<std::string> bodies = {big, fits};
  std::size_t next = 0;
  TestEdge edge([&](const Request&) { return Answer(200, bodies[next]); });
  auto client = newHTTPClient("127.0.0.1");
  RunTask([&](asio::io_context&) -> common::Task<void> {
    auto ctx = common::Context::Background();
    auto r = co_await fetchRoute(ctx, *client, edge.addr(), "t");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("unreadable route: ")) << r.error().text();
    // The second answer goes to the same client, which shows that a transfer stopped at the cap
    // does not spoil the next one.
    ++next;
    r = co_await fetchRoute(ctx, *client, edge.addr(), "t");
    // A body of exactly the cap must not count as cut; this fails if OnBody stops at "equal"
    // instead of "more than".
    EXPECT_TRUE(r.has_value());
  });
}

TEST(FetchRoute, TransportErrors) {
  TestEdge edge([](const Request& req) -> std::optional<Response> {
    // fetchRoute passes the token on unread, so the tests use it to steer the edge: "hang" gets no
    // answer, any other token a 409.
    if (req[http::field::authorization] == "Bearer hang") return std::nullopt;
    return Answer(409);
  });
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    auto bg = common::Context::Background();
    {
      // Not trusted: the certificate check fails.
      auto client = newHTTPClient("127.0.0.1");
      auto r = co_await fetchRoute(bg, *client, edge.addr(), "t");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with("Get \"https://" + edge.addr() +
                                               "/zorvel-farhop/v1/connector\": "))
          << r.error().text();
      EXPECT_FALSE(r.error().Is(kErrNoRoute));
    }
    // Declared only here because the block above needs the certificate to be unknown; it covers
    // all the blocks that follow.
    Trusted trusted;
    {
      // Built directly and not with newHTTPClient, whose limit of 15 s would make the test wait
      // that long for its timeout.
      HTTPClient client(300ms);
      auto r = co_await fetchRoute(bg, client, edge.addr(), "hang");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(common::IsTimeout(r.error())) << r.error().text();
    }
    {
      auto client = newHTTPClient("127.0.0.1");
      // The context ends after 100 ms while the edge stays silent, so the callback has to wake a
      // transfer that sees no traffic.
      auto ctx = common::Context::WithTimeout(bg, io.get_executor(), 100ms);
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await fetchRoute(ctx, *client, edge.addr(), "hang");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(common::IsTimeout(r.error()) || common::IsCanceled(r.error()))
          << r.error().text();
      // The text after the prefix is the context's own error; a timeout by libcurl would read
      // differently.
      EXPECT_EQ(r.error().text(), "Get \"https://" + edge.addr() +
                                      "/zorvel-farhop/v1/connector\": context deadline exceeded");
      // Aborted by the context, long before the client's own limit.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      // The same client must work again after an abort, which needs the flag cleared and the easy
      // handle taken out of the multi handle. The 409 proves that the request got through.
      auto again = co_await fetchRoute(common::Context::Background(), *client, edge.addr(), "t");
      EXPECT_TRUE(!again.has_value() && again.error().Is(kErrNoRoute));
    }
    {
      auto client = newHTTPClient("127.0.0.1");
      // The space makes fetchRoute refuse the URL before Get is called, which the "parse " prefix
      // shows; an error from the transfer would begin with "Get ".
      auto r = co_await fetchRoute(bg, *client, "127.0.0.1:1 x", "t");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with("parse ")) << r.error().text();
    }
  });
}

// A port that was free a moment ago (for programs that cannot be told to bind port 0).
unsigned short FreePort() {
  // Binding to port 0 lets the system choose. The acceptor closes on return, so nothing listens
  // there afterwards, which also makes the port usable as the address of a dead proxy.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Debian's tinyproxy on loopback, logging to a file.
class Tinyproxy {
 public:
  // Returns only once the proxy accepts connections, or records a test failure if it does not. The
  // port is part of the file names, which keeps the files of several instances apart in the shared
  // directory.
  Tinyproxy() : port_(FreePort()), dir_(TestCert()) {
    const auto conf = dir_ / ("tinyproxy-" + std::to_string(port_) + ".conf");
    log_ = dir_ / ("tinyproxy-" + std::to_string(port_) + ".log");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the proxy starts and reads it.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\n"
                        << "MaxClients 4\nAllow 127.0.0.1\nLogFile \"" << log_.string() << "\"\n";
    std::string conf_s = conf.string();
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the destructor
    // can stop it. The array points into conf_s, which must live until the spawn.
    char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"),
                    const_cast<char*>("-c"), conf_s.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it accepts connections.
    asio::io_context io;
    // 500 tries with 10 ms between them give the proxy about five seconds. Each try uses a new
    // socket, since one whose connect failed is not fit for another attempt.
    for (int i = 0; i < 500; ++i) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "tinyproxy did not start";
  }
  ~Tinyproxy() {
    // pid_ starts at -1, and kill with -1 would signal every process the test has permission to
    // signal. Waiting after the signal reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Reads the file anew on each call, so it shows what the proxy has written up to now.
  std::string log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  unsigned short port_;
  std::filesystem::path dir_, log_;
  pid_t pid_ = -1;
};

// Sets a variable for the length of a scope. The destructor removes it and does not bring back an
// earlier value. Only the pointer to the name is kept, so the name must outlive the object; the
// tests pass literals.
struct EnvVar {
  EnvVar(const char* n, const std::string& v) : name(n) { ::setenv(n, v.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name); }
  const char* name;
};

// Uses one client for all three cases, although the connections of earlier cases may still be
// cached: a change of the proxy variables has to take effect on the very next request.
TEST(FetchRoute, GoesThroughTheHTTPSProxyUnlessExempt) {
  Trusted trusted;
  TestEdge edge([](const Request&) { return Answer(409); });
  Tinyproxy proxy;
  auto client = newHTTPClient("127.0.0.1");
  RunTask([&](asio::io_context&) -> common::Task<void> {
    auto bg = common::Context::Background();
    {
      EnvVar p("HTTPS_PROXY", proxy.url());
      auto r = co_await fetchRoute(bg, *client, edge.addr(), "t");
      EXPECT_TRUE(!r.has_value() && r.error().Is(kErrNoRoute)) << r.error().text();
    }
    // The 409 alone would also come over a direct connection; the CONNECT in the proxy's log
    // proves the way it took.
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
    {
      // Exempt: the dead proxy is never asked.
      EnvVar p("https_proxy", "http://127.0.0.1:" + std::to_string(FreePort()));
      EnvVar n("NO_PROXY", "127.0.0.1");
      auto r = co_await fetchRoute(bg, *client, edge.addr(), "t");
      EXPECT_TRUE(!r.has_value() && r.error().Is(kErrNoRoute)) << r.error().text();
    }
    {
      // The counterpart to the case above: the same kind of dead proxy without the exemption must
      // make the request fail. This shows that it was NO_PROXY that let the other one through, and
      // that the lower-case name is read.
      EnvVar p("https_proxy", "http://127.0.0.1:" + std::to_string(FreePort()));
      auto r = co_await fetchRoute(bg, *client, edge.addr(), "t");
      EXPECT_TRUE(!r.has_value() && !r.error().Is(kErrNoRoute)) << r.error().text();
    }
  });
}

TEST(WaitForRoute, LogsEachFailureAndBacksOff) {
  Trusted trusted;
  // Starts with a refusal to show that waitForRoute goes on after one, then takes each of the
  // other two log branches once before the route arrives.
  const unsigned statuses[] = {401, 409, 500, 200};
  std::atomic<std::size_t> next{0};
  TestEdge edge([&](const Request&) {
    // Holds the index at 3, so a request beyond the fourth would get 200 again and not read past
    // the array; the count below would then reveal it.
    const unsigned s = statuses[std::min<std::size_t>(next++, 3)];
    return Answer(s, s == 200 ? R"({"hostname":"h.example","origin":"http://[::1]:9"})" : "");
  });
  StringWriter w;
  auto log = std::make_shared<Logger>(w, 0, [] { return std::chrono::system_clock::now(); });
  auto client = newHTTPClient("127.0.0.1");
  RunTask([&](asio::io_context&) -> common::Task<void> {
    // A first pause of 20 ms gives pauses of 20, 40 and 80 ms and keeps the test short.
    auto r = co_await waitForRoute(common::Context::Background(), *client, kID, "s", edge.addr(),
                                   "tok", log, 20ms);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Hostname, "h.example");
  });
  // Three failures make three lines, each at its own level; the successful fourth attempt logs
  // nothing.
  EXPECT_EQ(WithoutTimes(w.Text()),
            "ERR Register tunnel error from server side error=\"Unauthorized: Invalid tunnel "
            "secret\" connIndex=0 event=0 ip=" +
                edge.addr() +
                "\n"
                "INF Waiting for the tunnel's route tunnelID=" +
                kID +
                "\n"
                "WRN Failed to reach the edge error=\"edge answered HTTP 500\" ip=" +
                edge.addr() + "\n");
  const auto t = edge.times();
  ASSERT_EQ(t.size(), 4u);
  // Only lower bounds are checked, since a busy machine can stretch a pause but must not shorten
  // it.
  EXPECT_GE(t[1] - t[0], 20ms);
  EXPECT_GE(t[2] - t[1], 40ms);
  EXPECT_GE(t[3] - t[2], 80ms);
}

TEST(WaitForRoute, EndsWithTheContext) {
  Trusted trusted;
  TestEdge edge([](const Request&) { return Answer(409); });
  StringWriter w;
  auto log = std::make_shared<Logger>(w, 0, [] { return std::chrono::system_clock::now(); });
  auto client = newHTTPClient("127.0.0.1");
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    auto ctx = common::Context::WithCancel(common::Context::Background());
    // Cancel once the first attempt is logged, in the middle of an hour's pause.
    asio::steady_timer poll(io);
    // Runs beside the test body on the same io_context. Its references stay valid although it is
    // detached: with 409 as the only answer, waitForRoute cannot return before this coroutine has
    // cancelled the context.
    asio::co_spawn(
        io,
        [&]() -> common::Task<void> {
          while (edge.requests().empty()) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          ctx->Cancel();
        },
        asio::detached);
    // With a pause of an hour the test can end in time only if the cancellation interrupts the
    // sleep.
    auto r = co_await waitForRoute(ctx, *client, kID, "s", edge.addr(), "tok", log, 1h);
    CO_ASSERT_FALSE(r.has_value());
    // Holds whether the cancellation lands in the transfer or in the pause, since waitForRoute
    // returns the context's error on both paths.
    EXPECT_TRUE(common::IsCanceled(r.error()));
  });
  // A second request would mean that the loop had gone on after the context ended.
  EXPECT_EQ(edge.requests().size(), 1u);
}

}  // namespace
}  // namespace shim

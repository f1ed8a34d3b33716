// The connector carrying traffic through devrelay: readiness, the headers and bodies of
// forwarded requests, WebSocket, many requests at once, a lost session, a route change, a
// refusal on refresh, the stop while running, and a host's low open-file limit.
#include <signal.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/host_port.h"
#include "tests/e2e/client.h"
#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using nlohmann::json;

class Serving : public Tunnel {
 protected:
  // A tunnel for app.example to the origin, with the connector up and ready.
  void StartReady(const std::string& level = "info", int openFiles = 0) {
    AddTunnel("app.example", origin.Address());
    StartConnector(level, openFiles);
    ASSERT_GT(relay->WaitCounter("proxiesRegistered", 0, 30s), 0) << connector->Stderr();
    ASSERT_TRUE(WaitReady(200, 5s)) << connector->Stderr();
  }
  // Polls /ready until it answers `status`; false when `limit` passes first.
  bool WaitReady(int status, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    do {
      if (Status("/ready").status == status) return true;
      std::this_thread::sleep_for(10ms);  // a poll interval, not a wait for an event
    } while (Clock::now() < end);
    return false;
  }
  int ConfigVersion() { return Status("/config").Json().value("version", -1); }
  // Sends `n` requests at once through the public entry, each from a thread of its own, and
  // returns how many were answered 200 with `body`; `failures` collects what the others got.
  int ConcurrentGets(int n, const std::function<std::string(int)>& target, const std::string& body,
                     std::string& failures) {
    std::atomic<int> ok{0};
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        HttpRequest r;
        r.target = target(i);
        const auto start = Clock::now();
        const HttpAnswer a = Public("app.example", r);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (a.status == 200 && a.body == body) {
          ++ok;
        } else {
          std::lock_guard lock(mu);
          failures += r.target + " after " + std::to_string(ms.count()) +
                      " ms: " + std::to_string(a.status) +
                      (a.error.empty() ? "" : " (" + a.error + ")") + " " + a.body +
                      (a.body.ends_with('\n') ? "" : "\n");
        }
      });
    }
    for (auto& t : threads) t.join();
    return ok;
  }

  Origin origin;
};

TEST_F(Serving, BecomesReadyAndForwardsWithTheHeaderSets) {
  AddTunnel("app.example", origin.Address());
  StartConnector("debug");
  ASSERT_GT(relay->WaitCounter("proxiesRegistered", 0, 30s), 0) << connector->Stderr();
  // The relay has accepted the proxy: /ready follows within half a second (and some slack
  // for the round trips of this check).
  const auto accepted = Clock::now();
  ASSERT_TRUE(WaitReady(200, 5s)) << connector->Stderr();
  EXPECT_LT(Clock::now() - accepted, 800ms);

  std::size_t at = 0;
  for (const char* text : {"INF Starting tunnel tunnelID=", "INF Starting metrics server on ",
                           "INF Updated to new configuration hostname=app.example service=http://",
                           "INF Registered tunnel connection"}) {
    auto n = connector->WaitLine(text, 1s, at);
    ASSERT_TRUE(n.has_value()) << text << " after line " << at << "\n" << connector->Stderr();
    at = *n + 1;
  }

  HttpRequest r;
  r.target = "/headers";
  const HttpAnswer a = Public("app.example", r);
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  const json seen = a.Json();
  EXPECT_EQ(seen.value("x-forwarded-proto", ""), "https") << a.body;
  EXPECT_EQ(seen.value("cf-ray", ""), "zorvel-farhop") << a.body;
  ASSERT_TRUE(a.headers.count("x-zorvel-farhop"));
  EXPECT_EQ(a.headers.at("x-zorvel-farhop"), "1");

  // What the relay received.
  const json login = relay->Admin("GET", "/last/login").Json()["body"];
  EXPECT_EQ(login["metas"], (json{{"zf_tunnel", tunnelID}, {"zf_secret", secret}})) << login;
  const json np = relay->Admin("GET", "/last/newproxy").Json()["body"];
  EXPECT_EQ(np.value("proxy_name", ""), "zf-" + tunnelID) << np;
  EXPECT_EQ(np.value("proxy_type", ""), "http") << np;
  EXPECT_EQ(np["custom_domains"], json::array({"app.example"})) << np;

  const json config = Status("/config").Json();
  EXPECT_EQ(config["config"]["ingress"][0].value("hostname", ""), "app.example") << config;
  EXPECT_EQ(config.value("version", 0), 1) << config;
}

TEST_F(Serving, LargeBodiesArriveIntact) {
  StartReady();
  constexpr std::size_t kSize = 100 << 20;
  const std::string data = Pattern(kSize);
  const std::string sum = Sha256Hex(data);

  HttpRequest up;
  up.method = "POST";
  up.target = "/sha256";
  up.body = data;
  const HttpAnswer a = Public("app.example", up);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, sum);

  const StreamedAnswer b =
      StreamedGet(relay->public_address(), "app.example", "/bytes?n=" + std::to_string(kSize));
  ASSERT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.size, kSize);
  EXPECT_EQ(b.sha256, sum);
}

TEST_F(Serving, WebSocketUpgradeWorks) {
  StartReady();
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const auto pub = common::SplitHostPort(relay->public_address()).value();
  ws::stream<asio::ip::tcp::socket> s(io);
  asio::connect(s.next_layer(), resolver.resolve(pub.host, pub.port));
  s.handshake("app.example", "/ws");
  for (const std::string& text :
       {std::string("first through the tunnel"), std::string(200000, 'w')}) {
    s.write(asio::buffer(text));
    boost::beast::flat_buffer buf;
    s.read(buf);
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), text);
  }
  s.close(ws::close_code::normal);
}

TEST_F(Serving, TwoHundredConcurrentRequestsAreAllAnswered) {
  StartReady();
  constexpr int kN = 200;
  std::string failures;  // what the unanswered requests got, for the report
  const int ok = ConcurrentGets(
      kN, [](int i) { return "/hello/" + std::to_string(i); }, "hello from the sample origin\n",
      failures);
  // With the relay's counters (work connections asked for, received and refused) and the
  // connector's log.
  EXPECT_EQ(ok, kN) << failures << "relay: " << relay->Admin("GET", "/counters").body << "\n"
                    << connector->Stderr();
}

// Hosts start programs with a low soft limit on open files (macOS with 256). Started with 64,
// the connector still carries 150 requests that are all open at the same time: the origin holds
// every answer until the 150th request has reached it, so each one needs its own origin
// connection while the others wait.
TEST_F(Serving, LowOpenFileLimitAtStartStillCarriesEveryConcurrentRequest) {
  StartReady("info", 64);
  constexpr int kN = 150;
  std::string failures;
  // A request that never reaches the origin leaves the others to wait out the 30 s.
  const int ok = ConcurrentGets(
      kN, [](int) { return "/slow?ms=30000&n=" + std::to_string(kN); }, std::to_string(kN) + "\n",
      failures);
  EXPECT_EQ(ok, kN) << failures << connector->Stderr();
  EXPECT_EQ(connector->Stderr().find("Too many open files"), std::string::npos)
      << connector->Stderr();
}

// devrelay's benchmark modes, switched while the connector stays connected: requests on one
// public keep-alive connection get a work connection each in "per-request" mode (one for all
// when "kept"), and with the frames' headers and payloads in separate WebSocket messages the
// bodies still arrive intact both ways.
TEST_F(Serving, RelayBenchmarkModesServeIntact) {
  StartReady();
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  struct Case {
    const char* name;
    json modes;
    int work_conns;  // per kRequests requests on one public connection
  };
  constexpr int kRequests = 4;
  const Case cases[] = {
      {"kept", {{"workConn", "kept"}, {"splitFrames", false}}, 1},
      {"per-request", {{"workConn", "per-request"}}, kRequests},
      {"split frames", {{"workConn", "per-request"}, {"splitFrames", true}}, kRequests},
      {"split frames, kept", {{"workConn", "kept"}}, 1},
  };
  const std::string upload = Pattern(3 << 20);
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer set = relay->Admin("PUT", "/modes", c.modes);
    ASSERT_EQ(set.status, 200) << set.body;
    for (const auto& [k, v] : c.modes.items()) EXPECT_EQ(set.Json()[k], v) << set.body;
    const auto before = relay->Admin("GET", "/counters").Json().value("workConns", 0);

    asio::ip::tcp::socket conn(io);
    conn.connect(devrelay::testing::ParseEndpoint(relay->public_address()));
    boost::beast::flat_buffer buf;
    for (int i = 0; i < kRequests; ++i) {
      const std::size_t n = 300000 + 1000 * i;
      http::request<http::string_body> req(http::verb::get, "/bytes?n=" + std::to_string(n), 11);
      if (i == 1) {
        req = {http::verb::post, "/sha256", 11};
        req.body() = upload;
        req.prepare_payload();
      }
      req.set(http::field::host, "app.example");
      http::write(conn, req);
      http::response_parser<http::string_body> p;
      p.body_limit(64 << 20);
      boost::system::error_code ec;
      http::read(conn, buf, p, ec);
      ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
      ASSERT_EQ(p.get().result_int(), 200) << "request " << i;
      if (i == 1) {
        EXPECT_EQ(p.get().body(), Sha256Hex(upload));
      } else {
        EXPECT_TRUE(p.get().body() == Pattern(n))
            << "request " << i << ": " << p.get().body().size();
      }
    }
    const auto after = relay->Admin("GET", "/counters").Json().value("workConns", 0);
    EXPECT_EQ(after - before, c.work_conns);
  }
  const HttpAnswer bad = relay->Admin("PUT", "/modes", {{"workConn", "sometimes"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(relay->Admin("GET", "/modes").Json(),
            (json{{"workConn", "kept"}, {"splitFrames", true}}));
}

TEST_F(Serving, LostSessionUnregistersAndRecovers) {
  StartReady();
  // The new login is held back for a while: on loopback it would otherwise be accepted before
  // the next readiness poll could see the session gone.
  ASSERT_EQ(relay->Admin("POST", "/faults/login-delay", {{"delayMs", 1500}, {"count", 1}}).status,
            200);
  const std::size_t before = connector->Lines().size();
  const auto killed = Clock::now();
  ASSERT_EQ(relay->Admin("POST", "/sessions/kill").status, 200);
  auto down = connector->WaitLine("INF Unregistered tunnel connection", 10s, before);
  ASSERT_TRUE(down.has_value()) << connector->Stderr();
  EXPECT_LT(connector->Lines()[*down].at - killed, 800ms);
  EXPECT_EQ(Status("/ready").status, 503);
  auto up = connector->WaitLine("INF Registered tunnel connection", 30s, *down);
  ASSERT_TRUE(up.has_value()) << connector->Stderr();
  ASSERT_TRUE(WaitReady(200, 5s));
  int unregistered = 0;
  for (const auto& l : connector->Lines()) {
    unregistered += l.text.find("Unregistered tunnel connection") != std::string::npos;
  }
  EXPECT_EQ(unregistered, 1) << connector->Stderr();
}

// The route is asked for every 30 s, so this test takes about a minute.
TEST_F(Serving, FollowsARouteChangeAndKeepsReadinessOnARefusal) {
  StartReady();
  const int version = ConfigVersion();
  relay->AddTunnel({{"tunnelId", tunnelID},
                    {"hostname", "new.example"},
                    {"origin", "http://" + origin.Address()}});
  auto changed = connector->WaitLine(
      "INF Updated to new configuration hostname=new.example service=http://" + origin.Address(),
      40s);
  ASSERT_TRUE(changed.has_value()) << connector->Stderr();
  EXPECT_EQ(ConfigVersion(), version + 1);
  HttpRequest r;
  const auto end = Clock::now() + 10s;
  while (Public("new.example", r).status != 200 && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);  // the new proxy is registered meanwhile
  }
  EXPECT_EQ(Public("new.example", r).status, 200);
  EXPECT_NE(Public("app.example", r).status, 200);
  ASSERT_TRUE(WaitReady(200, 5s));

  ScriptEdge(401, 1);
  const std::size_t before = connector->Lines().size();
  auto refused = connector->WaitLine(
      "ERR Register tunnel error from server side error=\"Unauthorized: Invalid tunnel secret\"",
      40s, before);
  ASSERT_TRUE(refused.has_value()) << connector->Stderr();
  EXPECT_EQ(Status("/ready").status, 200);
  EXPECT_FALSE(connector->WaitLine("Unregistered", 0ms, before).has_value());
  EXPECT_EQ(ConfigVersion(), version + 1);
}

TEST_F(Serving, RefusedLoginIsReportedAndRetried) {
  AddTunnel("app.example", origin.Address());
  auto f = relay->Admin("POST", "/faults/login",
                        {{"error", "Unauthorized: Invalid tunnel secret"}, {"count", 1}});
  ASSERT_EQ(f.status, 200) << f.body;
  StartConnector();
  auto refused = connector->WaitLine(
      "ERR Register tunnel error from server side error=\"Unauthorized: Invalid tunnel secret\" "
      "connIndex=0 event=0 ip=" +
          relay->edge(),
      30s);
  ASSERT_TRUE(refused.has_value()) << connector->Stderr();
  // The next login is accepted.
  EXPECT_TRUE(connector->WaitLine("INF Registered tunnel connection", 30s, *refused))
      << connector->Stderr();
}

TEST_F(Serving, StopWhileRunningUnregistersThenStops) {
  StartReady();
  connector->Signal(SIGTERM);
  EXPECT_EQ(connector->Wait(30s), 0) << connector->Stderr();
  const auto lines = connector->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].text.find("INF Unregistered tunnel connection"),
            std::string::npos)
      << connector->Stderr();
  EXPECT_EQ(lines.back().text.substr(20), " INF Tunnel server stopped");
}

}  // namespace
}  // namespace e2e

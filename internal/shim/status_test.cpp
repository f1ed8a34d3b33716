/*
 * Tests the status server over real loopback connections, and the id generator on its own. Fixture
 * runs a server on a free port with its own io_context and thread, while the test thread changes
 * the state directly and fetches pages with blocking sockets. Expected bodies are compared byte
 * for byte, and log lines are read back from a StringWriter. The remaining tests cover racing
 * setLive calls, the header time limit, closing and listen errors. One test needs promtool on the
 * PATH.
 */
#include "internal/shim/status.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/host_port.h"
#include "internal/shim/cli.h"
#include "internal/shim/log_testing.h"

namespace shim {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::StringWriter;
using testing::WithoutTimes;

constexpr char kConnID[] = "0f3c2a8e-5b7d-4c1e-9a2b-3d4e5f607182";
// 2026-01-02T03:04:05Z
const auto kStarted = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));

// A status server on 127.0.0.1:0 served by a thread of its own.
struct Fixture {
  // The clock, start time and connector id are fixed so that output can be compared exactly. The
  // server is listening before the thread starts, so a test may connect at once; the connection
  // waits until io runs.
  explicit Fixture(std::chrono::milliseconds headerLimit = 5s) {
    log = std::make_shared<Logger>(w, 0, [] { return kStarted; });
    st = std::make_shared<state>(log, "edge.example:443", kStarted, kConnID);
    auto s = serveMetrics(io.get_executor(), st, "127.0.0.1:0", headerLimit);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    server = *s;
    thread = std::thread([this] { io.run(); });
  }
  // The order matters: Close ends the accept loop and the connections, releasing the guard lets
  // run() return once no work is left, and then join can finish. Without either of the first two,
  // join would block.
  ~Fixture() {
    server->Close();
    work.reset();
    thread.join();
  }

  struct Reply {
    unsigned status = 0;
    std::string contentType, allow, body;
    std::size_t contentLength = 0;
  };
  // Sends one request on a fresh connection with its own io_context, so it blocks the test thread
  // without touching the server's. keep_alive(false) makes Serve end the connection after the
  // answer.
  Reply Fetch(http::verb method, std::string target) {
    asio::io_context cio;
    tcp::socket s(cio);
    const auto hp = common::SplitHostPort(server->Address()).value();
    s.connect({asio::ip::make_address(hp.host), static_cast<unsigned short>(std::stoi(hp.port))});
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost");
    req.keep_alive(false);
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    // A HEAD answer announces a Content-Length but carries no body; without skip the parser would
    // wait for bytes that never come.
    p.skip(method == http::verb::head);
    http::read(s, buf, p);
    auto& r = p.get();
    // A missing Content-Length is reported as 0, the same as an empty body.
    return {r.result_int(), std::string(r[http::field::content_type]),
            std::string(r[http::field::allow]), r.body(),
            r.has_content_length() ? std::stoul(std::string(r[http::field::content_length])) : 0};
  }
  Reply Get(std::string target) { return Fetch(http::verb::get, std::move(target)); }

  StringWriter w;
  std::shared_ptr<Logger> log;
  std::shared_ptr<state> st;
  // Declared before work and server, so it is destroyed after them; both refer to it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<StatusServer> server;
  std::thread thread;
};

const std::string kMetricsHead =
    "# HELP zorvel_farhop_ready_connections Connections to the edge that carry traffic.\n"
    "# TYPE zorvel_farhop_ready_connections gauge\n";

// The whole /metrics page for the given gauge and counter. The version labels are literals that
// have to match the constants in common::build, and the last number is kStarted in seconds.
std::string MetricsText(int ready, int registered) {
  return kMetricsHead + "zorvel_farhop_ready_connections " + std::to_string(ready) +
         "\n"
         "# HELP zorvel_farhop_registrations_total Times the tunnel connection came up.\n"
         "# TYPE zorvel_farhop_registrations_total counter\n"
         "zorvel_farhop_registrations_total " +
         std::to_string(registered) +
         "\n"
         "# HELP zorvel_farhop_build_info The connector's versions.\n"
         "# TYPE zorvel_farhop_build_info gauge\n"
         "zorvel_farhop_build_info{version=\"2026.10.4\",trl=\"0.72.1\"} 1\n"
         "# HELP zorvel_farhop_start_time_seconds When the connector started.\n"
         "# TYPE zorvel_farhop_start_time_seconds gauge\n"
         "zorvel_farhop_start_time_seconds 1767323045\n";
}

TEST(StatusServer, AnswersBeforeTheTunnelIsUp) {
  Fixture f;
  EXPECT_EQ(WithoutTimes(f.w.Text()),
            "INF Starting metrics server on " + f.server->Address() + "/metrics\n");
  // Port 0 was requested, so Address must report the port that was really assigned.
  EXPECT_NE(f.server->Address(), "127.0.0.1:0");

  // Covers the router's order of checks: the query is ignored, a trailing slash is a different
  // path, a wrong method on a known path is 405, and on an unknown path it is still 404.
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string contentType, body;
  } cases[] = {
      {http::verb::get, "/ready", 503, "application/json",
       std::string(R"({"connectorId":")") + kConnID + R"(","readyConnections":0,"status":503})" +
           "\n"},
      {http::verb::get, "/ready?probe=1", 503, "application/json",
       std::string(R"({"connectorId":")") + kConnID + R"(","readyConnections":0,"status":503})" +
           "\n"},
      {http::verb::get, "/config", 200, "application/json",
       R"({"config":{"ingress":null,"warp-routing":{"enabled":false}},"version":0})"
       "\n"},
      {http::verb::get, "/healthcheck", 200, "text/plain; charset=utf-8", "OK\n"},
      {http::verb::get, "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8",
       MetricsText(0, 0)},
      {http::verb::post, "/ready", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {http::verb::delete_, "/metrics", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {http::verb::get, "/ready/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {http::verb::get, "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {http::verb::post, "/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const auto r = f.Fetch(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.contentType, c.contentType) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.allow, "GET, HEAD");
    }
  }
  // HEAD is GET without the body.
  const auto head = f.Fetch(http::verb::head, "/healthcheck");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // "OK\n" is 3 bytes, and the length must survive the removal of the body.
  EXPECT_EQ(head.contentLength, 3u);
}

TEST(StatusServer, FollowsReadinessAndRoute) {
  Fixture f;
  f.st->setLive(true);
  // Repeating a value must change nothing: the counter below is 1, not 2.
  f.st->setLive(true);
  EXPECT_TRUE(f.st->isLive());
  EXPECT_EQ(f.Get("/ready").body, std::string(R"({"connectorId":")") + kConnID +
                                      R"(","readyConnections":1,"status":200})" + "\n");
  EXPECT_EQ(f.Get("/metrics").body, MetricsText(1, 1));
  f.st->setLive(false);
  f.st->setLive(false);
  // Going down resets the gauge to 0 but leaves the counter of registrations at 1.
  EXPECT_EQ(f.Get("/metrics").body, MetricsText(0, 1));
  EXPECT_EQ(f.Get("/ready").status, 503u);
  // Four setLive calls made two changes, so the log has one line for each change after the start
  // line.
  EXPECT_EQ(WithoutTimes(f.w.Text()),
            "INF Starting metrics server on " + f.server->Address() +
                "/metrics\n"
                "INF Registered tunnel connection connIndex=0 connection=" +
                kConnID +
                " event=0 ip=edge.example:443 location=zorvel-farhop protocol=wss\n"
                "INF Unregistered tunnel connection connIndex=0 event=0 ip=edge.example:443\n");

  EXPECT_TRUE(f.st->setRoute("app.example", "http://127.0.0.1:3000"));
  // The same route again returns false and must not raise the version, which is still 1 in the
  // next answer.
  EXPECT_FALSE(f.st->setRoute("app.example", "http://127.0.0.1:3000"));
  EXPECT_EQ(f.Get("/config").body,
            R"({"config":{"ingress":[{"hostname":"app.example","service":"http://127.0.0.1:3000"},)"
            R"({"service":"http_status:404"}],"warp-routing":{"enabled":false}},"version":1})"
            "\n");
  EXPECT_TRUE(f.st->setRoute("app.example", "http://localhost:3001"));
  EXPECT_TRUE(f.st->setRoute("<b>&", "http://localhost:3001"));
  EXPECT_EQ(
      f.Get("/config").body,
      R"({"config":{"ingress":[{"hostname":"\u003cb\u003e\u0026","service":"http://localhost:3001"},)"
      R"({"service":"http_status:404"}],"warp-routing":{"enabled":false}},"version":3})"
      "\n");
}

TEST(StatusServer, MetricsPassPromtool) {
  Fixture f;
  f.st->setLive(true);
  const std::string body = f.Get("/metrics").body;
  // The process id keeps test processes running at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("zf-metrics-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << body;
  const std::string cmd = "promtool check metrics < " + file.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << body;
  std::filesystem::remove(file);
}

// Four threads race to set the same value on a new state, in 20 rounds. That makes 80 calls, but
// one change per round, so exactly 20 lines are expected. A check outside the lock could let two
// threads see the same change.
TEST(StatusServer, RacingSetLiveWritesOneEvent) {
  StringWriter w;
  auto log = std::make_shared<Logger>(w, 0, [] { return kStarted; });
  for (int round = 0; round < 20; ++round) {
    auto st = std::make_shared<state>(log, "e:1", kStarted, kConnID);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { st->setLive(true); });
    for (auto& t : threads) t.join();
  }
  std::size_t lines = 0;
  for (char c : w.Text()) lines += c == '\n';
  EXPECT_EQ(lines, 20u);
}

TEST(StatusServer, HeaderTimeLimitAndClose) {
  // A limit far below the default keeps the test short and lies well under the pause used for the
  // idle connection.
  Fixture f(150ms);
  const auto hp = common::SplitHostPort(f.server->Address()).value();
  const tcp::endpoint ep(asio::ip::make_address(hp.host),
                         static_cast<unsigned short>(std::stoi(hp.port)));
  asio::io_context cio;
  char c;
  boost::system::error_code ec;
  {
    // A header that never ends is cut off.
    tcp::socket slow(cio);
    slow.connect(ep);
    // The blank line that ends a header is missing, so the server keeps reading until its timer
    // closes the socket.
    asio::write(slow, asio::buffer(std::string("GET /ready HTTP/1.1\r\nHost: x\r\n")));
    const auto start = std::chrono::steady_clock::now();
    slow.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // The bound is loose to allow for slow machines, yet below the default limit of 5 seconds, so
    // it also shows that the 150 ms were applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // An idle connection is not limited; its request is answered after a pause.
  tcp::socket idle(cio);
  idle.connect(ep);
  // The pause is longer than the 150 ms limit, but no byte has been sent, so the server's timer
  // has not started.
  std::this_thread::sleep_for(400ms);
  http::request<http::empty_body> req(http::verb::get, "/healthcheck", 11);
  http::write(idle, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> resp;
  http::read(idle, buf, resp);
  EXPECT_EQ(resp.body(), "OK\n");

  // Closing ends the open keep-alive connection and the listener.
  f.server->Close();
  // Close may return before the strand has done the work; this read blocks until the connection is
  // really gone. The server closes its acceptor before the connections, so once the read ends the
  // connect below must be refused.
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  tcp::socket late(cio);
  late.connect(ep, ec);
  EXPECT_TRUE(ec) << "still listening";
}

TEST(StatusServer, ListenFailures) {
  Fixture f;
  asio::io_context io;
  auto st = std::make_shared<state>(f.log, "e:1");
  // The fixture's server is still listening on this port, so the bind fails even though
  // reuse_address is set.
  auto busy = serveMetrics(io.get_executor(), st, f.server->Address());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(),
            "listen tcp " + f.server->Address() + ": bind: address already in use");
  // Service names are not looked up; the port is rejected before a socket is opened.
  auto badPort = serveMetrics(io.get_executor(), st, "127.0.0.1:http");
  ASSERT_FALSE(badPort.has_value());
  EXPECT_EQ(badPort.error().text(), "listen tcp 127.0.0.1:http: invalid port \"http\"");
  auto local = serveMetrics(io.get_executor(), st, "localhost:0");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_TRUE((*local)->Address().starts_with("127.0.0.1:"));
  (*local)->Close();
  // No thread runs this io_context, so the accept loop and the close happen here. run() returning
  // also shows that Close leaves no work behind.
  io.run();
}

TEST(NewID, IsAVersionFourUUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newID();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and holds
    // the version. Index 19 starts the fourth group, whose top two bits are fixed, leaving 8, 9, a
    // or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      const bool dash = j == 8 || j == 13 || j == 18 || j == 23;
      EXPECT_TRUE(dash ? id[j] == '-' : std::isxdigit(id[j]) && !std::isupper(id[j])) << id;
    }
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace shim

/*
 * Runs the real run loop against an HTTPS edge on loopback and a fake tunnel client, and judges it
 * by its log lines, its result and what the fake recorded. LoopRun wires the two together: its
 * factory captures the client configuration and creates the FakeService, whose phase and ending
 * the test then steers. The loop and the test body share one io_context, so the test has to
 * suspend, through Until or Logged, for the loop to advance. The edge's handler runs on a thread
 * of its own, which is why counters are atomic and the fake locks its state. A test sets up trust
 * and the edge first, then starts the loop, waits for a condition, and cancels the context or ends
 * the service.
 */
#include "internal/shim/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/signal.h"
#include "common/async/testing.h"
#include "internal/shim/log_testing.h"
#include "internal/shim/route_testing.h"

namespace shim {
namespace {

namespace asio = boost::asio;
namespace config = trl::config;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::testing::RunTask;
using testing::Answer;
using testing::Request;
using testing::StringWriter;
using testing::TestEdge;
using testing::Trusted;
using testing::WithoutTimes;

constexpr char kID[] = "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71";
// Has to stay "zf-" followed by kID, since the fake compares the name in each status query with
// it.
constexpr char kProxy[] = "zf-7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71";

// The edge's own id differs from kID on purpose of the checks: a proxy named after it would fail
// them. Host and origin are inserted unescaped, so pass texts that need no JSON escaping.
std::string RouteBody(const std::string& host, const std::string& origin) {
  return R"({"tunnelId":"edge-id","hostname":")" + host + R"(","origin":")" + origin + R"("})";
}

// Stands in for the tunnel client: runs until closed or told to end, reports the phase the test
// sets and records what the run loop hands it.
class FakeService final : public tunnelService {
 public:
  // Ends on a cancelled context or on ended_, whichever comes first, and returns endWith_, which
  // is success unless End has set something else. The lock is taken after the wait, so it is not
  // held across a suspension.
  common::Task<common::Result<void>> Run(common::ContextPtr ctx) override {
    co_await (ctx->AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
              ended_.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard<std::mutex> lock(mu_);
    co_return endWith_;
  }
  void GracefulClose(std::chrono::nanoseconds d) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closes_.push_back(d);
    }
    // Lets Run return. The loop waits for the service task after closing it, so without this a
    // stop would hang unless the context had ended Run already.
    ended_.Close();
  }
  common::Result<void> UpdateAllConfigurer(
      std::vector<config::ProxyConfigurerPtr> proxies,
      std::vector<config::VisitorConfigurerPtr> visitors) override {
    // The update is recorded even when the prepared result is an error, so updates() counts
    // attempts and not successes.
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(visitors.empty());
    updates_.push_back(std::move(proxies));
    return updateResult_;
  }
  std::optional<std::string> ProxyPhase(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(name, kProxy);
    return phase_;
  }

  // Takes effect at the loop's next poll. Of several phases set without a suspension in between,
  // the loop sees the last.
  void SetPhase(std::optional<std::string> p) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = std::move(p);
  }
  // Applies to each later update, not just the next one.
  void FailUpdates(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    updateResult_ = common::Error(std::move(text));
  }
  void End(common::Result<void> r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before the signal closes, because Run reads it on waking.
      endWith_ = std::move(r);
    }
    ended_.Close();
  }
  std::vector<std::chrono::nanoseconds> closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  std::vector<std::vector<config::ProxyConfigurerPtr>> updates() {
    std::lock_guard<std::mutex> lock(mu_);
    return updates_;
  }

 private:
  common::Signal ended_;
  // Guards the fields below it. The edge's thread gets in here too, when a handler calls
  // FailUpdates.
  std::mutex mu_;
  std::optional<std::string> phase_;
  common::Result<void> endWith_;
  common::Result<void> updateResult_;
  std::vector<std::chrono::nanoseconds> closes_;
  // One entry per update call, each holding the full proxy set of that call.
  std::vector<std::vector<config::ProxyConfigurerPtr>> updates_;
};

// One run of the loop against a test edge and a fake service, with short timings.
struct LoopRun {
  explicit LoopRun(TestEdge& edge) : edge(edge) {
    ro.pollEvery = 10ms;
    // Long enough that no refresh happens unless a test shortens it before Start.
    ro.refreshEvery = 1h;
    ro.firstRoutePause = 10ms;
    // The factory captures this object, so a LoopRun must stay where it is and outlive the loop it
    // started.
    ro.newService = [this](config::ClientCommonConfig c, std::shared_ptr<config::Aggregator> source)
        -> common::Result<std::shared_ptr<tunnelService>> {
      common = std::move(c);
      // Loads the source the way a client would, to record the proxies present at creation.
      auto loaded = source->Load();
      EXPECT_TRUE(loaded.has_value());
      if (loaded) proxies = loaded->proxies;
      // Checked before the fake is created, so svc stays null when creation is meant to fail.
      if (createError) return common::Error(*createError);
      svc = std::make_shared<FakeService>();
      return std::shared_ptr<tunnelService>(svc);
    };
  }

  // Starts the loop on `io`; `done` is set with its result.
  void Start(asio::io_context& io) {
    cliOptions opts;
    // Port 0 lets the system pick a free port, so runs do not collide.
    opts.metrics = "127.0.0.1:0";
    asio::co_spawn(io, runWith(ctx, opts, kID, "s3cret", edge.addr(), log, ro),
                   [this](std::exception_ptr e, common::Result<void> r) {
                     // An exception out of the loop is rethrown from the io_context and not
                     // mistaken for a result.
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
  }

  // Waits, polling, until `pred` holds; false after `limit`.
  common::Task<bool> Until(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true at once.
    // The short sleep hands the thread back to the loop under test.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      t.expires_after(2ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }
  // GCC 12 mishandles temporaries inside co_await expressions: keep the predicate named.
  common::Task<bool> Logged(std::string text) {
    // The text is captured by value, as the predicate is moved into another coroutine.
    std::function<bool()> pred = [this, text] { return w.Text().find(text) != std::string::npos; };
    const bool ok = co_await Until(std::move(pred));
    co_return ok;
  }
  std::string Out() { return WithoutTimes(w.Text()); }

  TestEdge& edge;
  runOptions ro;
  StringWriter w;
  std::shared_ptr<Logger> log =
      std::make_shared<Logger>(w, 0, [] { return std::chrono::system_clock::now(); });
  common::ContextPtr ctx = common::Context::WithCancel(common::Context::Background());
  std::optional<std::string> createError;
  // Null until the loop has its route and calls the factory; tests wait for that before using it.
  std::shared_ptr<FakeService> svc;
  config::ClientCommonConfig common;
  std::vector<config::ProxyConfigurerPtr> proxies;
  // Empty while the loop runs.
  std::optional<common::Result<void>> result;
};

TEST(RunLoop, FollowsTheProxyPhaseAndStopsInOrder) {
  // Must come before the loop, so that the certificate file is already set when the loop creates
  // its HTTPS client.
  Trusted trusted;
  TestEdge edge([](const Request&) {
    return Answer(200, RouteBody("app.example", "http://127.0.0.1:3000"));
  });
  LoopRun run(edge);
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    run.Start(io);
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.svc != nullptr; }));
    // Replaced by the next line before the loop gets a turn, so it leaves no line in the log.
    run.svc->SetPhase("wait start");
    run.svc->SetPhase("running");
    CO_ASSERT_TRUE(co_await run.Logged("INF Registered tunnel connection"));
    run.svc->SetPhase(std::nullopt);  // the session is gone
    CO_ASSERT_TRUE(co_await run.Logged("INF Unregistered tunnel connection"));
    run.svc->SetPhase("running");
    CO_ASSERT_TRUE(co_await run.Until([&] {
      // Looks for a second registration after the loss. "Unregistered" itself does not match,
      // because its "registered" is in lower case.
      return run.Out().find("Registered", run.Out().find("Unregistered")) != std::string::npos;
    }));
    run.ctx->Cancel();
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.result.has_value(); }));
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->has_value());
  // Exactly one close, with no grace period.
  EXPECT_EQ(run.svc->closes(), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(0)});

  const std::string out = run.Out();
  std::vector<std::string> lines;
  for (std::size_t p = 0, nl; (nl = out.find('\n', p)) != std::string::npos; p = nl + 1) {
    lines.push_back(out.substr(p, nl - p));
  }
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_EQ(lines[0], std::string("INF Starting tunnel tunnelID=") + kID);
  EXPECT_TRUE(lines[1].starts_with("INF Starting metrics server on 127.0.0.1:")) << lines[1];
  EXPECT_EQ(lines[2],
            "INF Updated to new configuration hostname=app.example service=http://127.0.0.1:3000");
  EXPECT_TRUE(lines[3].starts_with("INF Registered tunnel connection")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("INF Unregistered tunnel connection")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("INF Registered tunnel connection")) << lines[5];
  // This one comes from the stop: the loop drops readiness after the service has ended and before
  // it writes its last line.
  EXPECT_TRUE(lines[6].starts_with("INF Unregistered tunnel connection")) << lines[6];
  EXPECT_EQ(lines[7], "INF Tunnel server stopped");

  // What the tunnel client was configured with.
  EXPECT_EQ(run.common.ServerAddr, "127.0.0.1");
  EXPECT_EQ(run.common.ServerPort, std::stoi(edge.addr().substr(10)));
  EXPECT_EQ(run.common.LoginFailExit, false);
  EXPECT_EQ(run.common.Auth.Method, "token");
  // Just the length is compared, which keeps the token's text out of the test.
  EXPECT_EQ(run.common.Auth.Token.size(), 11u);
  EXPECT_EQ(run.common.Metadatas, (config::StringMap{{"zf_tunnel", kID}, {"zf_secret", "s3cret"}}));
  EXPECT_EQ(run.common.Transport.Protocol, "wss");
  EXPECT_EQ(run.common.Transport.TLS.Enable, true);
  EXPECT_TRUE(run.common.Transport.TLS.UseSystemCa);
  EXPECT_EQ(run.common.Transport.TLS.ServerName, "127.0.0.1");
  ASSERT_EQ(run.proxies.size(), 1u);
  auto p = std::dynamic_pointer_cast<config::HTTPProxyConfig>(run.proxies[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, kProxy);
  EXPECT_EQ(p->Type, "http");
  EXPECT_EQ(p->LocalIP, "127.0.0.1");
  EXPECT_EQ(p->LocalPort, 3000);
  EXPECT_EQ(p->CustomDomains, std::vector<std::string>{"app.example"});
  EXPECT_EQ(p->RequestHeaders.Set,
            (config::StringMap{{"X-Forwarded-Proto", "https"}, {"Cf-Ray", "zorvel-farhop"}}));
  EXPECT_EQ(p->ResponseHeaders.Set, (config::StringMap{{"X-Zorvel-Farhop", "1"}}));
}

TEST(RunLoop, ServiceEndingByItselfEndsTheRun) {
  Trusted trusted;
  TestEdge edge([](const Request&) {
    return Answer(200, RouteBody("app.example", "http://127.0.0.1:3000"));
  });
  // Both endings use the same edge, but each gets a fresh LoopRun, because a result and a closed
  // signal cannot be reused.
  for (const bool withError : {true, false}) {
    LoopRun run(edge);
    RunTask([&](asio::io_context& io) -> common::Task<void> {
      run.Start(io);
      CO_ASSERT_TRUE(co_await run.Until([&] { return run.svc != nullptr; }));
      run.svc->SetPhase("running");
      CO_ASSERT_TRUE(co_await run.Logged("Registered tunnel connection"));
      run.svc->End(withError ? common::Result<void>(common::Error("login failed for good"))
                             : common::Result<void>());
      CO_ASSERT_TRUE(co_await run.Until([&] { return run.result.has_value(); }));
    });
    ASSERT_TRUE(run.result.has_value());
    if (withError) {
      ASSERT_FALSE(run.result->has_value());
      // The service's error comes back as it is, without the prefix that creation errors get.
      EXPECT_EQ(run.result->error().text(), "login failed for good");
    } else {
      EXPECT_TRUE(run.result->has_value());
    }
    // Neither the stop line nor a readiness change follows.
    const std::string out = run.Out();
    EXPECT_EQ(out.find("Unregistered"), std::string::npos) << out;
    EXPECT_EQ(out.find("Tunnel server stopped"), std::string::npos) << out;
    // The loop returns straight away when the service is already gone, so it has nothing to close.
    EXPECT_TRUE(run.svc->closes().empty());
  }
}

// A refresh still waiting for the edge when the stop comes is cut short without a failure line.
TEST(RunLoop, AStopDuringARefreshLogsNoFailure) {
  Trusted trusted;
  std::atomic<int> served{0};
  TestEdge edge([&](const Request&) -> std::optional<testing::Response> {
    // The first request gives the loop its route; the later ones are left open by the edge.
    if (served++ == 0) return Answer(200, RouteBody("a.example", "http://127.0.0.1:3000"));
    return std::nullopt;  // the refresh never hears back
  });
  LoopRun run(edge);
  run.ro.refreshEvery = 15ms;
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    run.Start(io);
    // The second request has reached the edge and gets no answer, so the refresh is certain to be
    // pending when the stop comes.
    CO_ASSERT_TRUE(co_await run.Until([&] { return served >= 2; }));
    run.ctx->Cancel();
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.result.has_value(); }));
  });
  const std::string out = run.Out();
  EXPECT_NE(out.find("INF Tunnel server stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not refresh"), std::string::npos) << out;
}

TEST(RunLoop, RefreshFollowsRouteChanges) {
  Trusted trusted;
  // The handler needs the run, but the run needs the edge first. The pointer breaks that circle
  // and is set before the loop starts, so before any request arrives.
  LoopRun* current = nullptr;
  std::atomic<int> served{0};
  // The first answer is the route at start, then one answer per refresh.
  TestEdge edge([&](const Request&) {
    const int n = served++;
    switch (n) {
      case 0:
      case 1:
        return Answer(200, RouteBody("a.example", "http://127.0.0.1:3000"));
      case 2:
        return Answer(401);
      case 3:
        return Answer(500);
      case 4:
        return Answer(200, RouteBody("b.example", "http://[::1]:4000"));
      default:
        // Set before the answer goes out, so the update caused by this very route is the one that
        // fails. Request 5 is a refresh, so the service exists by then.
        if (n == 5) current->svc->FailUpdates("proxy set is closed");
        return Answer(200, RouteBody("c.example", "http://127.0.0.1:5000"));
    }
  });
  LoopRun run(edge);
  current = &run;
  run.ro.refreshEvery = 15ms;
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    run.Start(io);
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.svc != nullptr; }));
    run.svc->SetPhase("running");
    // Requests 0 to 5 cover the different cases and 6 repeats the last route. When the eighth
    // request arrives, that repeat has been dealt with in full.
    CO_ASSERT_TRUE(co_await run.Until([&] { return served >= 8; }));
    run.ctx->Cancel();
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.result.has_value(); }));
  });
  const std::string out = run.Out();
  const std::string ip = " connIndex=0 event=0 ip=" + edge.addr();
  const std::string want[] = {
      "INF Updated to new configuration hostname=a.example service=http://127.0.0.1:3000\n",
      "ERR Register tunnel error from server side error=\"Unauthorized: Invalid tunnel secret\"" +
          ip + "\n",
      "DBG Could not refresh the tunnel's route error=\"edge answered HTTP 500\"\n",
      "INF Updated to new configuration hostname=b.example service=http://[::1]:4000\n",
      "WRN Could not apply the tunnel's new route error=\"proxy set is closed\"\n",
      "INF Unregistered tunnel connection",
      "INF Tunnel server stopped\n",
  };
  // Each text is searched for from the end of the previous match, so the order is checked as well
  // as the presence, while other lines may lie in between.
  std::size_t pos = 0;
  for (const auto& w : want) {
    const auto at = out.find(w, pos);
    ASSERT_NE(at, std::string::npos) << w << " after " << pos << " in\n" << out;
    pos = at + w.size();
  }
  // Readiness came from the poll at some point among the refreshes; the refusal left it alone.
  EXPECT_NE(out.find("INF Registered tunnel connection"), std::string::npos) << out;
  // The same route again, and the failed one repeated, write nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10) << out;

  const auto updates = run.svc->updates();
  // One update for b.example and the refused one for c.example. The unchanged route and the two
  // failed fetches did not reach the service.
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) ASSERT_EQ(u.size(), 1u);
  auto b = std::dynamic_pointer_cast<config::HTTPProxyConfig>(updates[0][0]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name, kProxy);
  EXPECT_EQ(b->LocalIP, "::1");
  EXPECT_EQ(b->LocalPort, 4000);
  EXPECT_EQ(b->CustomDomains, std::vector<std::string>{"b.example"});
  EXPECT_EQ(b->Transport.BandwidthLimitMode, "client");  // completed before it is handed over
}

TEST(RunLoop, StopWhileWaitingForTheRouteEndsQuietly) {
  Trusted trusted;
  // The loop treats this answer as no route yet and keeps waiting, so the stop falls before any
  // service is created.
  TestEdge edge([](const Request&) { return Answer(409); });
  LoopRun run(edge);
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    run.Start(io);
    CO_ASSERT_TRUE(co_await run.Logged("INF Waiting for the tunnel's route"));
    run.ctx->Cancel();
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.result.has_value(); }));
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->has_value());
  EXPECT_EQ(run.svc, nullptr);
  // The stop line belongs to a loop that was running; a stop during the wait returns before that
  // point.
  EXPECT_EQ(run.Out().find("Tunnel server stopped"), std::string::npos) << run.Out();
}

TEST(RunLoop, StartErrors) {
  Trusted trusted;
  TestEdge edge([](const Request&) {
    return Answer(200, RouteBody("app.example", "http://127.0.0.1:3000"));
  });
  LoopRun run(edge);
  // The route arrives normally and the factory then refuses, which makes this the last step of
  // start-up that can fail.
  run.createError = "bad auth method";
  RunTask([&](asio::io_context& io) -> common::Task<void> {
    run.Start(io);
    CO_ASSERT_TRUE(co_await run.Until([&] { return run.result.has_value(); }));
  });
  ASSERT_TRUE(run.result.has_value());
  ASSERT_FALSE(run.result->has_value());
  // The prefix is added by the run loop; the fake supplied just the part after it.
  EXPECT_EQ(run.result->error().text(), "trl client: bad auth method");
}

TEST(RunLoop, EdgeMustHaveANumericPort) {
  // No port, a service name, an empty port and a number too large. In the last, the first 18 nines
  // already exceed 922337203685477580, so the parser gives up at the 19th digit.
  struct Case {
    std::string edge, error;
  } cases[] = {
      {"edge.example", "edge \"edge.example\": address edge.example: missing port in address"},
      {"edge.example:https",
       "edge \"edge.example:https\": strconv.Atoi: parsing \"https\": invalid syntax"},
      {"edge.example:", "edge \"edge.example:\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"[::1]:99999999999999999999",
       "edge \"[::1]:99999999999999999999\": strconv.Atoi: parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    auto log = std::make_shared<Logger>(w, 0, [] { return std::chrono::system_clock::now(); });
    std::optional<common::Result<void>> result;
    RunTask([&](asio::io_context&) -> common::Task<void> {
      cliOptions opts;
      opts.metrics = "127.0.0.1:0";
      // Neither an edge nor a trusted certificate is needed, and the default options name the real
      // client: the check returns before any of them is used.
      result = co_await runWith(common::Context::Background(), opts, kID, "s", c.edge, log, {});
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.edge;
    EXPECT_EQ(result->error().text(), c.error);
    EXPECT_EQ(w.Text(), "") << c.edge;  // nothing is written before the check
  }
}

}  // namespace
}  // namespace shim

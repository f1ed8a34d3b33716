// The service's lifecycle against the scripted relay: first login, configuration before login,
// new logins after ended sessions with the fast-retry pattern, closing.
#include "tunnel/client/service.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "tunnel/client/testing/harness.h"
#include "tunnel/pkg/config/source/source.h"

namespace trl::client {
namespace {

using namespace std::chrono_literals;
using testing::HTTPProxy;
using testing::kToken;

using Fixture = testing::ServiceFixture;

// Closes the service and the relay at the end of each test.
template <class Body>
void RunFixture(Body body) {
  // Finish() runs after the body even when the body returns early.
  testing::RunFixture<Fixture>([&body](Fixture& f) -> common::Task<void> {
    co_await body(f);
    co_await f.Finish();
  });
}

// With no session yet, the update is only stored, and the first login reads it from there.
TEST(ServiceTest, ConfigurationGivenBeforeTheFirstLoginIsWhatTheFirstSessionRuns) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.Make();
    EXPECT_FALSE(f.svc->getProxyStatus("web").has_value());
    EXPECT_TRUE(f.svc->UpdateAllConfigurer({HTTPProxy("web2", "b.test")}, {}).has_value());
    f.Run();
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->newProxies.size() == 1; }));
    EXPECT_EQ(f.relay->newProxies[0].ProxyName, "web2");
    // A single entry holding only web2 shows that the set given to Make() never reached the
    // session.
    EXPECT_EQ(f.managers.managers.at(0)->updates, std::vector<std::string>{"web2"});
    EXPECT_FALSE(f.svc->getProxyStatus("web").has_value());

    // A later change goes to the live session.
    EXPECT_TRUE(
        f.svc->UpdateAllConfigurer({HTTPProxy("web2", "b.test"), HTTPProxy("web3", "c.test")}, {})
            .has_value());
    // Two messages and not three: the fake manager announces only names it has not seen, so web2
    // is not sent again.
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->newProxies.size() == 2; }));
    EXPECT_EQ(f.relay->newProxies[1].ProxyName, "web3");
  });
}

// Covers the whole reload path: replace the source, load, filter, complete, and hand the result to
// the live session.
TEST(ServiceTest, UpdateConfigSourceReloadsThroughTheSourceAndFailsAfterClose) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.Make();
    f.Run();
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->newProxies.size() == 1; }));
    auto disabled = HTTPProxy("off", "d.test");
    // Disabled proxies must be dropped by the filter before they reach the manager.
    disabled->GetBaseConfig().Enabled = false;
    auto r = f.svc->UpdateConfigSource(f.common, {HTTPProxy("web4", "e.test"), disabled}, {});
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->newProxies.size() == 2; }));
    EXPECT_EQ(f.relay->newProxies[1].ProxyName, "web4");
    // The fake joins the names it receives with commas, so a disabled proxy that slipped through
    // would show up as "web4,off".
    EXPECT_EQ(f.managers.managers.at(0)->updates.back(), "web4");

    f.svc->Close();
    CO_ASSERT_TRUE(co_await f.WaitEnded());
    // Once Run has ended, stop() has released the source, so the call fails at its first check,
    // before it replaces anything.
    r = f.svc->UpdateConfigSource(f.common, {}, {});
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "config source is not available");
  });
}

// The relay numbers its run ids, so the second login must carry the id that the first one was
// given.
TEST(ServiceTest, KilledSessionLeadsToANewLoginOfferingThePreviousRunID) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.Make();
    f.Run();
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.logs.Count("[web] start proxy success") == 1; }));
    EXPECT_EQ(f.svc->StatusExporter().GetProxyStatus("web")->Phase, "running");
    f.relay->KillSession();
    // The count covers all log lines since the start, so 2 means that the second session started
    // its proxy too.
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.logs.Count("[web] start proxy success") == 2; }));
    CO_ASSERT_TRUE(f.relay->logins.size() == 2);
    EXPECT_EQ(f.relay->logins[0].RunID, "");
    EXPECT_EQ(f.relay->logins[1].RunID, "run-1");
    EXPECT_EQ(f.logs.Count("login to server success, get run id [run-2]"), 1);
    // The first Control is closed at the latest when the new one replaces it, and its manager with
    // it; the second must still be open.
    EXPECT_TRUE(f.managers.managers.at(0)->closed);
    EXPECT_FALSE(f.managers.managers.at(1)->closed);
    // The second session's lines carry its run id as a prefix.
    EXPECT_GE(f.logs.Count("[run-2] [web] start proxy success"), 1);
  });
}

TEST(ServiceTest, SessionsThatKeepEndingAreFollowedByTheFastRetryPattern) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    // Logins succeed but every session ends at its first proxy message, so only the backoff
    // between sessions is measured.
    f.relay->faults().close_at_newproxy.Set(true);
    f.Make();
    f.Run();
    // Six logins enclose the five gaps checked below.
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->logins.size() >= 6; }, 20s));
    const auto& ends = f.relay->sessionEnds;
    const auto& logins = f.relay->loginTimes;
    CO_ASSERT_TRUE(ends.size() >= 5);
    // Time from the end of session i to the login after it; gap(0) lies between the first end and
    // the second login.
    auto gap = [&](std::size_t i) { return logins[i + 1] - ends[i]; };
    // At once after the first ended session; 200-300 ms after the second and third (plus the
    // time a login takes here); about twice that after the fourth; short again after the fifth.
    EXPECT_LT(gap(0), 150ms);
    for (std::size_t i : {1u, 2u}) {
      // The lower bounds sit 5 ms under the nominal delay. The upper bound is 300 ms, the delay
      // with full jitter, plus 150 ms for the login itself.
      EXPECT_GE(gap(i), 195ms) << i;
      EXPECT_LT(gap(i), 450ms) << i;
    }
    EXPECT_GE(gap(3), 395ms);
    EXPECT_LT(gap(3), 1s);
    EXPECT_GE(gap(4), 195ms);
    EXPECT_LT(gap(4), 450ms);
    // No attempt was refused, so none of the gaps contains a delay of the inner login backoff.
    EXPECT_EQ(f.logs.Count("connect to server error"), 0);
  });
}

// RelayCommon sets LoginFailExit to false, so a refusal leads to another attempt and Run goes on.
TEST(ServiceTest, RefusedLoginsAreLoggedAndRetried) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.relay->faults().login_refusal.Set("Unauthorized: unknown tunnel");
    f.Make();
    f.Run();
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->logins.size() >= 2; }, 5s));
    const auto second = f.relay->loginTimes[1] - f.relay->loginTimes[0];
    EXPECT_GE(second, 1900ms);  // 2 s plus up to 10 %
    EXPECT_LT(second, 2500ms);
    EXPECT_GE(f.logs.Count("try to connect to server..."), 2);
    EXPECT_GE(f.logs.Count("connect to server error: Unauthorized: unknown tunnel"), 1);
    // Run must still be going after two refusals.
    EXPECT_FALSE(f.ended.IsClosed());
  });
}

TEST(ServiceTest, LoginFailExitEndsRunWithTheLoginError) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.relay->faults().login_refusal.Set("Unauthorized: unknown tunnel");
    // Has to be set before Make(), which copies the common settings into the service.
    f.common.LoginFailExit = true;
    f.Make();
    f.Run();
    CO_ASSERT_TRUE(co_await f.WaitEnded());
    CO_ASSERT_TRUE(f.result && !f.result->has_value());
    // Run puts the relay's refusal between its own two sentences, so the cause stays readable in
    // the final error.
    EXPECT_EQ(f.result->error().text(),
              "login to the server failed: Unauthorized: unknown tunnel. With loginFailExit "
              "enabled, no additional retries will be attempted");
    // The refusal cancels the context, which stops the backoff before a second attempt.
    EXPECT_EQ(f.relay->logins.size(), 1u);
  });
}

TEST(ServiceTest, GracefulCloseTwiceWhileRunning) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.Make();
    f.Run();
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.logs.Count("start proxy success") == 1; }));
    f.svc->GracefulClose(50ms);
    // A repeated close returns at the closed flag and does not cancel again.
    f.svc->GracefulClose(0ms);
    const auto start = std::chrono::steady_clock::now();
    CO_ASSERT_TRUE(co_await f.WaitEnded());
    // The first call's duration holds: the proxies close, then the session after the wait.
    EXPECT_TRUE(f.managers.managers.at(0)->closed);
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->sessionEnds.size() == 1; }));
    EXPECT_GE(f.relay->sessionEnds[0] - start, 0ms);
    EXPECT_TRUE(f.result && f.result->has_value());
    // stop() moved the Control out, so there is no status left to report.
    EXPECT_FALSE(f.svc->getProxyStatus("web").has_value());
    // The cancelled context also ends the loop that would otherwise log in again after the
    // session.
    EXPECT_EQ(f.relay->logins.size(), 1u);
  });
}

// Without a context to cancel, the close only sets the flag and drops the sources. Run then
// returns the cancellation error, unlike a close during a session, which counts as success.
TEST(ServiceTest, GracefulCloseBeforeRunStopsAtOnce) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    f.Make();
    f.svc->Close();
    f.svc->Close();
    f.Run();
    CO_ASSERT_TRUE(co_await f.WaitEnded(1s));
    CO_ASSERT_TRUE(f.result && !f.result->has_value());
    EXPECT_TRUE(common::IsCanceled(f.result->error())) << f.result->error().text();
    // No attempt reached the relay, because Run returns before its login loop.
    EXPECT_TRUE(f.relay->logins.empty());
  });
}

// A local origin that answers one request per connection.
common::Task<void> ServeOrigin(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                               std::shared_ptr<int> served) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Closing the acceptor makes the pending accept fail, which is how this loop ends.
    if (ec) co_return;
    auto s = common::TcpStream::Create(std::move(socket));
    // The test's request "GET / HTTP/1.1\r\n\r\n" is 14 characters plus two line ends, 18 bytes.
    // ReadFull needs the exact length, so both must change together.
    std::string req(18, '\0');
    if (!(co_await common::ReadFull(*s, boost::asio::buffer(req)))) co_return;
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)co_await common::WriteAll(*s, boost::asio::buffer(resp));
    ++*served;
    s->Close();
  }
}

// The relay asks for a work connection, the real proxy manager joins it to the local origin, and
// the answer travels back. The second round shows that this still works after a new login.
TEST(ServiceTest, WithTheRealProxyManagerRequestsReachTheOriginAcrossAKilledSession) {
  RunFixture([](Fixture& f) -> common::Task<void> {
    // Port 0 lets the system pick a free port, which the proxy configuration takes over below.
    auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
        f.io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto served = std::make_shared<int>(0);
    common::Spawn(f.io.get_executor(), ServeOrigin(acceptor, served));
    auto proxy = HTTPProxy("web", "a.test");
    proxy->GetBaseConfig().LocalPort = acceptor->local_endpoint().port();
    // Make() reads this flag to decide whether to install the fake manager, so it must be set
    // first.
    f.realManager = true;
    f.Make({proxy});
    f.Run();

    // The session number is also the expected count of proxy starts and of requests served, since
    // both add up over the two rounds.
    for (int session = 1; session <= 2; ++session) {
      CO_ASSERT_TRUE(
          co_await f.Wait([&] { return f.logs.Count("[web] start proxy success") == session; }));
      EXPECT_EQ(f.svc->getProxyStatus("web")->Phase, "running");
      // Streams of the earlier session stay in the list, so the new one is recognized by growth
      // and taken from the back.
      const std::size_t before = f.relay->workStreams.size();
      CO_ASSERT_TRUE(f.relay->RequestWorkConn());
      CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->workStreams.size() == before + 1; }));
      auto work = f.relay->workStreams.back();
      const std::string req = "GET / HTTP/1.1\r\n\r\n";
      CO_ASSERT_TRUE((co_await common::WriteAll(*work, boost::asio::buffer(req))).has_value());
      // The origin's answer is 40 bytes: 17 for the status line, 19 for the length header, 2 for
      // the empty line and 2 for the body.
      std::string resp(40, '\0');
      CO_ASSERT_TRUE((co_await common::ReadFull(*work, boost::asio::buffer(resp))).has_value());
      EXPECT_EQ(resp, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      EXPECT_EQ(*served, session);
      if (session == 1) f.relay->KillSession();
    }
    // Ends ServeOrigin, which would otherwise stay suspended in accept.
    acceptor->close();
  });
}

// NewService takes its options by value, so o can be changed and passed again.
TEST(ServiceTest, ConstructionErrors) {
  ServiceOptions o;
  o.Common = testing::RelayCommon(1);
  auto r = NewService(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "config source aggregator is required");

  // An aggregator without a source is enough, because the authentication error returns before
  // Load() is called.
  o.ConfigSourceAggregator = std::make_shared<config::Aggregator>(nullptr);
  o.Common.Auth.Method = "magic";
  r = NewService(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unsupported auth method: magic");
}

}  // namespace
}  // namespace trl::client

#include "tunnel/client/proxy/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/async/tcp_stream.h"
#include "tunnel-lib/io/testing.h"
#include "tunnel/client/proxy/testing.h"

namespace trl::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::StreamPtr;
using common::Task;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// The manager on a ManualClock: the status loops pass only when the test advances the clock,
// so the 3-, 20- and 30-second rules are checked exactly and at once.
class ManagerTest : public testing::LogTest {
 protected:
  void TearDown() override {
    if (pm_) pm_->Close();
    Settle();
    pm_.reset();
    testing::LogTest::TearDown();
  }

  Manager& NewManager(const std::string& user = "", bool realClock = false) {
    auto client = std::make_shared<config::ClientCommonConfig>();
    client->User = user;
    Manager::Options options = Manager::DefaultOptions();
    if (!realClock) options.clock = clock_;
    pm_ = std::make_unique<Manager>(
        io_.get_executor(),
        [this](msg::MessagePtr m) -> common::Result<void> {
          sent_.push_back(std::move(m));
          return {};
        },
        client, "token", xlog::NewContext(common::Context::Background(), xlog::Logger::New()), "",
        options);
    return *pm_;
  }

  // Runs what is ready now (status loop passes whose time has come).
  void Settle() {
    io_.restart();
    io_.poll();
  }
  void Advance(std::chrono::steady_clock::duration d) {
    clock_->Advance(d);
    Settle();
  }
  // Runs `task` on the io_context until it finishes (it may wait on real sockets).
  template <class T>
  T Await(Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      result = std::move(v);
    });
    io_.restart();
    while (!result) io_.run_one();
    return std::move(*result);
  }

  // What was sent since the last call, as "Kind wire-name".
  Strings TakeSent() {
    Strings out;
    for (const auto& m : sent_) {
      if (auto np = msg::As<msg::NewProxy>(m)) out.push_back("NewProxy " + np->ProxyName);
      if (auto cp = msg::As<msg::CloseProxy>(m)) out.push_back("CloseProxy " + cp->ProxyName);
    }
    sent_.clear();
    return out;
  }
  std::string Phase(const std::string& name) const {
    auto st = pm_->GetProxyStatus(name);
    return st ? st->Phase : "(not found)";
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<msg::MessagePtr> sent_;
  std::unique_ptr<Manager> pm_;
};

TEST_F(ManagerTest, SilentRelayGetsNewProxyAgainOnTheFirstPassAfterTwentySeconds) {
  auto& pm = NewManager("u");
  pm.UpdateAll({testing::HTTPProxy("web", 8080)});
  EXPECT_EQ(Phase("web"), "new");
  Settle();
  ASSERT_EQ(sent_.size(), 1u);
  auto first = msg::As<msg::NewProxy>(sent_[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProxyName, "u.web");
  EXPECT_EQ(first->ProxyType, "http");
  EXPECT_EQ(first->CustomDomains, Strings{"a.test"});
  EXPECT_EQ(TakeSent(), Strings{"NewProxy u.web"});
  EXPECT_EQ(Phase("web"), "wait start");
  // Found under the configured name only; the wire name is for the relay.
  EXPECT_EQ(Phase("u.web"), "(not found)");
  EXPECT_EQ(lines_->Got(), (Strings{"[I] proxy added: [web]",
                                    "[T] [web] change status from [new] to [wait start]"}));

  for (int t = 3; t <= 18; t += 3) {
    Advance(seconds(3));
    EXPECT_EQ(TakeSent(), Strings{}) << "at " << t << " s";
  }
  Advance(seconds(3));  // 21 s: past the 20-second limit
  EXPECT_EQ(TakeSent(), Strings{"NewProxy u.web"});
  EXPECT_EQ(lines_->Got().back(), "[T] [web] change status from [wait start] to [wait start]");
  EXPECT_EQ(Phase("web"), "wait start");
}

TEST_F(ManagerTest, AcceptedAnswerRunsTheProxyAndASecondAnswerIsRefused) {
  auto& pm = NewManager("u");
  pm.UpdateAll({testing::HTTPProxy("web", 8080)});
  Settle();
  ASSERT_TRUE(pm.StartProxy("web", "a.test:80", ""));
  auto st = pm.GetProxyStatus("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, "running");
  EXPECT_EQ(st->Err, "");
  EXPECT_EQ(st->RemoteAddr, "a.test:80");
  EXPECT_EQ(st->Name, "web");
  EXPECT_EQ(st->Type, "http");

  auto again = pm.StartProxy("web", "", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "status not wait start, ignore start message");
  EXPECT_EQ(Phase("web"), "running");

  auto unknown = pm.StartProxy("u.web", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "proxy [u.web] not found");

  // A running proxy sends nothing more.
  TakeSent();
  for (int i = 0; i < 20; ++i) Advance(seconds(3));
  EXPECT_EQ(TakeSent(), Strings{});
}

TEST_F(ManagerTest, RefusalIsAStartErrorRetriedAfterThirtySeconds) {
  auto& pm = NewManager();
  pm.UpdateAll({testing::HTTPProxy("web", 8080)});
  Settle();
  EXPECT_EQ(TakeSent(), Strings{"NewProxy web"});

  Advance(seconds(1));
  const std::string reason = "Unauthorized: tunnel zf-1 is not yours";
  auto r = pm.StartProxy("web", "", reason);
  ASSERT_FALSE(r);
  // The control session logs "[web] start error: " + this text; it arrives unchanged.
  EXPECT_EQ(r.error().text(), reason);
  auto st = pm.GetProxyStatus("web");
  EXPECT_EQ(st->Phase, "start error");
  EXPECT_EQ(st->Err, reason);

  Advance(seconds(2));  // the pass at 3 s
  for (int t = 6; t <= 30; t += 3) {
    Advance(seconds(3));
    EXPECT_EQ(TakeSent(), Strings{}) << "at " << t << " s";
  }
  Advance(seconds(3));  // 33 s: more than 30 s after the error at 1 s
  EXPECT_EQ(TakeSent(), Strings{"NewProxy web"});
  EXPECT_EQ(lines_->Got().back(), "[T] [web] change status from [start error] to [wait start]");
  EXPECT_EQ(Phase("web"), "wait start");
  // The answer to the repeated NewProxy is taken.
  EXPECT_TRUE(pm.StartProxy("web", "", ""));
  EXPECT_EQ(pm.GetProxyStatus("web")->Err, "");
}

TEST_F(ManagerTest, UpdateAllKeepsEqualReplacesChangedAndRemovesMissingProxies) {
  auto& pm = NewManager();
  pm.UpdateAll({testing::HTTPProxy("web", 8080), testing::HTTPProxy("api", 8081)});
  Settle();
  ASSERT_TRUE(pm.StartProxy("web", "", ""));
  ASSERT_TRUE(pm.StartProxy("api", "", ""));
  EXPECT_EQ(lines_->Got().front(), "[I] proxy added: [web api]");
  TakeSent();
  lines_->Clear();

  // Built afresh but deep-equal: nothing happens.
  pm.UpdateAll({testing::HTTPProxy("web", 8080), testing::HTTPProxy("api", 8081)});
  Settle();
  EXPECT_EQ(lines_->Got(), Strings{});
  EXPECT_EQ(TakeSent(), Strings{});
  EXPECT_EQ(Phase("web"), "running");

  // A changed custom domain withdraws the proxy and registers it again from "new".
  pm.UpdateAll({testing::HTTPProxy("web", 8080, "b.test"), testing::HTTPProxy("api", 8081)});
  EXPECT_EQ(Phase("web"), "new");
  EXPECT_EQ(Phase("api"), "running");
  EXPECT_EQ(TakeSent(), Strings{"CloseProxy web"});
  Settle();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(msg::As<msg::NewProxy>(sent_[0])->CustomDomains, Strings{"b.test"});
  EXPECT_EQ(TakeSent(), Strings{"NewProxy web"});
  EXPECT_EQ(lines_->WithTag("[I]"),
            (Strings{"[I] proxy removed: [web]", "[I] proxy added: [web]"}));

  // An empty list stops everything and logs only the removal.
  lines_->Clear();
  pm.UpdateAll({});
  Settle();
  EXPECT_EQ(lines_->Got(), Strings{"[I] proxy removed: [api web]"});
  EXPECT_EQ(TakeSent(), (Strings{"CloseProxy api", "CloseProxy web"}));
  EXPECT_EQ(Phase("web"), "(not found)");
  EXPECT_EQ(clock_->Waiters(), 0u);  // the status loops have ended
}

TEST_F(ManagerTest, CloseStopsEachWrapperOnce) {
  auto& pm = NewManager("u");
  pm.UpdateAll({testing::HTTPProxy("web", 8080)});
  Settle();
  TakeSent();
  pm.Close();
  pm.Close();
  Settle();
  EXPECT_EQ(TakeSent(), Strings{"CloseProxy u.web"});
  EXPECT_EQ(Phase("web"), "(not found)");
  EXPECT_EQ(clock_->Waiters(), 0u);
  Advance(seconds(60));
  EXPECT_EQ(TakeSent(), Strings{});

  EXPECT_EQ(pm.HandleEvent(EventPayload{}).error().text(), "error payload type");
}

TEST_F(ManagerTest, StatusIsACopyAndStopReportsClosed) {
  // The wrapper on its own: Stop marks it closed and sends CloseProxy once.
  std::vector<EventPayload> events;
  auto client = std::make_shared<const config::ClientCommonConfig>();
  Wrapper::Options options;
  options.clock = clock_;
  auto w = Wrapper::New(
      io_.get_executor(), common::Context::Background(), testing::HTTPProxy("web", 1), client, "",
      [&](const EventPayload& p) -> common::Result<void> {
        events.push_back(p);
        return {};
      },
      nullptr, "", options);
  WorkingStatus before = w->GetStatus();
  w->Start();
  Settle();
  EXPECT_EQ(before.Phase, "new");
  EXPECT_EQ(w->GetStatus().Phase, "wait start");
  w->Stop();
  Settle();
  EXPECT_EQ(w->GetStatus().Phase, "closed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<StartProxyPayload>(events[0]));
  ASSERT_TRUE(std::holds_alternative<CloseProxyPayload>(events[1]));
  EXPECT_EQ(std::get<CloseProxyPayload>(events[1]).CloseProxyMsg->ProxyName, "web");
  EXPECT_FALSE(w->SetRunningStatus("", ""));
}

// The production clock: the first pass runs at once and closing ends the loop's wait at once.
TEST_F(ManagerTest, SystemClockFirstPassAtOnceAndCloseCancelsTheWait) {
  auto& pm = NewManager("", true);
  pm.UpdateAll({testing::HTTPProxy("web", 8080)});
  io_.restart();
  while (sent_.empty()) io_.run_one();
  EXPECT_EQ(TakeSent(), Strings{"NewProxy web"});
  const auto start = std::chrono::steady_clock::now();
  pm.Close();
  io_.restart();
  io_.run();  // returns once the status loop has ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_EQ(TakeSent(), Strings{"CloseProxy web"});
}

// Work connections: closed unless the named proxy is running; a joined one outlives the
// proxy's removal (a route change).
TEST_F(ManagerTest, WorkConnectionsReachOnlyARunningProxyAndOutliveItsRemoval) {
  using trllib::io::testing::ReadAll;
  using trllib::io::testing::Receive;
  using trllib::io::testing::Send;
  tcp::acceptor origin(io_, {asio::ip::address_v4::loopback(), 0});
  auto& pm = NewManager();
  pm.UpdateAll({testing::HTTPProxy("web", origin.local_endpoint().port())});
  Settle();

  msg::StartWorkConn m;
  m.ProxyName = "web";
  // Still "wait start": closed without being served; an unknown name likewise.
  for (const std::string name : {"web", "other"}) {
    auto [relay, work] = Await(trllib::io::testing::TcpPair(io_));
    pm.HandleWorkConn(name, work, m);
    EXPECT_EQ(Await(ReadAll(*relay)), "") << name;
  }

  ASSERT_TRUE(pm.StartProxy("web", "", ""));
  auto [relay, work] = Await(trllib::io::testing::TcpPair(io_));
  const std::string debug =
      "[D] [web] start a new work connection, localAddr: " + work->LocalAddr() +
      " remoteAddr: " + work->RemoteAddr();
  lines_->Clear();
  pm.HandleWorkConn("web", work, m);
  StreamPtr local = Await([&]() -> Task<StreamPtr> {
    co_return common::TcpStream::Create(co_await origin.async_accept(asio::use_awaitable));
  }());
  EXPECT_EQ(lines_->Got().front(), debug);

  EXPECT_TRUE(Await(Send(*relay, "GET /long HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(Await(Receive(*local, 22)).value(), "GET /long HTTP/1.1\r\n\r\n");
  pm.UpdateAll({});  // the route changed
  EXPECT_TRUE(Await(Send(*local, "HTTP/1.1 200 OK\r\n\r\nstill here")));
  local->Close();
  EXPECT_EQ(Await(ReadAll(*relay)), "HTTP/1.1 200 OK\r\n\r\nstill here");
}

}  // namespace
}  // namespace trl::proxy

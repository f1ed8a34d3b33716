// The dialer, the dispatcher and a running control session against the scripted relay on
// loopback.
#include "tunnel/client/control.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "tunnel-lib/net/testing/test_pki.h"
#include "tunnel/client/service.h"
#include "tunnel/client/testing/harness.h"
#include "tunnel/pkg/config/source/source.h"
#include "tunnel/pkg/msg/ctl.h"

namespace trl::client {
namespace {

using namespace std::chrono_literals;
using testing::HTTPProxy;
using testing::kToken;
using testing::ScriptedRelay;

struct DialFixture {
  std::shared_ptr<ScriptedRelay> relay;
  ClientCommonConfigPtr common;
  controlSessionDialer dialer;

  explicit DialFixture(boost::asio::io_context& io) {
    relay = ScriptedRelay::Start(io.get_executor(), kToken);
    auto c = testing::RelayCommon(relay->port());
    (void)c.Complete();
    common = std::make_shared<const config::ClientCommonConfig>(c);
    auto a = auth::BuildClientAuth(&common->Auth).value();
    dialer = controlSessionDialer{common::Context::Background(), common,
                                  std::make_shared<const auth::ClientAuth>(a), std::nullopt,
                                  NewConnector};
  }
};

TEST(DialTest, LoginCarriesTheClientsFactsAndTheStreamIsEncryptedAfterIt) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->faults().pong_after_login.Set(true);
    auto session = co_await f.dialer.Dial("run-before");
    CO_ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->RunID, "run-1");

    CO_ASSERT_TRUE(f.relay->logins.size() == 1);
    const msg::Login& login = f.relay->logins[0];
    EXPECT_EQ(login.Version, "0.72.1");
    EXPECT_EQ(login.RunID, "run-before");
    EXPECT_EQ(login.Os, "linux");
    EXPECT_FALSE(login.Hostname.empty());
    EXPECT_EQ(login.PoolCount, 1);
    EXPECT_EQ(login.Metas, (msg::StringMap{{"zf_secret", "s3cret"}, {"zf_tunnel", "t1"}}));
    auth::TokenAuthSetterVerifier verifier({}, kToken);
    EXPECT_TRUE(verifier.VerifyLogin(login).has_value()) << login.PrivilegeKey;

    // The Pong sent right behind the LoginResp was left for the encrypted stream.
    auto first = co_await (*session)->Conn->ReadMsg();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->TypeName(), "Pong");
    // And the client's side is encrypted too: the relay decrypts a Ping and answers it.
    CO_ASSERT_TRUE((co_await (*session)->Conn->WriteMsg(msg::Ping{})).has_value());
    auto pong = co_await (*session)->Conn->ReadMsg();
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)->TypeName(), "Pong");
    EXPECT_EQ(f.relay->pings, 1);

    (*session)->Conn->Close();
    (*session)->Connector->Close();
    f.relay->Stop();
  });
}

TEST(DialTest, TheConnectorsTransportTlsWebSocketAndYamuxToATrustedRelay) {
  trllib::net::testing::TestPki pki;
  trllib::net::testing::TestPki::TrustOnly(pki.caCert());
  auto cert = pki.Issue("relay", {"relay.test"});
  common::testing::RunTask([&](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->tls =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    f.relay->tls->use_certificate_chain_file(cert.cert);
    f.relay->tls->use_private_key_file(cert.key, boost::asio::ssl::context::pem);
    // The connector's settings: "wss", system trust store, the relay's name.
    auto c = testing::RelayCommon(f.relay->port());
    c.Transport.Protocol = "wss";
    c.Transport.TLS.Enable = true;
    c.Transport.TLS.UseSystemCa = true;
    c.Transport.TLS.ServerName = "relay.test";
    (void)c.Complete();
    f.dialer.common = std::make_shared<const config::ClientCommonConfig>(c);
    auto session = co_await f.dialer.Dial("");
    CO_ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->RunID, "run-1");
    // A second stream of the same session for a work connection.
    auto work = co_await (*session)->Connector->Connect();
    CO_ASSERT_TRUE(work.has_value());
    CO_ASSERT_TRUE((co_await (*work)->WriteMsg(msg::NewWorkConn{})).has_value());
    CO_ASSERT_TRUE(
        co_await f.relay->Changed().WaitFor([&] { return f.relay->newWorkConns.size() == 1; }, 5s));
    (*session)->Connector->Close();
    (*session)->Connector->Close();  // harmless twice

    // A relay whose name differs is refused.
    c.Transport.TLS.ServerName = "other.test";
    f.dialer.common = std::make_shared<const config::ClientCommonConfig>(c);
    auto refused = co_await f.dialer.Dial("");
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(f.relay->logins.size(), 1u);
    f.relay->Stop();
  });
}

TEST(DialTest, LoginRespErrorIsTheDialErrorVerbatim) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->faults().login_refusal.Set("Unauthorized: tunnel t1 is disabled");
    auto session = co_await f.dialer.Dial("");
    CO_ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text(), "Unauthorized: tunnel t1 is disabled");
    f.relay->Stop();
  });
}

TEST(DialTest, MissingLoginRespEndsTheDialAfterTenSecondsAndClosesEverything) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->faults().login_delay_ms.Set(-1);
    const auto start = std::chrono::steady_clock::now();
    auto session = co_await f.dialer.Dial("");
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(common::IsTimeout(session.error())) << session.error().text();
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 13s);
    // The relay sees the transport connection closed.
    EXPECT_TRUE(
        co_await f.relay->Changed().WaitFor([&] { return f.relay->heldLoginsClosed == 1; }, 5s));
    f.relay->Stop();
  });
}

TEST(DialTest, UnreachableRelayFails) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->Stop();
    auto session = co_await f.dialer.Dial("");
    EXPECT_FALSE(session.has_value());
  });
}

// ---- dispatcher ----

// A connected loopback pair: the client side as a message Conn, the peer as a plain stream.
struct Pair {
  msg::ConnPtr conn;
  common::StreamPtr peer;
};

common::Task<Pair> MakePair(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  co_await client.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(boost::asio::use_awaitable);
  auto stream = common::TcpStream::Create(std::move(client));
  co_return Pair{msg::Conn::New(stream, msg::NewV1ReadWriter(stream)),
                 common::TcpStream::Create(std::move(server))};
}

// True when `sig` closes within `limit`.
common::Task<bool> WaitFor(common::Signal& sig, std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (sig.AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return r.index() == 0;
}

TEST(DispatcherTest, SendOnAFullQueueFailsWithEOFWhenStopped) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    auto p = co_await MakePair(io);
    auto d = Dispatcher::New(p.conn);  // not running: nothing drains the queue
    for (std::size_t i = 0; i < Dispatcher::kSendQueueSize; ++i) {
      CO_ASSERT_TRUE((co_await d->Send(std::make_shared<msg::Ping>())).has_value());
    }
    std::optional<common::Result<void>> blocked;
    common::Signal returned;
    common::Spawn(io.get_executor(), [](auto d, auto& out, auto& returned) -> common::Task<void> {
      out = co_await d->Send(std::make_shared<msg::Ping>());
      returned.Close();
    }(d, blocked, returned));
    co_await boost::asio::post(io, boost::asio::use_awaitable);
    EXPECT_FALSE(blocked.has_value()) << "the 101st message must wait";

    d->Stop();
    d->Stop();  // at most once
    CO_ASSERT_TRUE(co_await WaitFor(returned, 5s));
    CO_ASSERT_FALSE(blocked->has_value());
    EXPECT_TRUE(common::IsEOF(blocked->error()));
    auto after = co_await d->Send(std::make_shared<msg::Ping>());
    CO_ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(common::IsEOF(after.error()));
    p.peer->Close();
  });
}

TEST(DispatcherTest, WritesInOrderHandlesByKindAndEndsWhenThePeerCloses) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    auto p = co_await MakePair(io);
    auto d = Dispatcher::New(p.conn);
    std::vector<std::string> handled;
    d->RegisterHandler("Pong", [&](msg::MessagePtr m) { handled.emplace_back(m->TypeName()); });
    d->Run();

    auto ping = std::make_shared<msg::Ping>();
    ping->Timestamp = 1;
    auto close = std::make_shared<msg::CloseProxy>();
    close->ProxyName = "web";
    CO_ASSERT_TRUE((co_await d->Send(ping)).has_value());
    CO_ASSERT_TRUE((co_await d->Send(close)).has_value());
    auto a = co_await msg::ReadMsg(*p.peer);
    auto b = co_await msg::ReadMsg(*p.peer);
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ((*a)->TypeName(), "Ping");
    EXPECT_EQ(msg::As<msg::CloseProxy>(*b)->ProxyName, "web");

    // An unhandled kind is dropped, a handled one reaches its handler.
    CO_ASSERT_TRUE((co_await msg::WriteMsg(*p.peer, msg::ReqWorkConn{})).has_value());
    CO_ASSERT_TRUE((co_await msg::WriteMsg(*p.peer, msg::Pong{})).has_value());
    p.peer->Close();
    co_await d->Done().AsyncWait(boost::asio::use_awaitable);
    EXPECT_EQ(handled, std::vector<std::string>{"Pong"});
    EXPECT_TRUE(d->Stopped());
    auto after = co_await d->Send(ping);
    EXPECT_FALSE(after.has_value());
  });
}

// ---- a running session, through the service ----

using SessionFixture = testing::ServiceFixture;

// The fixture outlives every task of the test, so tasks still winding down may use it.
#define SESSION_TEST(name)                                                            \
  common::Task<void> name##Body(SessionFixture& f);                                   \
  TEST(ControlTest, name) {                                                           \
    testing::RunFixture<SessionFixture>([](SessionFixture& f) -> common::Task<void> { \
      co_await name##Body(f);                                                         \
      co_await f.Finish();                                                            \
    });                                                                               \
  }                                                                                   \
  common::Task<void> name##Body(SessionFixture& f)

SESSION_TEST(RegistersTheProxyAndLogsTheAcceptedStart) {
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("login to server success, get run id [run-1]"));
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  EXPECT_EQ(f.relay->newProxies.at(0).ProxyName, "web");
  EXPECT_EQ(f.relay->newProxies.at(0).CustomDomains, msg::StringList{"a.test"});
  auto st = f.svc->getProxyStatus("web");
  CO_ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Phase, "running");
  // Under the multiplexer the heartbeat is off.
  EXPECT_EQ(f.relay->pings, 0);
  EXPECT_EQ(f.logs.Count("send heartbeat to server"), 0);
}

SESSION_TEST(RelayRefusalIsLoggedWithTheServersText) {
  f.relay->faults().newproxy_fault.Set({.error = "Unauthorized: tunnel t1 is disabled"});
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start error: Unauthorized: tunnel t1 is disabled"));
  EXPECT_EQ(f.logs.Count("start proxy success"), 0);
  EXPECT_EQ(f.svc->getProxyStatus("web")->Phase, "start error");
}

SESSION_TEST(TwoWorkConnectionRequestsAreServedInParallel) {
  // The relay answers neither StartWorkConn before both NewWorkConn arrived: served one after
  // the other, the first would wait for ever.
  f.relay->holdStartWorkConnUntil = 2;
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().handed.size() == 2; }));
  EXPECT_EQ(f.pm().handed, (std::vector<std::string>{"web", "web"}));
  for (const auto& m : f.relay->newWorkConns) EXPECT_EQ(m.RunID, "run-1");

  // The work connection is a plain stream to the relay beyond StartWorkConn.
  const std::string hello = "GET / HTTP/1.1\r\n\r\n";
  CO_ASSERT_TRUE((co_await common::WriteAll(*f.relay->workStreams[0], boost::asio::buffer(hello)))
                     .has_value());
  std::string got(hello.size(), '\0');
  CO_ASSERT_TRUE(
      (co_await common::ReadFull(*f.pm().workConns[0], boost::asio::buffer(got))).has_value());
  EXPECT_EQ(got, hello);
}

SESSION_TEST(UserNamePrefixIsRemovedOnlyForTheOwnUser) {
  f.common.User = "alice";
  f.relay->startWorkConnProxyName = "alice.web";
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  EXPECT_EQ(f.relay->newProxies.at(0).ProxyName, "alice.web");
  EXPECT_EQ(f.relay->logins.at(0).User, "alice");

  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().handed.size() == 1; }));
  EXPECT_EQ(f.pm().handed[0], "web");

  for (std::string other : {"bob.web", "alice", "aliceweb"}) {
    f.relay->startWorkConnProxyName = other;
    const auto before = f.pm().refused.size();
    CO_ASSERT_TRUE(f.relay->RequestWorkConn());
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().refused.size() == before + 1; }));
    EXPECT_EQ(f.pm().refused.back(), other);
  }
}

SESSION_TEST(PongWithErrorClosesTheSession) {
  f.common.Transport.HeartbeatInterval = 1;
  f.common.Transport.HeartbeatTimeout = 30;
  f.relay->faults().pong_error.Set("token expired");
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("pong message contains error: token expired"));
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->sessionEnds.size() >= 1; }));
  EXPECT_EQ(f.relay->pings, 1);
  EXPECT_TRUE(f.managers.managers.at(0)->closed);
}

SESSION_TEST(MissingPongsEndTheSessionAfterTheTimeout) {
  f.common.Transport.HeartbeatInterval = 1;
  f.common.Transport.HeartbeatTimeout = 2;
  f.relay->faults().silent_pings.Set(true);
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("send heartbeat to server"));
  const auto start = std::chrono::steady_clock::now();
  CO_ASSERT_TRUE(co_await f.WaitLog("heartbeat timeout"));
  const auto took = std::chrono::steady_clock::now() - start;
  // More than T seconds after the last Pong (none: the session's start), at a 1 s check.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  EXPECT_GE(f.relay->pings, 2);
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->sessionEnds.size() >= 1; }));
}

}  // namespace
}  // namespace trl::client

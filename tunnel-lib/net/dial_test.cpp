#include "tunnel-lib/net/dial.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/proxy.h"

namespace trllib::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::ContextPtr;
using common::Result;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using namespace std::chrono_literals;
using common::kTuple;

// An in-memory stream that records what is written and whether it was closed.
class FakeStream final : public common::Stream {
 public:
  explicit FakeStream(asio::any_io_executor ex, std::string name = "")
      : ex_(std::move(ex)), name(std::move(name)) {}
  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer, IoHandler h) override {
    asio::post(ex_,
               [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, std::size_t{0}); });
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    for (const auto& buf : b) written.append(static_cast<const char*>(buf.data()), buf.size());
    asio::post(ex_, [h = std::move(h), n = b.size()]() mutable {
      std::move(h)(boost::system::error_code{}, n);
    });
  }
  void Close() override { closed = true; }
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

  asio::any_io_executor ex_;
  std::string name;
  std::string written;
  bool closed = false;
};

DialOption FakeDialer(std::shared_ptr<FakeStream> s, std::string* dialled = nullptr) {
  return WithDialer(
      [s, dialled](ContextPtr, std::string network, std::string addr) -> Task<Result<StreamPtr>> {
        if (dialled) *dialled = network + " " + addr;
        co_return StreamPtr(s);
      });
}

AfterHook Recording(std::uint64_t priority, std::string name, std::vector<std::string>* log) {
  return AfterHook{
      priority,
      [name, log](ContextPtr ctx, StreamPtr conn, std::string addr) -> Task<Result<HookResult>> {
        log->push_back(name + "@" + addr);
        co_return HookResult{ctx, conn};
      }};
}

std::vector<std::string> Want() {
  return {"before-1@relay.test:443", "before-2@relay.test:443", "first@relay.test:443",
          "a@relay.test:443",        "b@relay.test:443",        "auth",
          "last@relay.test:443"};
}

TEST(DialContext, HooksRunInOrderAndShareThePerDialMetadata) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto fake = std::make_shared<FakeStream>(io.get_executor());
    std::vector<std::string> log;
    std::string dialled;
    std::optional<ProxyAuth> seen;
    AfterHook readsAuth{
        50, [&](ContextPtr ctx, StreamPtr conn, std::string) -> Task<Result<HookResult>> {
          log.push_back("auth");
          std::any v = GetDialMetas(ctx)->Get(kProxyAuthKey);
          seen = std::any_cast<std::optional<ProxyAuth>>(v);
          co_return HookResult{ctx, conn};
        }};
    auto before = [&](std::string name) {
      return WithBeforeHook(BeforeHook{[&log, name](ContextPtr ctx, const std::string& addr) {
        log.push_back("before-" + name + "@" + addr);
        return ctx;
      }});
    };
    std::vector<DialOption> opts;
    opts.push_back(FakeDialer(fake, &dialled));
    opts.push_back(WithAfterHook(Recording(UINT64_MAX, "last", &log)));
    opts.push_back(WithAfterHook(Recording(10, "a", &log)));
    opts.push_back(before("1"));
    opts.push_back(WithAfterHook(readsAuth));
    opts.push_back(WithAfterHook(Recording(10, "b", &log)));
    opts.push_back(WithAfterHook(Recording(0, "first", &log)));
    opts.push_back(WithProxyAuth(ProxyAuth{"u", "p"}));
    opts.push_back(before("2"));
    auto conn = co_await DialContext(common::Context::Background(), "relay.test:443", opts);
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(*conn, fake);
    EXPECT_EQ(dialled, "tcp relay.test:443");
    EXPECT_EQ(log, Want());
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Username, "u");
    EXPECT_EQ(seen->Passwd, "p");
  });
}

TEST(DialContext, FailingHookClosesTheStreamOfThatMoment) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto first = std::make_shared<FakeStream>(io.get_executor(), "tcp");
    auto second = std::make_shared<FakeStream>(io.get_executor(), "wrapped");
    AfterHook wrap{1, [second](ContextPtr ctx, StreamPtr, std::string) -> Task<Result<HookResult>> {
                     co_return HookResult{ctx, second};
                   }};
    AfterHook fail{2, [](ContextPtr, StreamPtr, std::string) -> Task<Result<HookResult>> {
                     co_return common::Error("handshake refused");
                   }};
    std::vector<DialOption> opts = {FakeDialer(first), WithAfterHook(fail), WithAfterHook(wrap)};
    auto conn = co_await DialContext(common::Context::Background(), "h:1", opts);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "handshake refused");
    EXPECT_TRUE(second->closed);
  });
}

TEST(DialContext, CustomTLSHeadByteOnlyWithTLSAndNotDisabled) {
  struct Case {
    bool tls, disabled;
    std::string want;
  };
  for (const Case& c : {Case{true, false, "\x17"}, Case{true, true, ""}, Case{false, false, ""}}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto fake = std::make_shared<FakeStream>(io.get_executor());
      std::vector<DialOption> opts = {
          FakeDialer(fake),
          WithAfterHook(AfterHook{10, DialHookCustomTLSHeadByte(c.tls, c.disabled)})};
      auto conn = co_await DialContext(common::Context::Background(), "h:1", opts);
      CO_ASSERT_TRUE(conn);
      EXPECT_EQ(fake->written, c.want) << c.tls << c.disabled;
    });
  }
}

TEST(DialContext, RefusesBeforeConnecting) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  struct Case {
    std::vector<DialOption> opts;
    std::string addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{WithProxy("ftp", target)},
       "relay.test:443",
       "ProxyType must be http, https, socks5 or ntlm, not [ftp]"},
      {{WithProtocol("kcp")},
       "relay.test",
       "dial udp relay.test: address relay.test: missing port in address"},
      {{WithProtocol("udp")}, target, "unsupport protocol: udp"},
      {{}, "relay.test", "dial tcp relay.test: address relay.test: missing port in address"},
      {{}, "::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    RunTask([&](asio::io_context&) -> Task<void> {
      auto conn = co_await DialContext(common::Context::Background(), c.addr, c.opts);
      CO_ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.want);
    });
  }
  // Nothing reached the listener.
  listener.non_blocking(true);
  boost::system::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(DialContext, TcpConnectHonoursLocalAddressKeepAliveAndRefusal) {
  RunTask([](asio::io_context& io) -> Task<void> {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string target = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    std::vector<DialOption> opts = {WithLocalAddr("127.0.0.2"), WithKeepAlive(7200s),
                                    WithTimeout(5s)};
    auto conn = co_await DialContext(common::Context::Background(), target, opts);
    CO_ASSERT_TRUE(conn);
    auto [ec, peer] = co_await listener.async_accept(kTuple);
    CO_ASSERT_FALSE(ec);
    EXPECT_EQ(peer.remote_endpoint().address().to_string(), "127.0.0.2");
    auto* tcpStream = dynamic_cast<common::TcpStream*>(conn->get());
    CO_ASSERT_TRUE(tcpStream != nullptr);
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    ::getsockopt(tcpStream->socket().native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    len = sizeof idle;
    ::getsockopt(tcpStream->socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 7200);
    (*conn)->Close();

    // A name goes through the resolver and each address is tried in turn.
    std::vector<DialOption> none;
    auto byName =
        co_await DialContext(common::Context::Background(),
                             "localhost:" + std::to_string(listener.local_endpoint().port()), none);
    CO_ASSERT_TRUE(byName);
    (*byName)->Close();
    boost::system::error_code v6;
    tcp::acceptor listener6(io);
    listener6.open(tcp::v6(), v6);
    if (!v6) listener6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), v6);
    if (!v6) {
      listener6.listen();
      auto bracketed =
          co_await DialContext(common::Context::Background(),
                               "[::1]:" + std::to_string(listener6.local_endpoint().port()), none);
      CO_ASSERT_TRUE(bracketed);
      EXPECT_EQ((*bracketed)->RemoteAddr(),
                "[::1]:" + std::to_string(listener6.local_endpoint().port()));
      (*bracketed)->Close();
    }

    const unsigned short port = listener.local_endpoint().port();
    listener.close();
    auto refused =
        co_await DialContext(common::Context::Background(), "127.0.0.1:" + std::to_string(port),
                             std::vector<DialOption>());
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
  });
}

TEST(DialContext, ConnectTimeoutAndCancelEndAStalledDial) {
  RunTask([](asio::io_context& io) -> Task<void> {
    // A listener whose accept queue is full drops further connection attempts.
    tcp::acceptor listener(io);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener.listen(0);
    const std::string target = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < 8; ++i) {
      fillers.push_back(std::make_unique<tcp::socket>(io));
      fillers.back()->async_connect(listener.local_endpoint(), [](boost::system::error_code) {});
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<DialOption> shortTimeout = {WithTimeout(300ms)};
    auto timedOut = co_await DialContext(common::Context::Background(), target, shortTimeout);
    CO_ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().text(), "dial tcp " + target + ": i/o timeout");
    EXPECT_TRUE(common::IsTimeout(timedOut.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A server that accepts and then never answers the handshake: cancelling the context
    // closes the connection held by the dial.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket held(io);
    silent.async_accept(held, [](boost::system::error_code) {});
    auto ctx = common::Context::WithCancel(common::Context::Background());
    asio::steady_timer cancel(io, 100ms);
    cancel.async_wait([ctx](boost::system::error_code) { ctx->Cancel(); });
    auto tls = NewSystemTLSConfig("relay.test");
    CO_ASSERT_TRUE(tls);
    std::vector<DialOption> wss = {WithTLSConfigAndPriority(*tls, 100),
                                   WithAfterHook({110, DialHookWebsocket("relay.test")})};
    auto stalled = co_await DialContext(
        ctx, "127.0.0.1:" + std::to_string(silent.local_endpoint().port()), wss);
    CO_ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text(), "context canceled");
    for (auto& f : fillers) f->close();
  });
}

TEST(ParseProxyURL, SchemeHostAndCredentials) {
  struct Case {
    std::string text;
    std::string type, addr;
    std::optional<std::string> user, pass;
  };
  const std::vector<Case> cases = {
      {"", "", "", std::nullopt, std::nullopt},
      {"http://127.0.0.1:3128", "http", "127.0.0.1:3128", std::nullopt, std::nullopt},
      {"http://u%40x:p%3Aw@proxy.test:8080/path?q", "http", "proxy.test:8080", "u@x", "p:w"},
      {"HTTPS://user@[::1]:443", "https", "[::1]:443", "user", ""},
      {"socks5://a:b@10.0.0.1:1080", "socks5", "10.0.0.1:1080", "a", "b"},
      {"ntlm://DOM%5Cuser:pw@proxy:80", "ntlm", "proxy:80", "DOM\\user", "pw"},
  };
  for (const Case& c : cases) {
    auto r = ParseProxyURL(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->type, c.type) << c.text;
    EXPECT_EQ(r->addr, c.addr) << c.text;
    EXPECT_EQ(r->auth.has_value(), c.user.has_value()) << c.text;
    if (r->auth && c.user) {
      EXPECT_EQ(r->auth->Username, *c.user);
      EXPECT_EQ(r->auth->Passwd, *c.pass);
    }
  }
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://a%zz@h:1", "parse \"http://a%zz@h:1\": invalid URL escape \"%zz\""},
      {"http://h:1\n", "parse \"http://h:1\\n\": net/url: invalid control character in URL"},
      {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [text, want] : errors) {
    auto r = ParseProxyURL(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want);
  }
}

}  // namespace
}  // namespace trllib::net

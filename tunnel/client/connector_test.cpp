// The connector against relay stand-ins built from the server roles of the same layers: TLS,
// WebSocket and a yamux server session that echoes every stream, over TCP or over KCP; and a
// QUIC server that echoes every stream of its connections.
#include "tunnel/client/connector.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/testing/test_pki.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"
#include "tunnel/client/quic_transport.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/read_writer.h"

namespace trl::client {
namespace {

namespace asio = boost::asio;

// These tests are a program that offers "quic", as trl-client is.
[[maybe_unused]] const bool kQuicEnabled = (trl::client::EnableQuicTransport(), true);
namespace net = trllib::net;
namespace wire = trl::wire;
using asio::ip::tcp;
using common::kTuple;
using common::Task;
using common::testing::RunTask;

// Echoes what `s` reads back into it until it ends.
Task<void> Echo(common::StreamPtr s) {
  char buf[4096];
  for (;;) {
    auto n = co_await common::ReadSome(*s, asio::buffer(buf));
    if (!n) break;
    if (!co_await common::WriteAll(*s, asio::buffer(buf, *n))) break;
  }
  s->Close();
}

// Accepts transport connections, runs a yamux server session on each and echoes its streams.
class MuxRelay {
 public:
  MuxRelay(asio::io_context& io, const net::testing::KeyPair& cert)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        ctx_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)) {
    ctx_->use_certificate_chain_file(cert.cert);
    ctx_->use_private_key_file(cert.key, asio::ssl::context::pem);
    common::Spawn(io.get_executor(), Accept(this));
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int transports = 0;
  std::vector<trllib::yamux::SessionPtr> sessions;
  void Stop() {
    acceptor_.close();
    for (auto& s : sessions) s->Close();
  }

  static Task<void> Serve(trllib::yamux::SessionPtr session) {
    for (;;) {
      auto s = co_await session->AcceptStream();
      if (!s) co_return;
      common::Spawn((*s)->get_executor(), Echo(*s));
    }
  }

 private:
  static Task<void> Accept(MuxRelay* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++self->transports;
      auto tls = net::TlsStream::Server(common::TcpStream::Create(std::move(socket)), self->ctx_);
      auto ws = co_await net::WebSocketStream::Accept(tls);
      if (!ws) continue;
      auto session = trllib::yamux::Session::Server(*ws);
      if (!session) continue;
      self->sessions.push_back(*session);
      common::Spawn(self->acceptor_.get_executor(), Serve(*session));
    }
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

// Accepts KCP sessions on UDP: reads the custom first byte when one is expected, runs TLS when
// it is on, then a yamux server session that echoes its streams.
class KcpMuxRelay {
 public:
  KcpMuxRelay(asio::io_context& io, const net::testing::KeyPair* cert, bool first_byte)
      : listener_(
            net::kcp::Listener::Listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0})
                .value()),
        first_byte_(first_byte) {
    if (cert) {
      ctx_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx_->use_certificate_chain_file(cert->cert);
      ctx_->use_private_key_file(cert->key, asio::ssl::context::pem);
    }
    common::Spawn(io.get_executor(), Accept(this));
  }
  unsigned short port() const { return listener_->LocalEndpoint().port(); }
  int transports = 0;
  std::string first;  // the byte read before TLS
  std::vector<trllib::yamux::SessionPtr> sessions;
  void Stop() {
    listener_->Close();
    for (auto& s : sessions) s->Close();
  }

 private:
  static Task<void> Accept(KcpMuxRelay* self) {
    for (;;) {
      auto session = co_await self->listener_->Accept();
      if (!session) co_return;
      ++self->transports;
      common::StreamPtr conn = *session;
      if (self->first_byte_) {
        char byte = 0;
        if (!co_await common::ReadFull(*conn, asio::buffer(&byte, 1))) continue;
        self->first.assign(1, byte);
      }
      if (self->ctx_) conn = net::TlsStream::Server(conn, self->ctx_);
      auto mux = trllib::yamux::Session::Server(conn);
      if (!mux) continue;
      self->sessions.push_back(*mux);
      common::Spawn(conn->get_executor(), MuxRelay::Serve(*mux));
    }
  }
  net::kcp::ListenerPtr listener_;
  std::shared_ptr<asio::ssl::context> ctx_;
  bool first_byte_;
};

// Accepts QUIC connections (ALPN "trl") and echoes every stream the client opens on them.
class QuicRelay {
 public:
  QuicRelay(asio::io_context& io, const net::testing::KeyPair& cert)
      : server_(net::quic::Listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                  {cert.cert, cert.key})
                    .value()) {
    common::Spawn(io.get_executor(), Accept(this));
  }
  unsigned short port() const { return server_->LocalEndpoint().port(); }
  std::vector<net::quic::ConnectionPtr> connections;
  void Stop() { server_->Close(); }

 private:
  static Task<void> Accept(QuicRelay* self) {
    for (;;) {
      auto conn = co_await self->server_->Accept();
      if (!conn) co_return;
      self->connections.push_back(*conn);
      common::Spawn((*conn)->get_executor(), Serve(*conn));
    }
  }
  static Task<void> Serve(net::quic::ConnectionPtr conn) {
    for (;;) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      common::Spawn((*s)->get_executor(), Echo(*s));
    }
  }
  net::quic::ServerPtr server_;
};

std::shared_ptr<config::ClientCommonConfig> WssConfig(unsigned short port) {
  auto cfg = std::make_shared<config::ClientCommonConfig>();
  cfg->ServerAddr = "127.0.0.1";
  cfg->ServerPort = port;
  cfg->Transport.Protocol = "wss";
  cfg->Transport.TLS.Enable = true;
  cfg->Transport.TLS.UseSystemCa = true;
  cfg->Transport.TLS.ServerName = "relay.test";
  cfg->Complete();
  cfg->Transport.ProxyURL.clear();
  return cfg;
}

Task<std::string> Echoed(common::Stream& s, std::string text) {
  if (!co_await common::WriteAll(s, asio::buffer(text))) co_return "write failed";
  std::string got(text.size(), '\0');
  if (auto r = co_await common::ReadFull(s, asio::buffer(got)); !r) co_return r.error().text();
  co_return got;
}

// Closes `connector` twice (both succeed), checks that both streams it gave then fail to read,
// and returns what a Connect after the close gives.
Task<common::Result<common::StreamPtr>> CloseEndsStreams(const ConnectorPtr& connector,
                                                         common::StreamPtr control,
                                                         common::StreamPtr work) {
  EXPECT_TRUE(connector->Close());
  EXPECT_TRUE(connector->Close());
  char byte;
  for (auto* s : {&control, &work}) {
    auto r = co_await common::ReadSome(**s, asio::buffer(&byte, 1));
    EXPECT_FALSE(r);
  }
  co_return co_await connector->Connect();
}

TEST(Connector, WssCarriesEveryStreamInOneSessionAndCloseEndsThem) {
  net::testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  net::testing::TestPki::TrustOnly(pki.caCert());
  RunTask([&](asio::io_context& io) -> Task<void> {
    MuxRelay relay(io, cert);
    auto connector = NewConnector(common::Context::Background(), WssConfig(relay.port()));
    auto opened = co_await connector->Open();
    CO_ASSERT_TRUE(opened);
    auto control = co_await connector->Connect();
    auto work = co_await connector->Connect();
    CO_ASSERT_TRUE(control && work);
    EXPECT_EQ(co_await Echoed(**control, "login"), "login");
    EXPECT_EQ(co_await Echoed(**work, "work"), "work");
    EXPECT_EQ(relay.transports, 1);

    auto late = co_await CloseEndsStreams(connector, *control, *work);
    EXPECT_FALSE(late);
    relay.Stop();
  });
}

// "kcp" dials a KCP session and layers the first byte, TLS and yamux on it as "tcp" does: one
// session carries every stream.
TEST(Connector, KcpCarriesEveryStreamInOneSession) {
  net::testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  net::testing::TestPki::TrustOnly(pki.caCert());
  struct Case {
    const char* name;
    bool tls;
    bool first_byte;
  };
  for (const Case& c : {Case{"TLS with the first byte", true, true}, Case{"TLS", true, false},
                        Case{"plain", false, false}}) {
    SCOPED_TRACE(c.name);
    RunTask([&](asio::io_context& io) -> Task<void> {
      KcpMuxRelay relay(io, c.tls ? &cert : nullptr, c.first_byte);
      auto cfg = WssConfig(relay.port());
      cfg->Transport.Protocol = "kcp";
      cfg->Transport.TLS.Enable = c.tls;
      cfg->Transport.TLS.DisableCustomTLSFirstByte = !c.first_byte;
      auto connector = NewConnector(common::Context::Background(), cfg);
      CO_ASSERT_TRUE(co_await connector->Open());
      auto control = co_await connector->Connect();
      auto work = co_await connector->Connect();
      CO_ASSERT_TRUE(control && work);
      EXPECT_EQ(co_await Echoed(**control, "login"), "login");
      EXPECT_EQ(co_await Echoed(**work, "work"), "work");
      EXPECT_EQ(relay.transports, 1);
      EXPECT_EQ(relay.first, c.first_byte ? "\x17" : "");
      EXPECT_TRUE(connector->Close());
      relay.Stop();
    });
  }
}

// "quic" in any letter case opens one QUIC connection and a stream of it per Connect, with TLS
// from the configuration (TLS on: the CA file or the system store; TLS off: the server name
// against the system store); Close ends the connection with application error 0 and a Connect
// after it fails with the connection's closed error.
TEST(Connector, QuicCarriesOneStreamPerConnectAndCloseEndsTheConnection) {
  net::testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  struct Case {
    const char* name;
    std::string protocol;
    bool tls;
    std::string caFile;       // the configured CA file (only with TLS on)
    std::string systemStore;  // what the system store trusts
    std::string serverName;
    std::string wantError;  // a prefix of Open's error; empty: it opens
  };
  const std::string refused = "tls: failed to verify certificate: ";
  const std::vector<Case> cases = {
      {"TLS on, the CA file", "quic", true, pki.caCert(), pki.otherCaCert(), "relay.test", ""},
      {"TLS on, the system store", "Quic", true, "", pki.caCert(), "relay.test", ""},
      {"TLS off, the name against the system store", "QUIC", false, "", pki.caCert(), "relay.test",
       ""},
      {"TLS off ignores the CA file", "quic", false, pki.caCert(), pki.otherCaCert(), "relay.test",
       refused},
      {"another CA", "quic", true, pki.otherCaCert(), pki.otherCaCert(), "relay.test", refused},
      {"another name", "quic", true, pki.caCert(), pki.otherCaCert(), "other.test", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::testing::TestPki::TrustOnly(c.systemStore);
    RunTask([&](asio::io_context& io) -> Task<void> {
      QuicRelay relay(io, cert);
      auto cfg = WssConfig(relay.port());
      cfg->Transport.Protocol = c.protocol;
      cfg->Transport.TLS.Enable = c.tls;
      cfg->Transport.TLS.TrustedCaFile = c.caFile;
      cfg->Transport.TLS.UseSystemCa = false;
      cfg->Transport.TLS.ServerName = c.serverName;
      auto connector = NewConnector(common::Context::Background(), cfg);
      auto opened = co_await connector->Open();
      if (!c.wantError.empty()) {
        CO_ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text().rfind(c.wantError, 0), 0u) << opened.error().text();
        EXPECT_TRUE(relay.connections.empty());
        connector->Close();
        relay.Stop();
        co_return;
      }
      CO_ASSERT_TRUE(opened);
      auto control = co_await connector->Connect();
      auto work = co_await connector->Connect();
      CO_ASSERT_TRUE(control && work);
      EXPECT_EQ(co_await Echoed(**control, "login"), "login");
      EXPECT_EQ(co_await Echoed(**work, "work"), "work");
      CO_ASSERT_TRUE(relay.connections.size() == 1u);

      auto late = co_await CloseEndsStreams(connector, *control, *work);
      CO_ASSERT_FALSE(late);
      EXPECT_EQ(late.error().text(), "Application error 0x0 (local)");
      const auto& server = relay.connections[0];
      co_await server->CloseSignal().AsyncWait(kTuple);
      CO_ASSERT_TRUE(server->Failure().has_value());
      EXPECT_EQ(server->Failure()->text(), "Application error 0x0 (remote)");
      relay.Stop();
    });
  }
}

// The QUIC settings reach the connection: with the idle timeout alone a quiet connection ends
// after it; a keep-alive period shorter than the idle timeout keeps it alive.
TEST(Connector, QuicIdleTimeoutAndKeepAliveComeFromTheConfiguration) {
  net::testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  net::testing::TestPki::TrustOnly(pki.caCert());
  for (const bool keepalive : {false, true}) {
    SCOPED_TRACE(keepalive ? "with keep-alive" : "without keep-alive");
    RunTask([&](asio::io_context& io) -> Task<void> {
      QuicRelay relay(io, cert);
      auto cfg = WssConfig(relay.port());
      cfg->Transport.Protocol = "quic";
      cfg->Transport.QUIC.MaxIdleTimeout = 2;
      cfg->Transport.QUIC.KeepalivePeriod = keepalive ? 1 : 0;
      auto connector = NewConnector(common::Context::Background(), cfg);
      CO_ASSERT_TRUE(co_await connector->Open());
      auto s = co_await connector->Connect();
      CO_ASSERT_TRUE(s);
      EXPECT_EQ(co_await Echoed(**s, "hello"), "hello");
      // Quiet for longer than the idle timeout, unless the connection ends first.
      (*s)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
      char byte;
      auto r = co_await common::ReadSome(**s, asio::buffer(&byte, 1));
      CO_ASSERT_FALSE(r);
      if (keepalive) {
        EXPECT_TRUE(common::IsTimeout(r.error())) << r.error().text();
        (*s)->SetReadDeadline({});
        EXPECT_EQ(co_await Echoed(**s, "still there"), "still there");
      } else {
        EXPECT_EQ(r.error().text(), "timeout: no recent network activity");
      }
      connector->Close();
      relay.Stop();
    });
  }
}

// A relay that never answers the QUIC handshake cannot hold up Close, and nothing of the
// abandoned handshake outlives it (the run ends when no work is left).
TEST(Connector, CloseAbortsAQuicHandshake) {
  RunTask([](asio::io_context& io) -> Task<void> {
    asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto cfg = WssConfig(silent.local_endpoint().port());
    cfg->Transport.Protocol = "quic";
    auto connector = NewConnector(common::Context::Background(), cfg);
    // Closed once the client's first datagram arrived.
    char initial[2048];
    asio::ip::udp::endpoint from;
    silent.async_receive_from(
        asio::buffer(initial), from,
        [connector](boost::system::error_code, std::size_t) { connector->Close(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await connector->Open();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto late = co_await connector->Connect();
    EXPECT_FALSE(late);
    silent.close();
  });
}

// A relay that accepts and never answers the handshake cannot hold up Close.
TEST(Connector, CloseAbortsAnOpenThatIsStillDialling) {
  RunTask([](asio::io_context& io) -> Task<void> {
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket held(io);
    silent.async_accept(held, [](boost::system::error_code) {});
    auto connector =
        NewConnector(common::Context::Background(), WssConfig(silent.local_endpoint().port()));
    asio::steady_timer later(io, std::chrono::milliseconds(100));
    later.async_wait([connector](boost::system::error_code) { connector->Close(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await connector->Open();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

TEST(Connector, SettingsThatFailBeforeAnyConnection) {
  RunTask([](asio::io_context& io) -> Task<void> {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    struct Case {
      std::string protocol, proxyURL, caFile, want;
    };
    const std::vector<Case> cases = {
        {"wss", "ftp://127.0.0.1:1", "",
         "ProxyType must be http, https, socks5 or ntlm, not [ftp]"},
        {"wss", "://bad", "", "parse \"://bad\": missing protocol scheme"},
        {"wss", "", "/nonexistent/ca.pem", "open /nonexistent/ca.pem: no such file or directory"},
        {"QUIC", "", "/nonexistent/ca.pem", "open /nonexistent/ca.pem: no such file or directory"},
    };
    for (const Case& c : cases) {
      auto cfg = WssConfig(listener.local_endpoint().port());
      cfg->Transport.Protocol = c.protocol;
      cfg->Transport.ProxyURL = c.proxyURL;
      cfg->Transport.TLS.TrustedCaFile = c.caFile;
      auto connector = NewConnector(common::Context::Background(), cfg);
      auto r = co_await connector->Open();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      connector->Close();
    }
    listener.non_blocking(true);
    boost::system::error_code ec;
    listener.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);
  });
}

// Each Connect is a new loopback connection to `acceptor`, its write deadline already passed
// when `failWrites` is set.
class LoopbackConnector final : public Connector {
 public:
  LoopbackConnector(tcp::endpoint at, bool failWrites) : at_(at), failWrites_(failWrites) {}
  Task<common::Result<void>> Open() override { co_return common::Result<void>{}; }
  Task<common::Result<common::StreamPtr>> Connect() override {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(at_, kTuple);
    if (ec) co_return common::Error::FromCode(ec, ec.message());
    auto stream = common::TcpStream::Create(std::move(s));
    if (failWrites_) stream->SetWriteDeadline(std::chrono::steady_clock::now());
    handed.push_back(stream);
    co_return common::StreamPtr(stream);
  }
  common::Result<void> Close() override { return {}; }

  // Kept, so that only a Close ends them.
  std::vector<common::StreamPtr> handed;

 private:
  tcp::endpoint at_;
  bool failWrites_;
};

// Everything the next connection on `acceptor` brings until it ends.
Task<std::string> Recorded(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return "accept failed";
  auto s = common::TcpStream::Create(std::move(socket));
  s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = co_await common::ReadSome(*s, asio::buffer(buf));
    if (!n) co_return common::IsTimeout(n.error()) ? got + "<not closed>" : got;
    got.append(buf, *n);
  }
}

TEST(MessageConnector, OnlyExactlyV2PutsThePrefaceAndV2FramesOnAWorkConnection) {
  RunTask([](asio::io_context& io) -> Task<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    msg::NewWorkConn nwc;
    nwc.RunID = "run-1";
    const std::string v1 = msg::Pack(nwc).value();
    const std::string payload = wire::PackMessage(nwc).value();
    const std::string v2 = std::string(wire::kPreface.begin(), wire::kPreface.end()) +
                           std::string("\0\x10\0\0\0\0\0", 7) + static_cast<char>(payload.size()) +
                           payload;
    for (const auto& [protocol, want] : std::vector<std::pair<std::string, std::string>>{
             {"v1", v1}, {"", v1}, {"V2", v1}, {"v2 ", v1}, {"v2", v2}}) {
      SCOPED_TRACE(protocol);
      auto mc = NewMessageConnector(
          std::make_shared<LoopbackConnector>(acceptor.local_endpoint(), false), protocol);
      auto conn = co_await mc->Connect();
      CO_ASSERT_TRUE(conn.has_value());
      CO_ASSERT_TRUE((co_await (*conn)->WriteMsg(nwc)).has_value());
      (*conn)->Close();
      EXPECT_EQ(co_await Recorded(acceptor), want);
    }

    // A preface that cannot be written: the error, and the stream is closed.
    auto mc = NewMessageConnector(
        std::make_shared<LoopbackConnector>(acceptor.local_endpoint(), true), "v2");
    auto conn = co_await mc->Connect();
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(common::IsTimeout(conn.error())) << conn.error().text();
    EXPECT_EQ(co_await Recorded(acceptor), "");
  });
}

TEST(Connector, ServerAddressPutsIPv6InBrackets) {
  config::ClientCommonConfig cfg;
  cfg.ServerPort = 7000;
  for (const auto& [addr, want] :
       std::vector<std::pair<std::string, std::string>>{{"relay.test", "relay.test:7000"},
                                                        {"10.0.0.1", "10.0.0.1:7000"},
                                                        {"::1", "[::1]:7000"},
                                                        {"2001:db8::7", "[2001:db8::7]:7000"}}) {
    cfg.ServerAddr = addr;
    EXPECT_EQ(ServerAddress(cfg), want);
  }
}

}  // namespace
}  // namespace trl::client

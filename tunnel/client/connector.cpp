/*
 * Gives the client streams to its server by one of three routes: a QUIC connection, a yamux
 * session over one dialled transport, or a separate dial per stream. Open must finish before
 * Connect is called, since it stores the shared connection that Connect looks for; finding none,
 * Connect dials. Close raises closeOnce, cancels dialCtx and closes what Open stored, and Open
 * rechecks the flag so that a connection finished late is closed too. messageConnector wraps each
 * stream in a v1 or v2 message codec.
 */
#include "tunnel/client/connector.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/tuple_token.h"
#include "common/host_port.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/proxy.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/read_writer.h"
#include "tunnel/pkg/transport/tls.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace trl::client {

namespace net = trllib::net;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Set once by EnableQuicTransport, at the start of a program that offers "quic".
std::atomic<QuicDialer> quicDialer{nullptr};

}  // namespace

// Until a dialer is stored the pointer is null, and Open returns an error for quic.
void SetQuicDialer(QuicDialer dial) { quicDialer.store(dial); }

std::string ServerAddress(const config::ClientCommonConfig& cfg) {
  return common::JoinHostPort(cfg.ServerAddr, std::to_string(cfg.ServerPort));
}

// Dials one transport, turning the TLS, WebSocket and proxy settings into dial options. cfg is
// taken by value so that the reference t stays valid while the coroutine is suspended.
Task<Result<StreamPtr>> realConnect(common::ContextPtr ctx,
                                    std::shared_ptr<const config::ClientCommonConfig> cfg) {
  auto xl = xlog::FromContextSafe(ctx);
  const auto& t = cfg->Transport;
  const bool tlsEnabled = t.TLS.Enable.value_or(false);
  net::TLSConfigPtr tls;
  // wss needs a TLS config even when TLS.Enable is unset or false. For other protocols tls stays
  // null unless enabled, and the head-byte hook is told which case applies.
  if (t.Protocol == "wss" || tlsEnabled) {
    const std::string serverName = t.TLS.ServerName.empty() ? cfg->ServerAddr : t.TLS.ServerName;
    auto built = transport::newClientTLSConfig(t.TLS.CertFile, t.TLS.KeyFile, t.TLS.TrustedCaFile,
                                               serverName, t.TLS.UseSystemCa);
    if (!built) {
      xl->Warnf("fail to build tls configuration, err: {}", built.error().text());
      co_return built.error();
    }
    tls = *built;
  }
  auto proxy = net::ParseProxyURL(t.ProxyURL);
  if (!proxy) {
    xl->Errorf("fail to parse proxy url");
    co_return proxy.error();
  }
  const bool disableHeadByte = t.TLS.DisableCustomTLSFirstByte.value_or(false);
  std::vector<net::DialOption> opts;
  std::string network = "tcp";
  // wss is WebSocket inside TLS, so TLS gets priority 100 and the upgrade 110. Both WebSocket
  // forms dial plain tcp underneath; in the last branch the protocol name itself becomes the
  // network.
  if (t.Protocol == "wss") {
    opts.push_back(net::WithTLSConfigAndPriority(tls, 100));
    opts.push_back(net::WithAfterHook({110, net::DialHookWebsocket(tls ? tls->serverName : "")}));
  } else if (t.Protocol == "websocket") {
    opts.push_back(net::WithAfterHook({10, net::DialHookWebsocket("")}));
    opts.push_back(
        net::WithAfterHook({10, net::DialHookCustomTLSHeadByte(tls != nullptr, disableHeadByte)}));
    opts.push_back(net::WithTLSConfig(tls));
  } else {
    opts.push_back(
        net::WithAfterHook({10, net::DialHookCustomTLSHeadByte(tls != nullptr, disableHeadByte)}));
    opts.push_back(net::WithTLSConfig(tls));
    network = t.Protocol;
  }
  if (!t.ConnectServerLocalIP.empty()) opts.push_back(net::WithLocalAddr(t.ConnectServerLocalIP));
  opts.push_back(net::WithProtocol(network));
  opts.push_back(net::WithTimeout(std::chrono::seconds(t.DialServerTimeout)));
  opts.push_back(net::WithKeepAlive(std::chrono::seconds(t.DialServerKeepAlive)));
  opts.push_back(net::WithProxy(proxy->type, proxy->addr));
  opts.push_back(net::WithProxyAuth(proxy->auth));
  // Awaited here rather than handed on as a task, so that opts lives until the dial is over.
  co_return co_await net::DialContext(ctx, ServerAddress(*cfg), opts);
}

// ctx is copied, not moved, because the last initialiser reads the parameter again. dialCtx is
// derived from it, so Close can cancel dials without cancelling the caller's context.
defaultConnectorImpl::defaultConnectorImpl(common::ContextPtr ctx,
                                           std::shared_ptr<const config::ClientCommonConfig> cfg)
    : ctx(ctx), cfg(std::move(cfg)), dialCtx(common::Context::WithCancel(ctx)) {}

ConnectorPtr NewConnector(common::ContextPtr ctx,
                          std::shared_ptr<const config::ClientCommonConfig> cfg) {
  return std::make_shared<defaultConnectorImpl>(std::move(ctx), std::move(cfg));
}

Task<Result<void>> defaultConnectorImpl::Open() {
  const auto& t = cfg->Transport;
  if (boost::iequals(t.Protocol, "quic")) {
    const QuicDialer dial = quicDialer.load();
    if (dial == nullptr) co_return Error("quic transport is not available in this build");
    // The lambda captures nothing and takes its inputs by value: they live in the coroutine's own
    // frame, so the config outlasts the handshake that receives a reference to it.
    auto dialAndCheck = [](common::ContextPtr dctx, ClientCommonConfigPtr cfg, QuicDialer dial,
                           xlog::LoggerPtr xl) -> Task<Result<net::quic::ConnectionPtr>> {
      auto conn = co_await dial(*cfg, xl);
      // A handshake that completed as Close ran: nobody will take this connection.
      if (conn && dctx->Done()) (*conn)->Close(0, "");
      co_return conn;
    };
    // Close cancels dialCtx: the handshake is abandoned rather than waited for.
    auto won = co_await (dialAndCheck(dialCtx, cfg, dial, xlog::FromContextSafe(ctx)) ||
                         dialCtx->AsyncWait(common::kTuple));
    if (won.index() == 1) co_return *dialCtx->Err();
    auto conn = std::move(std::get<0>(won));
    if (!conn) co_return conn.error();
    quicConn = std::move(*conn);
    // Close may have run while the handshake finished.
    if (closeOnce.load()) quicConn->Close(0, "");
    co_return Result<void>{};
  }
  // Without multiplexing there is nothing to share. Open succeeds without touching the network,
  // and an unreachable server shows up only in Connect.
  if (!t.TCPMux.value_or(false)) co_return Result<void>{};
  auto conn = co_await realConnect(dialCtx, cfg);
  if (!conn) co_return conn.error();
  trllib::yamux::Config mux;
  mux.accept_backlog = 256;
  mux.enable_keepalive = true;
  mux.keepalive_interval = std::chrono::seconds(t.TCPMuxKeepaliveInterval);
  mux.connection_write_timeout = std::chrono::seconds(10);
  mux.max_stream_window_size = 6 * 1024 * 1024;
  mux.stream_open_timeout = std::chrono::seconds(75);
  mux.stream_close_timeout = std::chrono::seconds(300);
  // The callback holds its own logger pointer, so it does not depend on this coroutine's frame
  // once Open has returned.
  mux.log_output = [xl = xlog::FromContextSafe(ctx)](std::string_view line) {
    xl->Tracef("{}", line);
  };
  auto session = trllib::yamux::Session::Client(*conn, mux);
  // No session took over the transport, so it is closed here.
  if (!session) {
    (*conn)->Close();
    co_return session.error();
  }
  muxSession = *session;
  // Close may have run while the transport was being dialled.
  if (closeOnce.load()) muxSession->Close();
  co_return Result<void>{};
}

Task<Result<StreamPtr>> defaultConnectorImpl::Connect() {
  if (quicConn) co_return co_await quicConn->OpenStream();
  if (muxSession) {
    auto s = co_await muxSession->OpenStream();
    if (!s) co_return s.error();
    co_return StreamPtr(*s);
  }
  // Dialling under dialCtx lets Close cancel these per-stream dials as well.
  co_return co_await realConnect(dialCtx, cfg);
}

Result<void> defaultConnectorImpl::Close() {
  // The exchange turns repeated calls into no-ops. The flag goes up before the members are read,
  // while Open stores its connection before reading the flag, so whichever comes second closes it.
  if (closeOnce.exchange(true)) return Result<void>{};
  dialCtx->Cancel();
  if (quicConn) quicConn->Close(0, "");
  if (muxSession) muxSession->Close();
  return Result<void>{};
}

Task<Result<msg::ConnPtr>> messageConnector::Connect() {
  auto conn = co_await connector->Connect();
  if (!conn) co_return conn.error();
  // Any value other than "v2" selects v1. The preface is written before the codec exists, so it
  // precedes every message; if that fails the stream is closed, as no Conn will be returned for
  // it.
  if (wireProtocol == "v2") {
    // Work connections are framed by v2 but not protected by it, as under v1.
    if (auto r = co_await wire::WritePreface(**conn); !r) {
      (*conn)->Close();
      co_return r.error();
    }
    co_return msg::Conn::New(*conn, wire::NewV2ReadWriter(*conn));
  }
  co_return msg::Conn::New(*conn, msg::NewV1ReadWriter(*conn));
}

MessageConnectorPtr NewMessageConnector(ConnectorPtr connector, std::string wireProtocol) {
  return std::make_shared<messageConnector>(std::move(connector), std::move(wireProtocol));
}

}  // namespace trl::client

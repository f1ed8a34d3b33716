/*
 * Provides the QUIC way of reaching the relay: `EnableQuicTransport` registers `dialQuic`, which
 * turns the client configuration into TLS settings and connection limits and then dials. If the
 * TLS settings cannot be built, the dial ends with that error before it touches the network.
 */
#include "tunnel/client/quic_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tunnel-lib/net/quic/connection.h"
#include "tunnel/client/connector.h"
#include "tunnel/pkg/transport/tls.h"

namespace trl::client {

namespace net = trllib::net;
using common::Result;
using common::Task;

namespace {

// The TLS of a QUIC connection: with TLS on, the settings realConnect builds, its trust store
// shared rather than copied; with TLS off, only the server name, verified against the system
// store.
Result<net::quic::ClientTls> quicTLS(const config::ClientCommonConfig& cfg,
                                     const xlog::LoggerPtr& xl) {
  const auto& t = cfg.Transport;
  net::quic::ClientTls tls;
  tls.server_name = t.TLS.ServerName.empty() ? cfg.ServerAddr : t.TLS.ServerName;
  // An unset Enable counts as off here.
  if (!t.TLS.Enable.value_or(false)) return tls;
  auto built = transport::newClientTLSConfig(t.TLS.CertFile, t.TLS.KeyFile, t.TLS.TrustedCaFile,
                                             tls.server_name, t.TLS.UseSystemCa);
  if (!built) {
    xl->Warnf("fail to build tls configuration, err: {}", built.error().text());
    return built.error();
  }
  // The getter lends the store without a reference, and `built` is gone after the return. The
  // extra reference keeps the store alive, and the deleter releases it.
  X509_STORE* store = SSL_CTX_get_cert_store((*built)->ctx->native_handle());
  if (store != nullptr && X509_STORE_up_ref(store) == 1) {
    tls.trust = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  }
  if (!t.TLS.CertFile.empty() && !t.TLS.KeyFile.empty()) {
    tls.cert_file = t.TLS.CertFile;
    tls.key_file = t.TLS.KeyFile;
  }
  return tls;
}

net::quic::Config quicConfig(const config::QUICOptions& q) {
  net::quic::Config c;
  c.alpn = "trl";
  c.max_idle_timeout = std::chrono::seconds(q.MaxIdleTimeout);
  // A negative setting becomes 0; cast directly, -1 would turn into 18446744073709551615.
  c.max_incoming_streams =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, q.MaxIncomingStreams));
  c.keepalive_period = std::chrono::seconds(q.KeepalivePeriod);
  return c;
}

}  // namespace

namespace {

// Both references are used by a coroutine, so the caller must keep the objects alive until the
// dial completes.
Task<Result<net::quic::ConnectionPtr>> dialQuic(const config::ClientCommonConfig& cfg,
                                                const xlog::LoggerPtr& xl) {
  auto tls = quicTLS(cfg, xl);
  if (!tls) co_return tls.error();
  co_return co_await net::quic::Dial(ServerAddress(cfg), std::move(*tls),
                                     quicConfig(cfg.Transport.QUIC),
                                     cfg.Transport.ConnectServerLocalIP);
}

}  // namespace

void EnableQuicTransport() { SetQuicDialer(&dialQuic); }

}  // namespace trl::client

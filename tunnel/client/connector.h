// The tunnel client's view of the server transport: one session per login (a QUIC connection
// for "quic" in any letter case, else a multiplexed transport connection, or nothing when
// multiplexing is off), a new stream per Connect (a QUIC stream, a yamux stream or a
// connection of its own), and Close. MessageConnector frames each new stream with the message
// framing of the configured wire protocol: exactly "v2" writes the v2 preface first and frames
// with v2 frames (framed, not encrypted), anything else frames with v1.
//
// Used only from tasks on the network thread: Connect from several at once, Close at any time
// (it acts once). Closing ends the session, which ends the control stream and every work
// stream, and aborts a dial or QUIC handshake that is still under way; a Connect after it
// fails with the session's closed error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/yamux/session.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/msg/conn.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace trl::client {

using ClientCommonConfigPtr = std::shared_ptr<const config::ClientCommonConfig>;

class Connector {
 public:
  virtual ~Connector() = default;
  // Prepares the session to the relay. On failure the connection it made is closed.
  virtual common::Task<common::Result<void>> Open() = 0;
  // One new stream to the relay.
  virtual common::Task<common::Result<common::StreamPtr>> Connect() = 0;
  // Ends the session; always succeeds and is harmless to repeat.
  virtual common::Result<void> Close() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;
// Makes the connector of one login attempt; the service's default is NewConnector.
using ConnectorCreator =
    std::function<ConnectorPtr(common::ContextPtr ctx, ClientCommonConfigPtr cfg)>;

class defaultConnectorImpl final : public Connector {
 public:
  defaultConnectorImpl(common::ContextPtr ctx,
                       std::shared_ptr<const config::ClientCommonConfig> cfg);

  common::Task<common::Result<void>> Open() override;
  common::Task<common::Result<common::StreamPtr>> Connect() override;
  common::Result<void> Close() override;

 private:
  common::ContextPtr ctx;
  std::shared_ptr<const config::ClientCommonConfig> cfg;
  trllib::yamux::SessionPtr muxSession;
  trllib::net::quic::ConnectionPtr quicConn;
  std::atomic<bool> closeOnce{false};
  // Child of ctx for the dials of this connector; Close cancels it.
  common::ContextPtr dialCtx;
};

ConnectorPtr NewConnector(common::ContextPtr ctx,
                          std::shared_ptr<const config::ClientCommonConfig> cfg);

// Opens the QUIC connection of a "quic" session: TLS settings, ALPN "trl", the QUIC options and
// the handshake. Errors are returned, having been logged where the transport logs them.
using QuicDialer = common::Task<common::Result<trllib::net::quic::ConnectionPtr>> (*)(
    const config::ClientCommonConfig& cfg, const xlog::LoggerPtr& xl);
// Installs the QUIC transport; called by EnableQuicTransport (quic_transport.h). Until then a
// "quic" session fails with "quic transport is not available in this build".
void SetQuicDialer(QuicDialer dial);

class MessageConnector {
 public:
  virtual ~MessageConnector() = default;
  virtual common::Task<common::Result<msg::ConnPtr>> Connect() = 0;
  virtual common::Result<void> Close() = 0;
};
using MessageConnectorPtr = std::shared_ptr<MessageConnector>;

class messageConnector final : public MessageConnector {
 public:
  messageConnector(ConnectorPtr connector, std::string wireProtocol)
      : connector(std::move(connector)), wireProtocol(std::move(wireProtocol)) {}
  common::Task<common::Result<msg::ConnPtr>> Connect() override;
  common::Result<void> Close() override { return connector->Close(); }

 private:
  ConnectorPtr connector;
  std::string wireProtocol;
};

MessageConnectorPtr NewMessageConnector(ConnectorPtr connector, std::string wireProtocol);

// One transport connection to the relay with the layers the configuration selects.
common::Task<common::Result<common::StreamPtr>> realConnect(
    common::ContextPtr ctx, std::shared_ptr<const config::ClientCommonConfig> cfg);

// "[addr]:port" when the address contains a colon (IPv6), else "addr:port".
std::string ServerAddress(const config::ClientCommonConfig& cfg);

}  // namespace trl::client

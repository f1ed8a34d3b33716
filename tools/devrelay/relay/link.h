// Link: one client connection as the relay side sees it, the streams the client opens on it.
// The first stream is the session's control stream, every later one a work connection. How the
// connection was accepted (TCP, TLS, a WebSocket inside TLS, a QUIC handshake) is the
// listener's business; a transport with streams of its own plugs in as another Link (QuicLink),
// one that carries a byte stream plugs in under YamuxLink.
//
// Used on the connection's executor only (the relay's network thread).
#pragma once

#include <memory>

#include "common/async/signal.h"
#include "common/async/stream.h"
#include "tunnel-lib/net/quic/connection.h"

namespace devrelay::relay {

class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  virtual ~Link() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;
  // Waits for the next stream the client opens; fails once the connection ended.
  virtual common::Task<common::Result<common::StreamPtr>> AcceptStream() = 0;
  // Ends the connection and every stream on it. Idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Closes when the connection ends, whoever ended it.
  virtual common::Signal& CloseSignal() = 0;
};

using LinkPtr = std::shared_ptr<Link>;

// A yamux session in the server role over `transport`, which the link then owns. Fails only on
// a bad multiplexer setting. REQUIRES: called on the transport's executor.
common::Result<LinkPtr> YamuxLink(common::StreamPtr transport);

// A QUIC connection in the server role whose handshake completed: each stream the client opens
// is one of the link's streams. Closing the link closes the connection with application error
// 0. REQUIRES: called on the connection's executor.
LinkPtr QuicLink(trllib::net::quic::ConnectionPtr conn);

}  // namespace devrelay::relay

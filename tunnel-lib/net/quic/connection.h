// QUIC connections (RFC 9000) over ngtcp2, with GnuTLS as QUIC's TLS 1.3. A Connection is one
// QUIC connection on a UDP socket: in the client role it has a socket of its own, connected to
// the dialled address; in the server role it shares the Server's socket with the other
// connections. Streams are bidirectional QUIC streams handed out as common::Stream.
//
// Streams: a read returns what arrived in order and opens the flow-control windows (stream and
// connection) by what the reader took, so a peer is held back by a slow reader only; a write
// takes what the stream's send buffer has room for and returns before it is acknowledged (the
// bytes stay held until the peer acknowledges them); Close() of a stream sends FIN after what
// was written and stops reading (a later arrival resets the peer's send side);
// ShutdownWrite() is a half-close. A stream reset by the peer fails its reads and writes. A
// connection that ends (closed by either side, idle timeout, a TLS or transport error) fails
// every stream with the connection's error; reads first hand out what had arrived.
//
// Errors are common::Error values whose texts follow quic-go's, so that both ends of a tunnel
// read the same: "Application error 0x0 (local)" once Close() ran (also for OpenStream after
// it), "Application error 0xN (remote)" when the peer closed, "timeout: no recent network
// activity" after the idle timeout, "timeout: handshake did not complete in time", a TLS
// failure as the TLS transports word it ("tls: failed to verify certificate: ...") and a peer's
// TLS alert as "CRYPTO_ERROR 0x1NN (remote): " with the peer's reason or the alert's
// description ("tls: no application protocol"). A peer's reason phrase follows ": " after an
// application error code too. A stream reset fails with "stream canceled by remote with error
// code N" (by local, after our own Reset or Close), a write after the write side was closed
// with "write on closed stream".
//
// The connection runs on the executor it was created on (the network thread), with no task of
// its own: it works when datagrams arrive, when a stream is read or written, and when its one
// timer fires at ngtcp2's next expiry (acknowledgements, loss recovery, keep-alive, idle).
// Datagrams that one step produces leave together. Nothing is locked; background waits hold
// the connection weakly. Everything here is used on that executor only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/signal.h"
#include "common/async/stream.h"

// OpenSSL's X509_STORE.
struct x509_store_st;

namespace trllib::net::udp {
class DatagramSocket;
}

namespace trllib::net::quic {

// The settings records below have a constructor of their own, so that they are not
// aggregates: GCC 12 copies an aggregate temporary that a co_await expression keeps alive
// bitwise into the coroutine frame, which breaks its strings.

// The transport settings of one side. The defaults are the tunnel client's.
struct Config {
  Config() {}
  // The one ALPN protocol offered (client) or required (server).
  std::string alpn = "trl";
  // The idle timeout this side announces; the connection uses the smaller of both sides'.
  // Zero: none of ours.
  std::chrono::milliseconds max_idle_timeout = std::chrono::seconds(30);
  // How many streams the peer may open towards us (the client opens all streams itself, so
  // this matters in the server role and as a limit).
  std::uint64_t max_incoming_streams = 100000;
  // A PING after this much quiet, so that the idle timeout does not end a quiet connection.
  // Zero: off.
  std::chrono::milliseconds keepalive_period = std::chrono::seconds(10);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Flow-control windows: a stream's and the connection's initial receive windows, and the
  // most they grow to as the reader keeps up.
  std::uint64_t stream_window = 512 * 1024;
  std::uint64_t max_stream_window = 6 * 1024 * 1024;
  std::uint64_t connection_window = 768 * 1024;
  std::uint64_t max_connection_window = 15 * 1024 * 1024;
  // Bytes a stream holds that have not left yet; a write waits while they fill this (what has
  // left is held until acknowledged, bounded by the peer's window).
  std::size_t stream_send_buffer = 1024 * 1024;
  // The server role: connections in their handshake at once; more Initial packets are dropped.
  std::size_t max_half_open = 256;
};

// TLS of the client role. The peer's chain and name are verified with OpenSSL against
// `trust` (the same store the TLS transports use: the system store with SSL_CERT_FILE and
// SSL_CERT_DIR honoured, and/or a CA file), so that QUIC trusts exactly what they trust.
struct ClientTls {
  ClientTls() {}
  std::string server_name;  // sent and verified
  // The trust store; null means the system store.
  std::shared_ptr<::x509_store_st> trust;
  // The client certificate, when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
};

// TLS of the server role: the certificate chain and key (PEM files).
struct ServerTls {
  ServerTls() {}
  ServerTls(std::string cert, std::string key)
      : cert_file(std::move(cert)), key_file(std::move(key)) {}
  std::string cert_file;
  std::string key_file;
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A bidirectional stream. OpenStream and AcceptStream hand streams out as common::StreamPtr;
// they are quic::Stream, which std::static_pointer_cast reaches. A stream handle that is
// dropped without Close() is closed.
class Stream : public common::Stream {
 public:
  virtual std::int64_t StreamID() const = 0;
  // Half-close: FIN after what was written; later writes fail, reading goes on.
  virtual void ShutdownWrite() = 0;
  // Aborts both directions with `code` (RESET_STREAM and STOP_SENDING); what was not
  // acknowledged is lost.
  virtual void Reset(std::uint64_t code = 0) = 0;
  // Received bytes not read yet (at most the window granted to the peer).
  virtual std::size_t Buffered() const = 0;
};

struct ConnectionStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t open_streams = 0;  // streams not closed both ways yet
  std::chrono::nanoseconds smoothed_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;
  // A new bidirectional stream; waits while the peer's stream limit is used up. Fails with the
  // connection's error once it ended.
  virtual common::Task<common::Result<common::StreamPtr>> OpenStream() = 0;
  // The next stream the peer opened; fails with the connection's error once it ended.
  virtual common::Task<common::Result<common::StreamPtr>> AcceptStream() = 0;
  // Closes with application error `code` and `reason` (sent once, best effort) and fails
  // every stream. Idempotent; the first call's code is the one sent.
  virtual void Close(std::uint64_t code = 0, std::string_view reason = {}) = 0;
  virtual bool IsClosed() const = 0;
  // Closes when the connection ends, whoever ended it.
  virtual common::Signal& CloseSignal() = 0;
  // Why the connection ended; empty while it lives.
  virtual std::optional<common::Error> Failure() const = 0;
  // "host:port" texts.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual ConnectionStats Stats() const = 0;
};

// Dials `addr` ("host:port"; a host name is resolved, IPv6 in brackets) and runs the
// handshake: returns once it completed, or its error. Binds `local_ip` when given. Errors of
// the socket read "dial udp ADDR: ...".
common::Task<common::Result<ConnectionPtr>> Dial(std::string addr, ClientTls tls, Config cfg = {},
                                                 std::string local_ip = {});

// The server role: many connections on one UDP socket, told apart by connection id. Either
// it owns its socket (Listen) and reads it, or it shares a socket another reader drives and is
// fed datagrams through Input/FinishInput (devrelay shares its UDP port with KCP).
class Server {
 public:
  using udp = boost::asio::ip::udp;
  virtual ~Server() = default;

  // The next connection whose handshake completed; fails once the server is closed.
  virtual common::Task<common::Result<ConnectionPtr>> Accept() = 0;
  // One datagram from `from`. Returns false, taking nothing, when it is not QUIC's: no known
  // connection id and not a long-header packet of a version we speak (a KCP datagram on a
  // shared port). FinishInput() after a batch sends what the input produced.
  virtual bool Input(std::span<const std::uint8_t> datagram, const udp::endpoint& from) = 0;
  virtual void FinishInput() = 0;
  // Closes every connection (application error 0) and the socket, if it owns one.
  virtual void Close() = 0;
  virtual udp::endpoint LocalEndpoint() const = 0;
  virtual std::size_t NumConnections() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// Binds `local` and serves on it.
common::Result<ServerPtr> Listen(const boost::asio::any_io_executor& ex,
                                 const boost::asio::ip::udp::endpoint& local, ServerTls tls,
                                 Config cfg = {});
// Serves on a socket that another reader drives and feeds through Input/FinishInput; replies
// leave through `socket`.
common::Result<ServerPtr> ServeOn(std::shared_ptr<udp::DatagramSocket> socket, ServerTls tls,
                                  Config cfg = {});

}  // namespace trllib::net::quic

// TLS client settings and the TLS client stream.
//
// TLSConfig is what the TLS dial hook is given: an OpenSSL context (trust store, client
// certificate, protocol versions) and the server name that is sent as SNI and verified.
//
// TlsStream is a Stream running a TLS client over another Stream, which it owns. The handshake
// runs on the first read or write (or explicitly through Handshake()); later operations wait for
// it. SNI carries the server name unless it is an IP literal; the peer certificate is verified
// against the context's trust store and against the name (an IP literal against the
// certificate's IP addresses). Gathered writes of small buffers are coalesced, so that a frame
// header and its payload go into one TLS record instead of a record each.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/stream.h"
#include "common/async/stream_handle.h"
#include "tunnel-lib/net/wrapper_stream.h"

namespace trllib::net {

struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::string serverName;
};
using TLSConfigPtr = std::shared_ptr<const TLSConfig>;

// A client context that verifies the peer and offers TLS 1.2 and 1.3, with no trust store
// loaded yet.
std::shared_ptr<boost::asio::ssl::context> NewClientContext();
// Settings that verify `serverName` against the system trust store (OpenSSL's default verify
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR).
common::Result<TLSConfigPtr> NewSystemTLSConfig(std::string serverName);

class TlsStream final : public WrapperStream, public std::enable_shared_from_this<TlsStream> {
 public:
  static std::shared_ptr<TlsStream> Client(common::StreamPtr next, TLSConfigPtr config);
  // The server side (the development relay and tests): `ctx` holds the certificate; the peer
  // is verified only when `ctx` asks for it.
  static std::shared_ptr<TlsStream> Server(common::StreamPtr next,
                                           std::shared_ptr<boost::asio::ssl::context> ctx);

  // Runs the handshake now (or waits for the one under way); the error names the reason a
  // certificate was refused.
  common::Task<common::Result<void>> Handshake();
  // The detailed handshake error once a handshake has failed.
  std::optional<common::Error> HandshakeError() const { return hs_detail_; }

  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

  struct Private {};
  TlsStream(Private, common::StreamPtr next, TLSConfigPtr config, bool server);

 private:
  using Waiter = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  enum class State { kNone, kRunning, kDone };

  // Calls `then` once the handshake has finished, with its result.
  void AfterHandshake(Waiter then);
  void FinishHandshake(boost::system::error_code ec);

  TLSConfigPtr config_;
  bool server_;
  boost::asio::ssl::stream<common::StreamHandle> ssl_;
  State state_ = State::kNone;
  boost::system::error_code hs_error_;
  std::optional<common::Error> hs_detail_;
  std::vector<Waiter> waiters_;
  std::vector<unsigned char> staging_;
};

}  // namespace trllib::net

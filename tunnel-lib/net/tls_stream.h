// TLS client settings and the TLS stream.
//
// TLSConfig is what the TLS dial hook is given: an OpenSSL context (trust store, client
// certificate, protocol versions) and the server name that is sent as SNI and verified.
//
// TlsStream is a Stream running TLS over another Stream, which it owns; the client role for the
// connector, the server role for the development relay and tests. The handshake runs on the
// first read or write (or explicitly through Handshake()); later operations wait for it. SNI
// carries the server name unless it is an IP literal; the peer certificate is verified against
// the context's trust store and against the name (an IP literal against the certificate's IP
// addresses).
//
// OpenSSL works on the stream's own buffers, so that one read from the stream underneath can
// carry many records and one write many: a write encrypts up to kWriteBatch bytes of a
// gathered sequence (small pieces share a record) and sends the records together; a read
// decrypts every record that has arrived, as far as the caller's buffer takes it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/signal.h"
#include "common/async/stream.h"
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
  // The most plaintext one write takes.
  static constexpr std::size_t kWriteBatch = 256 * 1024;
  // What one read from the stream underneath may bring.
  static constexpr std::size_t kReadChunk = 128 * 1024;

  static std::shared_ptr<TlsStream> Client(common::StreamPtr next, TLSConfigPtr config);
  // The server side: `ctx` holds the certificate; the peer is verified only when `ctx` asks
  // for it.
  static std::shared_ptr<TlsStream> Server(common::StreamPtr next,
                                           std::shared_ptr<boost::asio::ssl::context> ctx);

  // Runs the handshake now (or waits for the one under way); the error names the reason a
  // certificate was refused.
  common::Task<common::Result<void>> Handshake();
  // The detailed handshake error once a handshake has failed.
  std::optional<common::Error> HandshakeError() const { return hs_detail_; }
  // Sends close_notify (bounded by the write deadline of the stream underneath); the stream
  // stays open for the caller to close.
  common::Task<void> Shutdown();

  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

  struct Private {};
  TlsStream(Private, common::StreamPtr next, TLSConfigPtr config, bool server);
  ~TlsStream() override;

 private:
  using Outcome = std::tuple<boost::system::error_code, std::size_t>;
  enum class State { kNone, kRunning, kDone };

  static int BioRead(BIO* bio, char* out, std::size_t len, std::size_t* n);
  static int BioWrite(BIO* bio, const char* in, std::size_t len, std::size_t* n);

  common::Task<Outcome> Read(boost::asio::mutable_buffer buffer);
  common::Task<Outcome> Write(common::ConstBuffers buffers);
  // The handshake's result, starting it if nobody has.
  common::Task<boost::system::error_code> Handshaken();
  common::Task<void> RunHandshake();
  // Reads more ciphertext from the stream underneath.
  common::Task<boost::system::error_code> Fill();
  // Encrypts `len` bytes into pending_.
  boost::system::error_code Encrypt(const void* data, std::size_t len);
  // Sends pending_ (and whatever is added meanwhile) to the stream underneath; one sender at
  // a time, the others wait for it and then send what is left.
  common::Task<boost::system::error_code> SendPending();
  boost::system::error_code SslError(int err) const;

  TLSConfigPtr config_;
  bool server_;
  SSL* ssl_ = nullptr;

  // Ciphertext received, [in_begin_, in_end_) not yet taken; left uninitialised, so that only
  // the pages that data has reached take memory.
  std::unique_ptr<unsigned char[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::vector<unsigned char> pending_;   // ciphertext to send
  std::vector<unsigned char> inflight_;  // ciphertext being sent
  std::vector<unsigned char> staging_;   // small pieces of a gathered write, one record's worth
  bool sending_ = false;
  boost::system::error_code send_error_;
  boost::asio::steady_timer sent_;  // cancelled whenever a sender finishes

  State state_ = State::kNone;
  boost::system::error_code hs_error_;
  std::optional<common::Error> hs_detail_;
  common::Signal hs_done_;
};

}  // namespace trllib::net

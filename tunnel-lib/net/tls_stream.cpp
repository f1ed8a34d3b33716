#include "tunnel-lib/net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "common/async/task.h"
#include "common/async/tuple_token.h"
#include "common/trust_store.h"

namespace trllib::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

using common::kTuple;

// The most plaintext one TLS record carries.
constexpr std::size_t kRecordBytes = 16 * 1024;

// The host part of a server name given as an IP literal ("[::1]" or "::1"), or empty.
std::string IpLiteral(const std::string& name) {
  std::string host = name;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  asio::ip::make_address(host, ec);
  return ec ? std::string() : host;
}

// Hands a coroutine's outcome to a Stream completion handler, and the handler's cancellation
// slot to the coroutine (so that cancelling the caller reaches the stream underneath).
struct Complete {
  common::Stream::IoHandler handler;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }
  void operator()(std::exception_ptr e, std::tuple<error_code, std::size_t> outcome) {
    auto [ec, n] = outcome;
    if (e) ec = asio::error::fault;
    std::move(handler)(ec, n);
  }
};

}  // namespace

std::shared_ptr<ssl::context> NewClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // With AES in hardware, AES-128-GCM is the fastest of the TLS 1.3 suites.
  SSL_CTX_set_ciphersuites(ctx->native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

common::Result<TLSConfigPtr> NewSystemTLSConfig(std::string serverName) {
  auto ctx = NewClientContext();
  if (!common::UseSystemTrust(SSL_CTX_get_cert_store(ctx->native_handle()))) {
    return common::Error("tls: cannot load the system trust store");
  }
  return std::make_shared<const TLSConfig>(TLSConfig{std::move(ctx), std::move(serverName)});
}

std::shared_ptr<TlsStream> TlsStream::Client(common::StreamPtr next, TLSConfigPtr config) {
  return std::make_shared<TlsStream>(Private{}, std::move(next), std::move(config), false);
}

std::shared_ptr<TlsStream> TlsStream::Server(common::StreamPtr next,
                                             std::shared_ptr<ssl::context> ctx) {
  auto config = std::make_shared<const TLSConfig>(TLSConfig{std::move(ctx), ""});
  return std::make_shared<TlsStream>(Private{}, std::move(next), std::move(config), true);
}

// ---- OpenSSL's view of the stream: a BIO over in_ and pending_

int TlsStream::BioRead(BIO* bio, char* out, std::size_t len, std::size_t* n) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = self->in_end_ - self->in_begin_;
  if (have == 0) {
    BIO_set_retry_read(bio);
    *n = 0;
    return 0;
  }
  const std::size_t take = std::min(have, len);
  std::memcpy(out, self->in_.get() + self->in_begin_, take);
  self->in_begin_ += take;
  *n = take;
  return 1;
}

int TlsStream::BioWrite(BIO* bio, const char* in, std::size_t len, std::size_t* n) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  self->pending_.insert(self->pending_.end(), p, p + len);
  *n = len;
  return 1;
}

namespace {

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

TlsStream::TlsStream(Private, common::StreamPtr next, TLSConfigPtr config, bool server)
    : WrapperStream(next),
      config_(std::move(config)),
      server_(server),
      in_(std::make_unique_for_overwrite<unsigned char[]>(kReadChunk)),
      sent_(next->get_executor(), asio::steady_timer::time_point::max()) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream");
    BIO_meth_set_read_ex(m, &TlsStream::BioRead);
    BIO_meth_set_write_ex(m, &TlsStream::BioWrite);
    BIO_meth_set_ctrl(m, &BioCtrl);
    BIO_meth_set_create(m, &BioCreate);
    return m;
  }();
  ssl_ = SSL_new(config_->ctx->native_handle());
  BIO* bio = BIO_new(method);
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Records are taken from in_ as far as they have arrived, not header and body apart.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  if (server_) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  const std::string& name = config_->serverName;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (const std::string ip = IpLiteral(name); !ip.empty()) {
    // No SNI for an address; the certificate must list it among its IP addresses.
    X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(config_->ctx->native_handle()));
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

error_code TlsStream::SslError(int err) const {
  if (err == SSL_ERROR_SSL) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e != 0) return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  }
  return ssl::error::unspecified_system_error;
}

// ---- handshake

common::Task<error_code> TlsStream::Handshaken() {
  if (state_ == State::kNone) {
    state_ = State::kRunning;
    // A task of its own: a caller that gives up does not leave it half done for the others.
    common::Spawn(get_executor(), RunHandshake());
  }
  if (state_ == State::kRunning) {
    auto [ec] = co_await hs_done_.AsyncWait(kTuple);
    if (ec) co_return ec;
  }
  co_return hs_error_;
}

common::Task<void> TlsStream::RunHandshake() {
  auto self = shared_from_this();
  error_code ec;
  if (!server_ && config_->serverName.empty()) {
    // Without a name any certificate from a trusted issuer would pass.
    hs_detail_ = common::Error(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    ec = asio::error::invalid_argument;
  }
  while (!ec) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      ec = co_await SendPending();  // the last flight
      break;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ) {
      ec = SslError(err);
      // What the alert says goes out before the error is reported.
      co_await SendPending();
      break;
    }
    if ((ec = co_await SendPending())) break;
    if ((ec = co_await Fill())) break;
  }
  if (ec && !hs_detail_) {
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      hs_detail_ = common::Error::FromCode(ec, std::string("tls: failed to verify certificate: ") +
                                                   X509_verify_cert_error_string(verify));
    } else {
      hs_detail_ = common::Error::FromCode(ec, "tls: handshake failed: " + ec.message());
    }
  }
  hs_error_ = ec;
  state_ = State::kDone;
  hs_done_.Close();
}

common::Task<common::Result<void>> TlsStream::Handshake() {
  auto self = shared_from_this();
  if (auto ec = co_await Handshaken()) {
    co_return hs_detail_ ? *hs_detail_ : common::Error::FromCode(ec);
  }
  co_return common::Result<void>{};
}

common::Task<void> TlsStream::Shutdown() {
  auto self = shared_from_this();
  if (state_ != State::kDone || hs_error_) co_return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  co_await SendPending();
}

// ---- moving ciphertext

common::Task<error_code> TlsStream::Fill() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  auto [ec, n] =
      co_await next_->async_read_some(asio::buffer(in_.get() + in_end_, kReadChunk - in_end_),
                                      kTuple);
  in_end_ += n;
  if (n > 0) co_return error_code{};
  if (ec == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    // The connection ended without close_notify: the data may have been cut off.
    co_return ssl::error::stream_truncated;
  }
  co_return ec;
}

common::Task<error_code> TlsStream::SendPending() {
  while (sending_) {
    // Woken by the sender's cancel() as by a cancellation of our own: tell them apart.
    co_await sent_.async_wait(kTuple);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  }
  if (send_error_) co_return send_error_;
  sending_ = true;
  while (!pending_.empty()) {
    inflight_.swap(pending_);
    pending_.clear();
    // Not asio::async_write, which hands the stream at most 64 KiB at a time.
    std::size_t at = 0;
    while (at < inflight_.size() && !send_error_) {
      auto [ec, n] = co_await next_->async_write_some(
          asio::buffer(inflight_.data() + at, inflight_.size() - at), kTuple);
      at += n;
      if (ec) send_error_ = ec;
    }
    if (send_error_) break;
  }
  inflight_.clear();
  sending_ = false;
  sent_.cancel();
  co_return send_error_;
}

error_code TlsStream::Encrypt(const void* data, std::size_t len) {
  ERR_clear_error();
  std::size_t written = 0;
  // The BIO takes everything, so a write never waits for the peer.
  if (SSL_write_ex(ssl_, data, len, &written) != 1 || written != len) {
    return SslError(SSL_get_error(ssl_, 0));
  }
  return {};
}

// ---- the Stream operations

common::Task<TlsStream::Outcome> TlsStream::Read(asio::mutable_buffer buffer) {
  auto self = shared_from_this();
  if (auto ec = co_await Handshaken()) co_return Outcome{ec, 0};
  auto* out = static_cast<unsigned char*>(buffer.data());
  for (;;) {
    std::size_t total = 0;
    int err = SSL_ERROR_NONE;
    ERR_clear_error();  // only an error of the calls below may decide what SSL_get_error says
    while (total < buffer.size()) {
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, out + total, buffer.size() - total, &n);
      if (r != 1) {
        err = SSL_get_error(ssl_, r);
        break;
      }
      total += n;
    }
    if (!pending_.empty() && !sending_) {
      // Reading can produce records of its own (a key update answer, an alert).
      common::Spawn(get_executor(), [](std::shared_ptr<TlsStream> s) -> common::Task<void> {
        co_await s->SendPending();
      }(self));
    }
    if (total > 0 || buffer.size() == 0) co_return Outcome{error_code{}, total};
    switch (err) {
      case SSL_ERROR_WANT_READ:
        if (auto ec = co_await Fill()) co_return Outcome{ec, 0};
        continue;
      case SSL_ERROR_ZERO_RETURN:
        co_return Outcome{asio::error::eof, 0};
      default:
        co_return Outcome{SslError(err), 0};
    }
  }
}

common::Task<TlsStream::Outcome> TlsStream::Write(common::ConstBuffers buffers) {
  auto self = shared_from_this();
  if (auto ec = co_await Handshaken()) co_return Outcome{ec, 0};
  std::size_t left = std::min(buffers.size(), kWriteBatch);
  const std::size_t total = left;
  // Pieces smaller than a record are gathered into one (a frame header and its payload make
  // one record, not two); larger ones are encrypted where they are.
  staging_.clear();
  error_code ec;
  for (auto it = buffers.begin(); it != buffers.end() && left > 0 && !ec; ++it) {
    const auto* p = static_cast<const unsigned char*>(it->data());
    std::size_t len = std::min(it->size(), left);
    left -= len;
    while (len > 0 && !ec) {
      if (!staging_.empty() || len < kRecordBytes) {
        const std::size_t take = std::min(len, kRecordBytes - staging_.size());
        staging_.insert(staging_.end(), p, p + take);
        p += take;
        len -= take;
        if (staging_.size() == kRecordBytes) {
          ec = Encrypt(staging_.data(), staging_.size());
          staging_.clear();
        }
      } else {
        // Whole records here; a tail goes with what follows, unless nothing does.
        const std::size_t take = left == 0 ? len : len - len % kRecordBytes;
        ec = Encrypt(p, take);
        p += take;
        len -= take;
      }
    }
  }
  if (!ec && !staging_.empty()) ec = Encrypt(staging_.data(), staging_.size());
  staging_.clear();
  if (!ec) ec = co_await SendPending();
  co_return Outcome{ec, ec ? 0 : total};
}

void TlsStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  asio::co_spawn(get_executor(), Read(buffer), Complete{std::move(handler)});
}

void TlsStream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  asio::co_spawn(get_executor(), Write(buffers), Complete{std::move(handler)});
}

}  // namespace trllib::net

#include "tunnel-lib/net/tls_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "tunnel-lib/net/internal/forward_handler.h"

namespace trllib::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// One TLS record's worth of plaintext: the most a single write_some of ssl::stream takes.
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

}  // namespace

std::shared_ptr<ssl::context> NewClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

common::Result<TLSConfigPtr> NewSystemTLSConfig(std::string serverName) {
  auto ctx = NewClientContext();
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return common::Error::FromCode(ec);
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

TlsStream::TlsStream(Private, common::StreamPtr next, TLSConfigPtr config, bool server)
    : WrapperStream(next),
      config_(std::move(config)),
      server_(server),
      ssl_(common::StreamHandle(next), *config_->ctx) {
  if (server_) return;
  SSL* s = ssl_.native_handle();
  const std::string& name = config_->serverName;
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (const std::string ip = IpLiteral(name); !ip.empty()) {
    // No SNI for an address; the certificate must list it among its IP addresses.
    X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(s, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  ssl_.set_verify_mode(ssl::verify_peer);
}

void TlsStream::AfterHandshake(Waiter then) {
  if (state_ == State::kDone) {
    asio::post(get_executor(),
               [h = std::move(then), ec = hs_error_]() mutable { std::move(h)(ec); });
    return;
  }
  waiters_.push_back(std::move(then));
  if (state_ == State::kRunning) return;
  state_ = State::kRunning;
  if (!server_ && config_->serverName.empty()) {
    // Without a name any certificate from a trusted issuer would pass.
    hs_detail_ = common::Error(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    asio::post(get_executor(), [self = shared_from_this()] {
      self->FinishHandshake(asio::error::invalid_argument);
    });
    return;
  }
  ssl_.async_handshake(server_ ? ssl::stream_base::server : ssl::stream_base::client,
                       [self = shared_from_this()](error_code ec) { self->FinishHandshake(ec); });
}

void TlsStream::FinishHandshake(error_code ec) {
  state_ = State::kDone;
  hs_error_ = ec;
  if (ec && !hs_detail_) {
    const long verify = SSL_get_verify_result(ssl_.native_handle());
    if (verify != X509_V_OK) {
      hs_detail_ = common::Error::FromCode(ec, std::string("tls: failed to verify certificate: ") +
                                                   X509_verify_cert_error_string(verify));
    } else {
      hs_detail_ = common::Error::FromCode(ec, "tls: handshake failed: " + ec.message());
    }
  }
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) std::move(w)(ec);
}

common::Task<common::Result<void>> TlsStream::Handshake() {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this](auto handler) { AfterHandshake(Waiter(std::move(handler))); }, token);
  if (ec) co_return hs_detail_ ? *hs_detail_ : common::Error::FromCode(ec);
  co_return common::Result<void>{};
}

void TlsStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto start = [this, buffer](IoHandler h) {
    ssl_.async_read_some(
        buffer,
        asio::bind_executor(get_executor(), internal::Forward(std::move(h), shared_from_this())));
  };
  if (state_ == State::kDone && !hs_error_) return start(std::move(handler));
  AfterHandshake(
      Waiter([self = shared_from_this(), start, h = std::move(handler)](error_code ec) mutable {
        if (ec) return std::move(h)(ec, std::size_t{0});
        start(std::move(h));
      }));
}

void TlsStream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  auto start = [this, buffers](IoHandler h) {
    auto ex = get_executor();
    auto first = buffers.begin();
    if (buffers.count() > 1 && first->size() < kRecordBytes) {
      // ssl::stream takes only the first buffer of a sequence per write: copy a small header
      // and what follows into one record.
      staging_.clear();
      for (const asio::const_buffer& b : buffers) {
        const std::size_t n = std::min(b.size(), kRecordBytes - staging_.size());
        const auto* p = static_cast<const unsigned char*>(b.data());
        staging_.insert(staging_.end(), p, p + n);
        if (staging_.size() == kRecordBytes) break;
      }
      ssl_.async_write_some(
          asio::buffer(staging_),
          asio::bind_executor(ex, internal::Forward(std::move(h), shared_from_this())));
    } else if (buffers.count() == 0) {
      asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(error_code{}, std::size_t{0}); });
    } else {
      ssl_.async_write_some(
          *first, asio::bind_executor(ex, internal::Forward(std::move(h), shared_from_this())));
    }
  };
  if (state_ == State::kDone && !hs_error_) return start(std::move(handler));
  AfterHandshake(
      Waiter([self = shared_from_this(), start, h = std::move(handler)](error_code ec) mutable {
        if (ec) return std::move(h)(ec, std::size_t{0});
        start(std::move(h));
      }));
}

}  // namespace trllib::net

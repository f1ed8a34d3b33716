// The relay's side of the transport, as Streams: TLS over a TCP stream, and a WebSocket
// (RFC 6455) over the TLS stream. The relay uses the server role; its tests use the client
// role to play a connector. Each owns the stream it wraps, forwards
// deadlines and addresses to it, and closes it on Close().
//
// Same contract as every Stream: one reader and one writer at a time, on the executor of the
// TCP stream underneath.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "common/async/stream.h"
#include "tunnel-lib/io/wrapper.h"

namespace devrelay {

// A movable reference to a Stream that Asio's TLS stream and Beast's WebSocket stream can use
// as their next layer. A type of the relay's own, so that its teardown hooks below (which close
// the Stream) cannot collide with hooks that other layers define for common::StreamHandle.
class StreamRef {
 public:
  using executor_type = common::Stream::executor_type;
  using lowest_layer_type = StreamRef;

  explicit StreamRef(common::StreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  template <class B, class Token>
  auto async_read_some(const B& buffers, Token&& token) {
    return s_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class B, class Token>
  auto async_write_some(const B& buffers, Token&& token) {
    return s_->async_write_some(buffers, std::forward<Token>(token));
  }
  common::Stream& stream() const { return *s_; }

 private:
  common::StreamPtr s_;
};

void beast_close_socket(StreamRef& s);
void teardown(boost::beast::role_type, StreamRef& s, boost::beast::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, StreamRef& s, Handler&& handler) {
  s.stream().Close();
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::beast::error_code{});
  });
}

class TlsStream final : public trllib::io::Wrapper, public std::enable_shared_from_this<TlsStream> {
 public:
  TlsStream(common::StreamPtr next, boost::asio::ssl::context& ctx);

  common::Task<common::Result<void>> Handshake(
      boost::asio::ssl::stream_base::handshake_type role = boost::asio::ssl::stream_base::server);
  boost::asio::ssl::stream<StreamRef>& ssl() { return ssl_; }
  // Sends close_notify (bounded by the write deadline of the stream underneath).
  common::Task<void> Shutdown();

  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

 private:
  boost::asio::ssl::stream<StreamRef> ssl_;
};

class WebSocketStream final : public trllib::io::Wrapper,
                              public std::enable_shared_from_this<WebSocketStream> {
 public:
  explicit WebSocketStream(common::StreamPtr next);

  // Answers the upgrade request that was already read from the stream underneath.
  common::Task<common::Result<void>> Accept(
      const boost::beast::http::request<boost::beast::http::string_body>& req);
  // The client handshake, for tests.
  common::Task<common::Result<void>> Handshake(std::string host, std::string target);

  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

 private:
  void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler);

  boost::beast::websocket::stream<StreamRef> ws_;
};

}  // namespace devrelay

/*
 * Adapts Asio's TLS stream and Beast's WebSocket stream to the callback interface of Stream. Bytes
 * pass from the wrapper through the library's stream and a StreamRef to the stream underneath, so
 * layers can be stacked. A handshake (or Accept) must succeed before the first read or write.
 * Handshake failures come back as an Error, while read and write errors go to the handler.
 */
#include "tools/devrelay/streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devrelay {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// Beast finds this and the teardown hooks by argument-dependent lookup on StreamRef.
void beast_close_socket(StreamRef& s) { s.stream().Close(); }

void teardown(boost::beast::role_type, StreamRef& s, boost::beast::error_code& ec) {
  s.stream().Close();
  ec = {};
}

// The base is built first, so next_ already holds the stream here, while `next` has been moved
// from.
TlsStream::TlsStream(common::StreamPtr next, asio::ssl::context& ctx)
    : Wrapper(std::move(next)), ssl_(StreamRef(next_), ctx) {}

common::Task<common::Result<void>> TlsStream::Handshake(
    asio::ssl::stream_base::handshake_type role) {
  auto [ec] = co_await ssl_.async_handshake(role, kTuple);
  if (ec) co_return common::Error::FromCode(ec, "TLS handshake: " + ec.message());
  co_return common::Result<void>{};
}

// The token returns the error as a value, which is dropped here, so a peer that is already gone
// causes no exception.
common::Task<void> TlsStream::Shutdown() { co_await ssl_.async_shutdown(kTuple); }

void TlsStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  ssl_.async_read_some(buffer, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
    std::move(h)(ec, n);
  });
}

void TlsStream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  ssl_.async_write_some(buffers, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
    std::move(h)(ec, n);
  });
}

WebSocketStream::WebSocketStream(common::StreamPtr next)
    : Wrapper(std::move(next)), ws_(StreamRef(next_)) {
  ws_.binary(true);
  // Each write goes out as one frame instead of being split by Beast's write buffer size.
  ws_.auto_fragment(false);
  // Time limits are the deadlines of the layers underneath.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
}

common::Task<common::Result<void>> WebSocketStream::Accept(
    const boost::beast::http::request<boost::beast::http::string_body>& req) {
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(boost::beast::http::field::server, "devrelay");
  }));
  auto [ec] = co_await ws_.async_accept(req, kTuple);
  if (ec) co_return common::Error::FromCode(ec, "websocket accept: " + ec.message());
  co_return common::Result<void>{};
}

common::Task<common::Result<void>> WebSocketStream::Handshake(std::string host,
                                                              std::string target) {
  auto [ec] = co_await ws_.async_handshake(host, target, kTuple);
  if (ec) co_return common::Error::FromCode(ec, "websocket handshake: " + ec.message());
  co_return common::Result<void>{};
}

// `self` keeps the object alive while the read is pending and for the repeated read below. A
// zero-length buffer is not read again, since 0 bytes is all it can ever get.
void WebSocketStream::StartRead(asio::mutable_buffer buffer, IoHandler handler) {
  ws_.async_read_some(
      buffer, asio::bind_executor(get_executor(),
                                  [self = shared_from_this(), buffer, h = std::move(handler)](
                                      error_code ec, std::size_t n) mutable {
                                    // An empty data frame is not the end of the stream.
                                    if (!ec && n == 0 && buffer.size() != 0)
                                      return self->StartRead(buffer, std::move(h));
                                    // A completed WebSocket close becomes eof, the ordinary end of
                                    // a byte stream.
                                    if (ec == websocket::error::closed) ec = asio::error::eof;
                                    std::move(h)(ec, n);
                                  }));
}

void WebSocketStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  StartRead(buffer, std::move(handler));
}

void WebSocketStream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  // Unlike async_write_some, this sends the buffers as one whole message, so success reports the
  // full size.
  ws_.async_write(
      buffers, asio::bind_executor(get_executor(),
                                   [h = std::move(handler)](error_code ec, std::size_t n) mutable {
                                     if (ec == websocket::error::closed) ec = asio::error::eof;
                                     std::move(h)(ec, n);
                                   }));
}

}  // namespace devrelay

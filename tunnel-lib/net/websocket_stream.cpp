/*
 * Carries a byte stream in WebSocket messages by running a Beast websocket stream on top of
 * another Stream. Connect and Accept build the object and complete the handshake before handing it
 * out, so their callers can read and write at once, while a failed handshake comes back as an
 * error saying which side failed. Afterwards reads and writes go straight to Beast, and their
 * completions pass through Forward, which is given a shared pointer to the object. Both directions
 * report a closed WebSocket as eof, the code that users of a plain Stream expect.
 */
#include "tunnel-lib/net/websocket_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "tunnel-lib/net/internal/forward_handler.h"

namespace trllib::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The base is initialised first and copies `next`; only then is it moved into ws_. Both refer to
// the same stream, so Close and the deadlines act on the one that Beast reads and writes.
WebSocketStream::WebSocketStream(common::StreamPtr next)
    : WrapperStream(next), ws_(common::StreamHandle(std::move(next))) {
  // The payload is arbitrary bytes, and a text message must be valid UTF-8, so the peer could
  // reject it.
  ws_.binary(true);
  // With automatic fragmentation Beast could split one write into several frames.
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  // Time limits belong to the layers below (deadlines) and to the caller.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
}

common::Task<common::Result<std::shared_ptr<WebSocketStream>>> WebSocketStream::Connect(
    common::StreamPtr next, Request request) {
  auto ws = std::make_shared<WebSocketStream>(std::move(next));
  // The decorator has to be set before the handshake, because it runs while the upgrade request is
  // being built. It holds its own copy of the origin.
  ws->ws_.set_option(
      websocket::stream_base::decorator([origin = request.origin](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        req.set(beast::http::field::origin, origin);
      }));
  // as_tuple delivers a failure as a value instead of an exception. `request` was taken by value,
  // so host and target stay valid while the coroutine is suspended.
  auto [ec] = co_await ws->ws_.async_handshake(request.host, request.target,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Error::FromCode(ec, "websocket handshake: " + ec.message());
  co_return ws;
}

common::Task<common::Result<std::shared_ptr<WebSocketStream>>> WebSocketStream::Accept(
    common::StreamPtr next) {
  auto ws = std::make_shared<WebSocketStream>(std::move(next));
  // Without a request argument, Beast reads the upgrade request from the stream itself.
  auto [ec] = co_await ws->ws_.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Error::FromCode(ec, "websocket accept: " + ec.message());
  co_return ws;
}

common::Task<common::Result<std::shared_ptr<WebSocketStream>>> WebSocketStream::Accept(
    common::StreamPtr next, const beast::http::request<beast::http::string_body>& request,
    std::string server) {
  auto ws = std::make_shared<WebSocketStream>(std::move(next));
  ws->ws_.set_option(
      websocket::stream_base::decorator([server = std::move(server)](websocket::response_type& res) {
        res.set(beast::http::field::server, server);
      }));
  // `request` is a reference held across this suspension, so the caller must keep it alive until
  // Accept has finished.
  auto [ec] = co_await ws->ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Error::FromCode(ec, "websocket accept: " + ec.message());
  co_return ws;
}

void WebSocketStream::StartRead(asio::mutable_buffer buffer, IoHandler handler) {
  auto self = shared_from_this();
  ws_.async_read_some(
      buffer, asio::bind_executor(
                  get_executor(),
                  internal::Forward(std::move(handler), self,
                                    [self, buffer](IoHandler h, error_code ec, std::size_t n) {
                                      // An empty data frame is not the end of the stream.
                                      if (!ec && n == 0 && buffer.size() != 0) {
                                        return self->StartRead(buffer, std::move(h));
                                      }
                                      if (ec == websocket::error::closed) ec = asio::error::eof;
                                      std::move(h)(ec, n);
                                    })));
}

void WebSocketStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  StartRead(buffer, std::move(handler));
}

void WebSocketStream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  // async_write sends the whole buffer sequence as one complete message, so despite the method's
  // name a successful write is not a partial one.
  ws_.async_write(
      buffers, asio::bind_executor(get_executor(),
                                   internal::Forward(std::move(handler), shared_from_this(),
                                                     [](IoHandler h, error_code ec, std::size_t n) {
                                                       if (ec == websocket::error::closed) {
                                                         ec = asio::error::eof;
                                                       }
                                                       std::move(h)(ec, n);
                                                     })));
}

}  // namespace trllib::net

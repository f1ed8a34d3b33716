// WebSocketStream: a Stream over a client WebSocket (RFC 6455) that runs over another Stream,
// which it owns. Each write goes out as one masked binary frame; reads return the payload bytes
// of incoming data frames. Ping, pong and close frames are answered inside the read path; a
// close from the peer reads as end of stream.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>

#include "common/async/stream.h"
#include "common/async/stream_handle.h"
#include "tunnel-lib/net/beast_handle.h"
#include "tunnel-lib/net/wrapper_stream.h"

namespace trllib::net {

class WebSocketStream final : public WrapperStream,
                              public std::enable_shared_from_this<WebSocketStream> {
 public:
  // Large enough that a whole multiplexer frame is masked and handed to TLS in one write.
  static constexpr std::size_t kWriteBufferBytes = 256 * 1024;

  struct Request {
    std::string host;    // the "Host" header
    std::string target;  // the request target, e.g. "/~!trl"
    std::string origin;  // the "Origin" header
  };

  // The client handshake over `next`; on failure `next` is left for the caller to close.
  static common::Task<common::Result<std::shared_ptr<WebSocketStream>>> Connect(
      common::StreamPtr next, Request request);

  // The server handshake over `next` (the development relay and tests).
  static common::Task<common::Result<std::shared_ptr<WebSocketStream>>> Accept(
      common::StreamPtr next);
  // The server handshake answering an upgrade request already read from `next`, with
  // `server` as the answer's "Server" header.
  static common::Task<common::Result<std::shared_ptr<WebSocketStream>>> Accept(
      common::StreamPtr next,
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      std::string server);

  explicit WebSocketStream(common::StreamPtr next);

  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

  boost::beast::websocket::stream<common::StreamHandle>& websocket() { return ws_; }

 private:
  void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler);

  boost::beast::websocket::stream<common::StreamHandle> ws_;
};

}  // namespace trllib::net

// StreamHandle: a thin value handle around a StreamPtr, for use as the next layer of
// boost::asio::ssl::stream<> and boost::beast::websocket::stream<>, which need a movable
// object with lowest_layer(). The handle does not close the stream when destroyed; the layer
// that owns the handle closes it.
#pragma once

#include "common/async/stream.h"

namespace common {

class StreamHandle {
 public:
  using executor_type = Stream::executor_type;
  using lowest_layer_type = StreamHandle;

  explicit StreamHandle(StreamPtr stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return stream_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return stream_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }

  Stream& stream() const { return *stream_; }
  const StreamPtr& ptr() const { return stream_; }

 private:
  StreamPtr stream_;
};

}  // namespace common

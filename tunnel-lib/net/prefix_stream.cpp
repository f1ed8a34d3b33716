/*
 * Hands out a stored run of bytes to readers first, then passes reads on to the wrapped stream.
 */
#include "tunnel-lib/net/prefix_stream.h"

#include <boost/asio/post.hpp>
#include <cstring>

namespace trllib::net {

common::StreamPtr PrefixStream::Wrap(common::StreamPtr next, std::string prefix) {
  if (prefix.empty()) return next;
  return std::make_shared<PrefixStream>(std::move(next), std::move(prefix));
}

void PrefixStream::AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) {
  if (offset_ >= prefix_.size()) {
    next_->AsyncReadSome(buffer, std::move(handler));
    return;
  }
  const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
  std::memcpy(buffer.data(), prefix_.data() + offset_, n);
  offset_ += n;
  // Frees the drained prefix; offset and size are then both 0, so later reads go to `next_`.
  if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
  // Posted, so that the handler does not run inside this call.
  boost::asio::post(get_executor(), [h = std::move(handler), n]() mutable {
    std::move(h)(boost::system::error_code{}, n);
  });
}

}  // namespace trllib::net

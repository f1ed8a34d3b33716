// PrefixStream: a Stream that first returns bytes already read from the stream it wraps (what
// a proxy or relay sent right after the answer that a negotiating layer consumed), then reads
// from the wrapped stream. Owns the wrapped stream.
#pragma once

#include <string>

#include "tunnel-lib/net/wrapper_stream.h"

namespace trllib::net {

class PrefixStream final : public WrapperStream {
 public:
  PrefixStream(common::StreamPtr next, std::string prefix)
      : WrapperStream(std::move(next)), prefix_(std::move(prefix)) {}

  // `next` itself when there is nothing left over, else a PrefixStream over it.
  static common::StreamPtr Wrap(common::StreamPtr next, std::string prefix);

  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
};

}  // namespace trllib::net

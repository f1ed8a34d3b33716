// WrapperStream: the base of a Stream that wraps another one and owns it. Everything it does
// not override passes through to the wrapped stream: reads, writes, Close (closing the wrapper
// closes what it wraps), deadlines and addresses.
#pragma once

#include "common/async/stream.h"

namespace trllib::net {

class WrapperStream : public common::Stream {
 public:
  explicit WrapperStream(common::StreamPtr next) : next_(std::move(next)) {}

  executor_type get_executor() override { return next_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override {
    next_->AsyncReadSome(buffer, std::move(handler));
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    next_->AsyncWriteSome(buffers, std::move(handler));
  }
  void Close() override { next_->Close(); }
  void SetReadDeadline(common::Deadline d) override { next_->SetReadDeadline(d); }
  void SetWriteDeadline(common::Deadline d) override { next_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }

  const common::StreamPtr& next() const { return next_; }

 protected:
  common::StreamPtr next_;
};

}  // namespace trllib::net

// PrefixStream: a Stream that first returns bytes already read from the stream it wraps (what
// a proxy or relay sent right after the answer that a negotiating layer consumed), then reads
// from the wrapped stream. Owns the wrapped stream.
#pragma once

#include <string>

#include "common/async/stream.h"

namespace trllib::net {

class PrefixStream final : public common::Stream {
 public:
  PrefixStream(common::StreamPtr next, std::string prefix)
      : next_(std::move(next)), prefix_(std::move(prefix)) {}

  // `next` itself when there is nothing left over, else a PrefixStream over it.
  static common::StreamPtr Wrap(common::StreamPtr next, std::string prefix);

  executor_type get_executor() override { return next_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    next_->AsyncWriteSome(buffers, std::move(handler));
  }
  void Close() override { next_->Close(); }
  void SetReadDeadline(common::Deadline d) override { next_->SetReadDeadline(d); }
  void SetWriteDeadline(common::Deadline d) override { next_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }

 private:
  common::StreamPtr next_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

}  // namespace trllib::net

// Wrapper: what every stream wrapper (encrypted, compressed, rate-limited stream) shares. It owns
// the stream it wraps: closing the wrapper closes that stream, once; deadlines go to it; the
// addresses and the executor are its own.
#pragma once

#include <utility>

#include "common/async/stream.h"

namespace trllib::io {

class Wrapper : public common::Stream {
 public:
  explicit Wrapper(common::StreamPtr next) : next_(std::move(next)) {}

  executor_type get_executor() override { return next_->get_executor(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    OnClose();
    next_->Close();
  }
  void SetReadDeadline(common::Deadline d) override { next_->SetReadDeadline(d); }
  void SetWriteDeadline(common::Deadline d) override { next_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }

 protected:
  // Runs once, on the first Close, before the wrapped stream is closed.
  virtual void OnClose() {}
  bool closed() const { return closed_; }

  const common::StreamPtr next_;

 private:
  bool closed_ = false;
};

}  // namespace trllib::io

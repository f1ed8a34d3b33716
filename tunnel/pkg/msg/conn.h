// Conn: a network connection bound to the ReadWriter that frames messages on it (possibly over
// an encrypting layer of the same connection). Byte I/O, close, addresses and deadlines go to
// the network connection; the message operations go to the ReadWriter. A Conn owns its
// network connection: closing the Conn closes it.
//
// Same threading contract as Stream: one reader and one writer at a time, on the connection's
// executor.
#pragma once

#include <memory>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "tunnel/pkg/msg/read_writer.h"

namespace trl::msg {

// A stream that carries a context of its own (the connection's prefix logger and the like).
class ContextCarrier {
 public:
  virtual ~ContextCarrier() = default;
  virtual common::ContextPtr Context() const = 0;
  virtual void WithContext(common::ContextPtr ctx) = 0;
};

class Conn final : public common::Stream, public ReadWriter, public ContextCarrier {
 public:
  static std::shared_ptr<Conn> New(common::StreamPtr conn, std::shared_ptr<ReadWriter> rw) {
    return std::make_shared<Conn>(std::move(conn), std::move(rw));
  }
  // REQUIRES: both non-null.
  Conn(common::StreamPtr conn, std::shared_ptr<ReadWriter> rw)
      : conn_(std::move(conn)), rw_(std::move(rw)) {}

  // Stream, forwarded to the network connection.
  executor_type get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override {
    conn_->AsyncReadSome(buffer, std::move(handler));
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    conn_->AsyncWriteSome(buffers, std::move(handler));
  }
  void Close() override { conn_->Close(); }
  void SetReadDeadline(common::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(common::Deadline d) override { conn_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  // ReadWriter, forwarded to the framing.
  common::Task<common::Result<MessagePtr>> ReadMsg() override { return rw_->ReadMsg(); }
  common::Task<common::Result<void>> ReadMsgInto(Message& target) override {
    return rw_->ReadMsgInto(target);
  }
  common::Task<common::Result<void>> WriteMsg(const Message& m) override {
    return rw_->WriteMsg(m);
  }

  // The network connection's context when it carries one, otherwise the background context.
  common::ContextPtr Context() const override {
    if (auto* c = dynamic_cast<ContextCarrier*>(conn_.get())) return c->Context();
    return common::Context::Background();
  }
  // Passed on to a network connection that carries a context; otherwise nothing happens.
  void WithContext(common::ContextPtr ctx) override {
    if (auto* c = dynamic_cast<ContextCarrier*>(conn_.get())) c->WithContext(std::move(ctx));
  }

  const common::StreamPtr& NetConn() const { return conn_; }
  const std::shared_ptr<ReadWriter>& MsgReadWriter() const { return rw_; }

 private:
  common::StreamPtr conn_;
  std::shared_ptr<ReadWriter> rw_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace trl::msg

/*
 * Fits a yamux session and a QUIC connection to the Link interface: each adapter holds its
 * connection by shared pointer and forwards calls to it, so the relay's sessions take streams the
 * same way from both.
 */
#include "tools/devrelay/relay/link.h"

#include "tunnel-lib/net/yamux/session.h"

namespace devrelay::relay {

namespace {

class Yamux final : public Link {
 public:
  explicit Yamux(trllib::yamux::SessionPtr mux) : mux_(std::move(mux)) {}

  boost::asio::any_io_executor get_executor() override { return mux_->get_executor(); }
  // A coroutine, because the awaited yamux stream still has to be converted to the general
  // StreamPtr.
  common::Task<common::Result<common::StreamPtr>> AcceptStream() override {
    auto stream = co_await mux_->AcceptStream();
    if (!stream) co_return stream.error();
    co_return common::StreamPtr(*stream);
  }
  void Close() override { mux_->Close(); }
  bool IsClosed() const override { return mux_->IsClosed(); }
  common::Signal& CloseSignal() override { return mux_->CloseSignal(); }

 private:
  const trllib::yamux::SessionPtr mux_;
};

class Quic final : public Link {
 public:
  explicit Quic(trllib::net::quic::ConnectionPtr conn) : conn_(std::move(conn)) {}

  boost::asio::any_io_executor get_executor() override { return conn_->get_executor(); }
  common::Task<common::Result<common::StreamPtr>> AcceptStream() override {
    // The connection's own task is handed back unawaited, so this method needs no coroutine frame
    // of its own.
    return conn_->AcceptStream();
  }
  void Close() override { conn_->Close(0, ""); }
  bool IsClosed() const override { return conn_->IsClosed(); }
  common::Signal& CloseSignal() override { return conn_->CloseSignal(); }

 private:
  const trllib::net::quic::ConnectionPtr conn_;
};

}  // namespace

common::Result<LinkPtr> YamuxLink(common::StreamPtr transport) {
  auto mux = trllib::yamux::Session::Server(std::move(transport));
  // A session that could not be set up yields its error and no link; `transport` has been moved
  // from by then either way.
  if (!mux) return mux.error();
  return LinkPtr(std::make_shared<Yamux>(*mux));
}

LinkPtr QuicLink(trllib::net::quic::ConnectionPtr conn) {
  return std::make_shared<Quic>(std::move(conn));
}

}  // namespace devrelay::relay

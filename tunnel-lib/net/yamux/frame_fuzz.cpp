// Fuzzes the session's frame reader: a session (either role) reads arbitrary bytes from its
// transport while an echo task works every stream the input opens. Any input must end the
// session with an error, never crash, hang or hold unbounded memory.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>

#include "tunnel-lib/net/yamux/session.h"
#include "tunnel-lib/net/yamux/testing.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A transport that yields the input in uneven pieces, then end of stream; writes vanish.
class InputConn final : public common::Stream {
 public:
  InputConn(asio::any_io_executor ex, const std::uint8_t* data, std::size_t size)
      : ex_(std::move(ex)), data_(data), size_(size) {}

  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    if (closed_) return Complete(std::move(h), asio::error::operation_aborted, 0);
    if (pos_ == size_) return Complete(std::move(h), asio::error::eof, 0);
    step_ = step_ * 1103515245u + 12345u;
    std::size_t n = std::min({b.size(), size_ - pos_, std::size_t{1} + (step_ >> 16) % 40});
    std::memcpy(b.data(), data_ + pos_, n);
    pos_ += n;
    Complete(std::move(h), {}, n);
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    if (closed_) return Complete(std::move(h), asio::error::broken_pipe, 0);
    Complete(std::move(h), {}, b.size());
  }
  void Close() override { closed_ = true; }
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

 private:
  void Complete(IoHandler h, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  asio::any_io_executor ex_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t step_ = 1;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto conn = std::make_shared<InputConn>(io.get_executor(), data + 1, size - 1);
  trllib::yamux::Config cfg;
  cfg.enable_keepalive = false;
  cfg.accept_backlog = 8;
  auto session = (data[0] & 1) ? trllib::yamux::Session::Client(conn, cfg).value()
                               : trllib::yamux::Session::Server(conn, cfg).value();
  common::Spawn(io.get_executor(), trllib::yamux::testing::EchoServer(session));
  io.run();
  // The input ran out, so the session must have ended, and let go of every stream.
  if (!session->IsClosed() || session->NumStreams() != 0) __builtin_trap();
  return 0;
}

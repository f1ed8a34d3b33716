// TcpStream: a Stream over a connected TCP socket, with per-direction deadlines.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/stream.h"

namespace common {

class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream> {
 public:
  // REQUIRES: `socket` is connected.
  static std::shared_ptr<TcpStream> Create(boost::asio::ip::tcp::socket socket);

  executor_type get_executor() override { return socket_.get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(ConstBuffers buffers, IoHandler handler) override;
  bool CanWaitReadable() const override { return true; }
  std::size_t TryReadSome(boost::asio::mutable_buffer buffer,
                          boost::system::error_code& ec) override;
  void AsyncWaitReadable(IoHandler handler) override;
  void Close() override;
  void SetReadDeadline(Deadline deadline) override { SetDeadlineOf(read_, deadline); }
  void SetWriteDeadline(Deadline deadline) override { SetDeadlineOf(write_, deadline); }
  // Read from the socket when first asked (most connections are never asked), so empty when
  // first asked after Close().
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  struct Private {};
  TcpStream(Private, boost::asio::ip::tcp::socket socket);

 private:
  // One direction's deadline: a timer that cancels the pending operation when it fires.
  struct Direction {
    explicit Direction(const executor_type& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;
    Deadline deadline{};
    bool pending = false;
    bool fired = false;
    std::uint64_t generation = 0;
  };

  void SetDeadlineOf(Direction& dir, Deadline deadline);
  void Arm(Direction& dir);
  template <class Start>
  void Run(Direction& dir, IoHandler handler, Start start);

  boost::asio::ip::tcp::socket socket_;
  Direction read_;
  Direction write_;
  mutable std::string local_;
  mutable std::string remote_;
  mutable bool local_read_ = false;
  mutable bool remote_read_ = false;
};

// Connects the open `socket` to `ep` with the results and errors of socket.async_connect, in
// fewer system calls: the socket turns non-blocking before connect, and a connection that is
// complete when connect returns (as on loopback) costs no wait in the reactor. Cancelling the
// awaiting coroutine ends a wait with operation_aborted. On the socket's executor.
Task<boost::system::error_code> AsyncConnect(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp::endpoint& ep);

// "host:port" with an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace common

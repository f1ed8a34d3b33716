// SharedPort: one UDP socket read on behalf of several protocols, as the relay's UDP port
// carries both KCP and QUIC. Every datagram is offered to the consumers in the order they were
// added; the first whose input takes it (returns true) has it, and the later ones never see
// it, so the last consumer is the one that takes whatever is left. After each batch read from
// the socket, every consumer's finish_input runs (replies leave, readers are woken), in the
// same order.
//
// Consumers usually capture their protocol's listener weakly: the port does not keep them
// alive, their owner does, and a consumer whose listener is gone simply takes nothing.
//
// Thread model: used on the socket's executor (the network thread) only. The read wait holds
// the port weakly; the owner keeps it and closes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "tunnel-lib/net/udp/datagram_socket.h"

namespace trllib::net::udp {

// "host:port" with an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::udp::endpoint& ep);

class SharedPort : public std::enable_shared_from_this<SharedPort> {
 public:
  using udp = boost::asio::ip::udp;

  struct Consumer {
    // Takes the datagram (true) or leaves it to the next consumer (false).
    std::function<bool(std::span<const std::uint8_t> datagram, const udp::endpoint& from)> input;
    // The end of a batch.
    std::function<void()> finish_input;
  };

  // Binds `local` (with SO_RCVBUF and SO_SNDBUF of `socket_buffer` bytes, as far as the
  // kernel allows); reading starts with Start(). Errors read "listen udp ADDR: OP: ...".
  static common::Result<std::shared_ptr<SharedPort>> Bind(const boost::asio::any_io_executor& ex,
                                                          const udp::endpoint& local,
                                                          int socket_buffer = 4 << 20);

  explicit SharedPort(std::shared_ptr<DatagramSocket> socket);
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;
  ~SharedPort();

  // The socket, for the consumers' replies.
  const std::shared_ptr<DatagramSocket>& socket() const { return socket_; }
  udp::endpoint LocalEndpoint() const { return socket_->LocalEndpoint(); }

  // REQUIRES: called before Start().
  void AddConsumer(Consumer consumer);
  // Starts reading; a socket error stops it (the consumers' own time-outs then end their
  // conversations).
  void Start();
  // Stops reading and closes the socket. Idempotent.
  void Close();
  bool IsClosed() const { return closed_; }

 private:
  void Wait();
  void OnReadable(boost::system::error_code ec);

  const std::shared_ptr<DatagramSocket> socket_;
  std::vector<Consumer> consumers_;
  bool closed_ = false;
};

}  // namespace trllib::net::udp

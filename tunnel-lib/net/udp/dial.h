// The socket of a dialled UDP transport (KCP, QUIC): "host:port" resolved (a numeric address
// taken as it is), the first address that takes a socket chosen, bound to a local address when
// one is given, and connected, so that the socket sends to and hears from that peer only. UDP
// says nothing about a peer before it answers; whether anybody is there is the transport's
// handshake or first exchange to find out. Runs on the caller's executor.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>

#include "common/async/stream.h"
#include "tunnel-lib/net/udp/datagram_socket.h"

namespace trllib::net::udp {

struct DialedSocket {
  std::shared_ptr<DatagramSocket> socket;
  boost::asio::ip::udp::endpoint remote;
};

// Errors read "dial udp ADDR: ..." (a lookup failure "dial udp ADDR: lookup HOST: ...").
// `socket_buffer` is asked for as SO_RCVBUF and SO_SNDBUF (the kernel caps them).
common::Task<common::Result<DialedSocket>> DialSocket(const std::string& addr,
                                                      const std::string& local_ip,
                                                      int socket_buffer);

}  // namespace trllib::net::udp

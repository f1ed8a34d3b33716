// DatagramSocket: a UDP socket with batched I/O, under KCP sessions and QUIC connections.
// Datagrams that one step produces (a timer tick, a batch of input, a write that filled the
// window) are queued and leave together through sendmmsg; every datagram waiting in the socket
// is taken through recvmmsg, a batch at a time, on each wake-up.
//
// A connected socket (a dialled session) sends to and hears from its one peer only; an
// unconnected one (a listener's) addresses each datagram and reports each sender.
//
// When the socket's send buffer is full, queued datagrams wait for it to drain, up to
// kMaxQueued; beyond that new ones are dropped, which the protocol above repairs by resending.
// Errors the kernel reports for one datagram (an ICMP "port unreachable" on a connected
// socket, an oversized datagram) drop that datagram only: the protocol's own time-outs are
// what end a conversation whose peer is gone.
//
// Thread model: used on the network thread only, by the sessions, connections and listeners
// that share it. Held by shared_ptr; the write wait holds it weakly.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace trllib::net::udp {

class DatagramSocket : public std::enable_shared_from_this<DatagramSocket> {
 public:
  using udp = boost::asio::ip::udp;

  // The largest datagram sent or received; a longer one that arrives is dropped.
  static constexpr std::size_t kMaxDatagram = 1500;
  // Datagrams per recvmmsg / sendmmsg call.
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kMaxQueued = 1024;

  struct Stats {
    std::uint64_t datagrams_out = 0;
    std::uint64_t datagrams_in = 0;
    std::uint64_t send_calls = 0;
    std::uint64_t receive_calls = 0;
    std::uint64_t dropped_out = 0;  // queue full, or refused by the kernel
    std::uint64_t dropped_in = 0;   // too long, or an error report for one datagram
  };

  // REQUIRES: `socket` is open (and connected when `connected`).
  DatagramSocket(udp::socket socket, bool connected);
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Copies `datagram` into the send queue, addressed to `to` (not used when connected).
  // REQUIRES: datagram.size() <= kMaxDatagram.
  void Queue(std::span<const std::uint8_t> datagram, const udp::endpoint& to);
  // Room for one datagram of up to kMaxDatagram bytes, to be written in place; null when the
  // queue is full. Until Commit, every call returns the same room.
  std::uint8_t* Prepare();
  // Queues the `len` bytes written into the room that Prepare returned, addressed to `to`
  // (not used when connected).
  void Commit(std::size_t len, const sockaddr* to, socklen_t to_len);
  void Commit(std::size_t len, const udp::endpoint& to) { Commit(len, to.data(), to.size()); }
  // Sends the queue; what the kernel cannot take now is sent once the socket is writable.
  void Flush();
  std::size_t Queued() const { return queue_.size() - sent_; }
  // Whether queued datagrams wait for the socket to drain.
  bool Backlogged() const { return waiting_writable_; }
  // Runs `fn` (posted) once nothing waits for the socket to drain: soon when nothing does now.
  void OnDrained(std::function<void()> fn);

  // Takes up to kBatch waiting datagrams without blocking and returns their number: 0 when
  // none is waiting (or the socket failed: `error` then says why). Datagram(i) and Sender(i)
  // stay valid until the next call; a datagram that was too long comes out empty.
  std::size_t Receive(boost::system::error_code& error);
  std::span<const std::uint8_t> Datagram(std::size_t i) const { return {rx_[i].buf, rx_len_[i]}; }
  // The sender of datagram i (on a connected socket, the peer).
  udp::endpoint Sender(std::size_t i) const;
  // The same as a socket address (valid as long as Datagram(i)).
  const sockaddr* SenderAddr(std::size_t i, socklen_t& len) const;

  // Calls handler(error_code) once a datagram waits (or the socket was closed).
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    socket_.async_wait(udp::socket::wait_read, std::forward<Handler>(handler));
  }

  void Close();
  bool IsOpen() const { return socket_.is_open(); }
  udp::socket& socket() { return socket_; }
  // The local address, read once.
  const udp::endpoint& LocalEndpoint() const { return local_; }
  const Stats& stats() const { return stats_; }

 private:
  struct TxSlot {
    std::uint8_t buf[kMaxDatagram];
    std::size_t len;
    sockaddr_storage to;
    socklen_t to_len;
  };
  struct RxSlot {
    std::uint8_t buf[kMaxDatagram];
    sockaddr_storage from;
  };

  void WaitWritable();

  udp::socket socket_;
  const bool connected_;
  udp::endpoint local_;
  Stats stats_;

  // Queued datagrams: queue_[sent_..] wait to be sent; slots are reused, never freed.
  std::vector<std::unique_ptr<TxSlot>> slots_;
  std::vector<TxSlot*> queue_;
  std::size_t sent_ = 0;
  bool waiting_writable_ = false;

  std::vector<TxSlot*> free_;
  TxSlot* prepared_ = nullptr;  // handed out by Prepare, not queued yet
  std::vector<std::function<void()>> drained_;
  udp::endpoint peer_;  // when connected
  sockaddr_storage peer_addr_{};
  socklen_t peer_addr_len_ = 0;

  std::unique_ptr<RxSlot[]> rx_;
  std::size_t rx_len_[kBatch] = {};
  socklen_t rx_from_len_[kBatch] = {};
  std::unique_ptr<mmsghdr[]> rx_hdr_;
  std::unique_ptr<iovec[]> rx_iov_;
  std::unique_ptr<mmsghdr[]> tx_hdr_;
  std::unique_ptr<iovec[]> tx_iov_;
};

}  // namespace trllib::net::udp

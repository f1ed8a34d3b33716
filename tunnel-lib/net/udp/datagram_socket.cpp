/*
 * Moves UDP datagrams in batches, with buffers that are kept and reused in both directions. A
 * sender writes into the room from Prepare, or lets Queue copy into it; Commit puts it on queue_,
 * and nothing leaves before Flush. When the kernel takes no more, Flush arms a write wait whose
 * completion flushes again and then runs the OnDrained callbacks. Receive fills the receive slots,
 * which the sender and datagram accessors read by index.
 */
#include "tunnel-lib/net/udp/datagram_socket.h"

#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

namespace trllib::net::udp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Errors that concern one datagram, not the socket: the datagram is dropped and the rest go on.
bool DatagramError(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EMSGSIZE ||
         err == ENOBUFS || err == EPERM || err == EACCES || err == EINVAL || err == EDESTADDRREQ ||
         err == EAFNOSUPPORT;
}

}  // namespace

DatagramSocket::DatagramSocket(udp::socket socket, bool connected)
    : socket_(std::move(socket)),
      connected_(connected),
      rx_(new RxSlot[kBatch]),
      rx_hdr_(new mmsghdr[kBatch]),
      rx_iov_(new iovec[kBatch]),
      tx_hdr_(new mmsghdr[kBatch]),
      tx_iov_(new iovec[kBatch]) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
  if (connected_) {
    peer_ = socket_.remote_endpoint(ec);
    // Kept as a raw address too, so that SenderAddr can hand out a pointer whether or not the
    // socket is connected.
    std::memcpy(&peer_addr_, peer_.data(), peer_.size());
    peer_addr_len_ = static_cast<socklen_t>(peer_.size());
  }
  socket_.non_blocking(true, ec);
  // Zeroed headers ask for no control data. The buffers are wired up once here; Receive only
  // resets the fields that recvmmsg writes back.
  std::memset(rx_hdr_.get(), 0, sizeof(mmsghdr) * kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    rx_iov_[i] = {rx_[i].buf, kMaxDatagram};
    rx_hdr_[i].msg_hdr.msg_iov = &rx_iov_[i];
    rx_hdr_[i].msg_hdr.msg_iovlen = 1;
  }
}

void DatagramSocket::Queue(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
  // Shares the single room with Prepare: calling this between a caller's Prepare and Commit would
  // overwrite the bytes written there and queue that room.
  std::uint8_t* room = Prepare();
  if (room == nullptr) return;
  std::memcpy(room, datagram.data(), datagram.size());
  Commit(datagram.size(), to.data(), static_cast<socklen_t>(to.size()));
}

std::uint8_t* DatagramSocket::Prepare() {
  if (prepared_ != nullptr) return prepared_->buf;
  if (Queued() >= kMaxQueued || !socket_.is_open()) {
    ++stats_.dropped_out;
    return nullptr;
  }
  // Slots are allocated only when none is free, so their number follows the longest backlog so
  // far. Each lives behind its own pointer, so growing slots_ does not move the ones queue_ and
  // free_ point to.
  if (!free_.empty()) {
    prepared_ = free_.back();
    free_.pop_back();
  } else {
    slots_.push_back(std::make_unique<TxSlot>());
    prepared_ = slots_.back().get();
  }
  return prepared_->buf;
}

void DatagramSocket::Commit(std::size_t len, const sockaddr* to, socklen_t to_len) {
  TxSlot* slot = prepared_;
  // Without a prepared room, as after a Prepare that returned null, this does nothing.
  if (slot == nullptr) return;
  prepared_ = nullptr;
  slot->len = len;
  if (!connected_) {
    std::memcpy(&slot->to, to, std::min<std::size_t>(to_len, sizeof slot->to));
    slot->to_len = to_len;
  }
  queue_.push_back(slot);
}

void DatagramSocket::OnDrained(std::function<void()> fn) {
  // Only a pending write wait delays `fn`; datagrams queued but not yet flushed do not. Posting
  // keeps it from running inside the caller.
  if (!waiting_writable_) {
    asio::post(socket_.get_executor(), std::move(fn));
    return;
  }
  drained_.push_back(std::move(fn));
}

void DatagramSocket::Flush() {
  if (waiting_writable_) return;  // the wait flushes
  const int fd = socket_.is_open() ? socket_.native_handle() : -1;
  while (sent_ < queue_.size()) {
    if (fd < 0) {
      stats_.dropped_out += queue_.size() - sent_;
      sent_ = queue_.size();
      break;
    }
    // With 150 queued, full sends take 64, 64 and 22. If the first takes only 40, sent_ becomes 40
    // and the next batch starts there.
    const std::size_t n = std::min(kBatch, queue_.size() - sent_);
    for (std::size_t i = 0; i < n; ++i) {
      TxSlot* slot = queue_[sent_ + i];
      tx_iov_[i] = {slot->buf, slot->len};
      msghdr& h = tx_hdr_[i].msg_hdr;
      // Headers are reused, so an old address must not linger; a connected socket sends with none.
      h = {};
      h.msg_iov = &tx_iov_[i];
      h.msg_iovlen = 1;
      if (!connected_) {
        h.msg_name = &slot->to;
        h.msg_namelen = slot->to_len;
      }
    }
    ++stats_.send_calls;
    // sendmmsg fails only when its first datagram does; a later failure shows as a short count.
    // The next round then starts with the refused datagram and gets its errno, which is why the
    // error path drops exactly one.
    const int r = ::sendmmsg(fd, tx_hdr_.get(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r > 0) {
      for (int i = 0; i < r; ++i) free_.push_back(queue_[sent_ + i]);
      sent_ += static_cast<std::size_t>(r);
      stats_.datagrams_out += static_cast<std::uint64_t>(r);
      continue;
    }
    const int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      WaitWritable();
      return;
    }
    // The first datagram was refused: it is dropped and the rest go on.
    ++stats_.dropped_out;
    free_.push_back(queue_[sent_++]);
    if (!DatagramError(err)) {
      // The socket itself failed: nothing queued can leave.
      stats_.dropped_out += queue_.size() - sent_;
      for (; sent_ < queue_.size(); ++sent_) free_.push_back(queue_[sent_]);
    }
  }
  queue_.clear();
  sent_ = 0;
}

void DatagramSocket::WaitWritable() {
  // While this is set Flush returns at once, so there is one write wait at a time.
  waiting_writable_ = true;
  // Move the unsent tail to the front, so the queue does not creep along the vector.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(sent_));
  // With 100 queued and 64 sent, 36 remain and Queued() gives 36 before and after.
  sent_ = 0;
  socket_.async_wait(udp::socket::wait_write, [weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first, or the Flush below would return without sending.
    self->waiting_writable_ = false;
    if (ec) {
      self->stats_.dropped_out += self->Queued();
      for (std::size_t i = self->sent_; i < self->queue_.size(); ++i) {
        self->free_.push_back(self->queue_[i]);
      }
      self->queue_.clear();
      self->sent_ = 0;
    } else {
      self->Flush();
      // The socket filled up again and a new wait is armed; the callbacks stay for that one.
      if (self->waiting_writable_) return;
    }
    // Moved out before running: a callback may call OnDrained again, which would otherwise grow
    // the vector being walked.
    auto waiting = std::move(self->drained_);
    self->drained_.clear();
    for (auto& fn : waiting) fn();
  });
}

std::size_t DatagramSocket::Receive(error_code& error) {
  error = {};
  if (!socket_.is_open()) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  for (std::size_t i = 0; i < kBatch; ++i) {
    msghdr& h = rx_hdr_[i].msg_hdr;
    // recvmmsg overwrites msg_namelen with the real address length, so the full capacity is
    // restored before each call.
    h.msg_name = connected_ ? nullptr : &rx_[i].from;
    h.msg_namelen = connected_ ? 0 : sizeof(sockaddr_storage);
    h.msg_flags = 0;
  }
  for (;;) {
    ++stats_.receive_calls;
    const int r = ::recvmmsg(socket_.native_handle(), rx_hdr_.get(), kBatch, MSG_DONTWAIT, nullptr);
    if (r > 0) {
      const auto n = static_cast<std::size_t>(r);
      for (std::size_t i = 0; i < n; ++i) {
        const msghdr& h = rx_hdr_[i].msg_hdr;
        rx_from_len_[i] = h.msg_namelen;
        // A cut-off datagram keeps its index with length 0, so callers must skip empty ones. It
        // counts in datagrams_in as well as dropped_in.
        if (h.msg_flags & MSG_TRUNC) {
          rx_len_[i] = 0;
          ++stats_.dropped_in;
        } else {
          rx_len_[i] = rx_hdr_[i].msg_len;
        }
      }
      stats_.datagrams_in += n;
      return n;
    }
    const int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    if (DatagramError(err)) {
      // A report about an earlier datagram we sent; the next call reads on.
      ++stats_.dropped_in;
      continue;
    }
    error = error_code(err, asio::error::get_system_category());
    return 0;
  }
}

DatagramSocket::udp::endpoint DatagramSocket::Sender(std::size_t i) const {
  if (connected_) return peer_;
  udp::endpoint ep;
  // The length is capped because resize throws on one above the endpoint's capacity.
  const std::size_t len = std::min<std::size_t>(rx_from_len_[i], ep.capacity());
  std::memcpy(ep.data(), &rx_[i].from, len);
  ep.resize(len);
  return ep;
}

const sockaddr* DatagramSocket::SenderAddr(std::size_t i, socklen_t& len) const {
  if (connected_) {
    len = peer_addr_len_;
    return reinterpret_cast<const sockaddr*>(&peer_addr_);
  }
  len = rx_from_len_[i];
  return reinterpret_cast<const sockaddr*>(&rx_[i].from);
}

// Closing cancels a pending write wait, whose handler then drops the queue and still runs the
// OnDrained callbacks.
void DatagramSocket::Close() {
  error_code ec;
  socket_.close(ec);
}

}  // namespace trllib::net::udp

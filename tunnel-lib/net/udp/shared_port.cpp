/*
 * Reads one unconnected UDP socket and offers each datagram to a list of consumers. A wait covers
 * a single wake-up: OnReadable takes batches, lets the consumers finish after each, and arms the
 * next wait. Once the port closes, no new wait is armed and reading ends.
 */
#include "tunnel-lib/net/udp/shared_port.h"

#include <boost/asio/error.hpp>

#include "common/host_port.h"

namespace trllib::net::udp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Receive batches taken per wake-up before other work gets a turn.
constexpr int kBatchesPerWake = 16;

}  // namespace

std::string EndpointText(const boost::asio::ip::udp::endpoint& ep) {
  return common::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

common::Result<std::shared_ptr<SharedPort>> SharedPort::Bind(const asio::any_io_executor& ex,
                                                             const udp::endpoint& local,
                                                             int socket_buffer) {
  udp::socket s(ex);
  error_code ec;
  // Reads `ec` by reference, so it must be called before another step overwrites the code.
  auto fail = [&](const char* op) {
    return common::Error::FromCode(
        ec, "listen udp " + EndpointText(local) + ": " + op + ": " + ec.message());
  };
  s.open(local.protocol(), ec);
  if (ec) return fail("socket");
  s.bind(local, ec);
  if (ec) return fail("bind");
  error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(socket_buffer), ignored);
  s.set_option(asio::socket_base::send_buffer_size(socket_buffer), ignored);
  return std::make_shared<SharedPort>(std::make_shared<DatagramSocket>(std::move(s), false));
}

SharedPort::SharedPort(std::shared_ptr<DatagramSocket> socket) : socket_(std::move(socket)) {}

// Consumers may still share the socket; closing it here ends its use along with the port.
SharedPort::~SharedPort() { socket_->Close(); }

void SharedPort::AddConsumer(Consumer consumer) { consumers_.push_back(std::move(consumer)); }

void SharedPort::Start() { Wait(); }

void SharedPort::Close() {
  if (closed_) return;
  // Set before the socket closes, so the cancelled wait finds it and returns.
  closed_ = true;
  socket_->Close();
}

void SharedPort::Wait() {
  socket_->AsyncWaitReadable([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void SharedPort::OnReadable(error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ec != asio::error::operation_aborted) Close();
    return;
  }
  // At most 16 x 64 = 1024 datagrams per wake-up; the rest are left to the next wait.
  for (int round = 0; round < kBatchesPerWake; ++round) {
    error_code err;
    const std::size_t n = socket_->Receive(err);
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = socket_->Datagram(i);
      // Empty means too long or truly without payload; neither reaches a consumer.
      if (d.empty()) continue;
      const udp::endpoint from = socket_->Sender(i);
      for (const Consumer& c : consumers_) {
        if (c.input(d, from)) break;
      }
    }
    for (const Consumer& c : consumers_) {
      if (c.finish_input) c.finish_input();
    }
    if (err) return Close();
    // A consumer may close the port during the batch; the datagrams already read are still offered
    // first.
    if (closed_) return;
    // A short batch means the socket was drained: 130 waiting datagrams come as 64, 64 and 2.
    if (n < DatagramSocket::kBatch) break;
  }
  Wait();
}

}  // namespace trllib::net::udp

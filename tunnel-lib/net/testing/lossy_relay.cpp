/*
 * Forwards UDP datagrams between a client and a server and applies faults on the way. Each
 * direction has its own receive loop, generator, held datagram and delay queue, indexed 0 towards
 * the server and 1 towards the client. A datagram goes from Receive to Handle, which decides its
 * fate, then through Send, which may queue it for the delay, to SendNow. Pending handlers own the
 * relay, so it lives until Stop has ended them.
 */
#include "tunnel-lib/net/testing/lossy_relay.h"

#include <chrono>

namespace trllib::net::testing {

namespace asio = boost::asio;
using boost::system::error_code;

std::shared_ptr<LossyRelay> LossyRelay::Start(const asio::any_io_executor& ex, udp::endpoint target,
                                              Faults to_server, Faults to_client) {
  auto r = std::make_shared<LossyRelay>(Private{}, ex, target, to_server, to_client);
  // Receive calls shared_from_this, which needs an owning shared_ptr, so the loops cannot start in
  // the constructor.
  r->Receive(0);
  r->Receive(1);
  return r;
}

LossyRelay::LossyRelay(Private, const asio::any_io_executor& ex, udp::endpoint target,
                       Faults to_server, Faults to_client)
    : front_(ex, udp::endpoint(target.address(), 0)),
      back_(ex, udp::endpoint(target.address(), 0)),
      dirs_{Direction(to_server), Direction(to_client)},
      release_{std::make_unique<asio::steady_timer>(ex), std::make_unique<asio::steady_timer>(ex)},
      delay_timers_{std::make_unique<asio::steady_timer>(ex),
                    std::make_unique<asio::steady_timer>(ex)} {
  // Connected, the socket accepts datagrams from the target alone and can send without naming an
  // address.
  back_.connect(target);
  for (udp::socket* s : {&front_, &back_}) {
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s->set_option(asio::socket_base::send_buffer_size(4 << 20));
  }
  front_endpoint_ = front_.local_endpoint();
}

void LossyRelay::Stop() {
  error_code ec;
  front_.close(ec);
  back_.close(ec);
  for (auto& t : release_) t->cancel();
  for (auto& t : delay_timers_) t->cancel();
}

void LossyRelay::Receive(int dir) {
  udp::socket& s = dir == 0 ? front_ : back_;
  s.async_receive_from(asio::buffer(bufs_[dir]), from_[dir],
                       [self = shared_from_this(), dir](error_code ec, std::size_t n) {
                         // The second check covers a receive that had already succeeded when Stop
                         // closed the sockets. Other errors, such as a refusal reported while the
                         // server's port is closed, skip one datagram and keep the loop running.
                         if (ec == asio::error::operation_aborted || !self->front_.is_open()) {
                           return;
                         }
                         if (!ec) {
                           if (dir == 0) self->client_ = self->from_[0];
                           self->Handle(dir, self->bufs_[dir].data(), n);
                         }
                         // Receiving resumes after Handle has returned, because the next datagram
                         // overwrites the same buffer.
                         self->Receive(dir);
                       });
}

bool LossyRelay::Chance(Direction& d, unsigned one_in) {
  // Zero turns the fault off without drawing a number; 1 hits each time, since any number modulo 1
  // is 0.
  return one_in != 0 && d.rng() % one_in == 0;
}

void LossyRelay::Handle(int dir, const std::uint8_t* data, std::size_t n) {
  Direction& d = dirs_[dir];
  ++d.counters.in;
  const std::uint64_t index = d.seen++;
  // Draw every choice for every datagram, so that one choice does not shift the others.
  const bool drop = Chance(d, d.faults.drop_one_in);
  const bool reorder = Chance(d, d.faults.reorder_one_in);
  const bool duplicate = Chance(d, d.faults.duplicate_one_in);
  // `index` counts from zero: with burst_after 100 and burst_length 20, indexes 100 to 119 are
  // lost.
  const bool in_burst = d.faults.burst_after != 0 && index >= d.faults.burst_after &&
                        index < d.faults.burst_after + d.faults.burst_length;
  if (blackhole_ || drop || in_burst) {
    ++d.counters.dropped;
    return;
  }
  // One datagram is held at a time. Another one chosen for reordering meanwhile is sent normally
  // and releases the first.
  if (reorder && !d.holding) {
    ++d.counters.reordered;
    d.held.assign(data, data + n);
    d.holding = true;
    release_[dir]->expires_after(std::chrono::milliseconds(5));
    release_[dir]->async_wait([self = shared_from_this(), dir](error_code ec) {
      Direction& d = self->dirs_[dir];
      if (ec || !d.holding) return;
      d.holding = false;
      self->Send(dir, d.held.data(), d.held.size());
    });
    return;
  }
  Send(dir, data, n);
  if (duplicate) {
    ++d.counters.duplicated;
    Send(dir, data, n);
  }
  // The held datagram follows the one that overtook it: A held, then B arriving, leaves as B, A. A
  // lost B returns earlier, so A goes on waiting for a later datagram or its 5 ms timer.
  if (d.holding) {
    d.holding = false;
    Send(dir, d.held.data(), d.held.size());
  }
}

void LossyRelay::Send(int dir, const std::uint8_t* data, std::size_t n) {
  Direction& d = dirs_[dir];
  if (d.faults.delay.count() == 0) return SendNow(dir, data, n);
  // A non-empty queue already has a timer set for its front. The delay is the same for the whole
  // direction, so the queue stays ordered by time.
  const bool idle = d.delayed.empty();
  d.delayed.emplace_back(std::chrono::steady_clock::now() + d.faults.delay,
                         std::vector<std::uint8_t>(data, data + n));
  if (idle) ReleaseDelayed(dir);
}

void LossyRelay::ReleaseDelayed(int dir) {
  Direction& d = dirs_[dir];
  const auto now = std::chrono::steady_clock::now();
  while (!d.delayed.empty() && d.delayed.front().first <= now) {
    SendNow(dir, d.delayed.front().second.data(), d.delayed.front().second.size());
    d.delayed.pop_front();
  }
  if (d.delayed.empty() || !front_.is_open()) return;
  delay_timers_[dir]->expires_at(d.delayed.front().first);
  delay_timers_[dir]->async_wait([self = shared_from_this(), dir](error_code ec) {
    if (!ec) self->ReleaseDelayed(dir);
  });
}

void LossyRelay::SendNow(int dir, const std::uint8_t* data, std::size_t n) {
  error_code ec;
  if (dir == 0) {
    back_.send(asio::buffer(data, n), 0, ec);
  } else if (client_) {
    front_.send_to(asio::buffer(data, n), *client_, 0, ec);
  }
  if (!ec) ++dirs_[dir].counters.out;
}

}  // namespace trllib::net::testing

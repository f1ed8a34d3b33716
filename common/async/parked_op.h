// ParkedOp: a stream operation held by its stream until the stream can complete it, as yamux
// and KCP streams hold a read until data arrives and a write until the window opens. It keeps
// the handler, the timer of the operation's deadline and a generation number that tells a
// stale timer or cancellation from the live operation. Used on the stream's executor only.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/async/stream.h"

namespace common {

// Whether a deadline is set and has passed.
inline bool Passed(Deadline d) { return d != Deadline{} && std::chrono::steady_clock::now() >= d; }

// Completes `h` with (ec, n), never inside the call that finished it. The caller runs on the
// single-threaded executor `ex` of the stream, so the handler may be invoked from there.
inline void PostCompletion(const Stream::executor_type& ex, Stream::IoHandler h,
                           boost::system::error_code ec, std::size_t n) {
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

struct ParkedOp {
  explicit ParkedOp(const Stream::executor_type& ex) : timer(ex) {}

  Stream::IoHandler handler;
  boost::asio::steady_timer timer;  // the deadline of the held operation
  std::uint64_t generation = 0;

  // Completes the held operation, if there is one.
  void Finish(const Stream::executor_type& ex, boost::system::error_code ec, std::size_t n) {
    if (!handler) return;
    ++generation;
    timer.cancel();
    PostCompletion(ex, std::move(handler), ec, n);
    handler = nullptr;
  }

  // Holds `h` until Finish. While `owner` lives, a cancellation of `h` calls
  // `expire(*owner, operation_aborted)` and the deadline (none when unset)
  // `expire(*owner, timed_out)`; `expire` decides whether the operation ends.
  template <class Owner, class Expire>
  void Park(Stream::IoHandler h, Deadline deadline, std::weak_ptr<Owner> owner, Expire expire) {
    // Swapped in: the move assignment of any_completion_handler in Boost 1.81 recurses forever.
    handler.swap(h);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([owner, expire](boost::asio::cancellation_type) {
        if (auto self = owner.lock()) expire(*self, boost::asio::error::operation_aborted);
      });
    }
    Arm(deadline, std::move(owner), std::move(expire));
  }

  // Sets the deadline of the held operation anew (none when unset).
  template <class Owner, class Expire>
  void Arm(Deadline deadline, std::weak_ptr<Owner> owner, Expire expire) {
    const std::uint64_t gen = ++generation;
    if (deadline == Deadline{}) {
      timer.cancel();
      return;
    }
    timer.expires_at(deadline);
    // The owner holds this object: it is alive whenever the owner is.
    timer.async_wait([this, owner = std::move(owner), expire, gen](boost::system::error_code ec) {
      auto self = owner.lock();
      if (ec || !self || generation != gen) return;
      expire(*self, boost::asio::error::timed_out);
    });
  }
};

}  // namespace common

// A completion handler for the operation a wrapper stream starts on its inner layer: it keeps
// the wrapper alive until the operation ends, hands the result to a callback together with the
// caller's handler, and exposes the caller's cancellation slot, so that a caller's cancellation
// (for example the losing side of `||`) still reaches the socket underneath.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "common/async/stream.h"

namespace trllib::net::internal {

template <class Fn>
struct ForwardHandler {
  common::Stream::IoHandler inner;
  std::shared_ptr<void> keep;
  Fn fn;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(inner);
  }
  void operator()(boost::system::error_code ec, std::size_t n) { fn(std::move(inner), ec, n); }
};

template <class Fn>
ForwardHandler<Fn> Forward(common::Stream::IoHandler inner, std::shared_ptr<void> keep, Fn fn) {
  return ForwardHandler<Fn>{std::move(inner), std::move(keep), std::move(fn)};
}

// Passes the result on unchanged.
inline auto Forward(common::Stream::IoHandler inner, std::shared_ptr<void> keep) {
  return Forward(std::move(inner), std::move(keep),
                 [](common::Stream::IoHandler h, boost::system::error_code ec, std::size_t n) {
                   std::move(h)(ec, n);
                 });
}

}  // namespace trllib::net::internal

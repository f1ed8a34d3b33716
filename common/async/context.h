// Context: Go-style cancellation scope shared by the connector front end and the tunnel client.
//
// A context is cancelled once, with a cause; cancelling a context cancels every context derived
// from it, never its parent. A context can carry values (the tunnel client's prefix logger, the
// per-dial metadata) keyed by the address of a static object. All operations are thread-safe.
//
// Lifetime: hold contexts by ContextPtr; a child keeps its parent alive, a parent does not keep
// its children alive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/signal.h"
#include "common/error.h"

namespace common {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The error of a cancelled context ("context canceled", kind kErrCanceled) and of one whose
// deadline passed ("context deadline exceeded", kind kErrTimeout).
Error ErrContextCanceled();
Error ErrDeadlineExceeded();

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root of all contexts; never cancelled.
  static ContextPtr Background();
  // A child that can be cancelled on its own and is cancelled with its parent.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child cancelled with ErrDeadlineExceeded() after `timeout` (timer on `ex`).
  static ContextPtr WithTimeout(const ContextPtr& parent, const boost::asio::any_io_executor& ex,
                                std::chrono::steady_clock::duration timeout);
  // A child that carries `value` under `key`; cancelled with its parent.
  static ContextPtr WithValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this context and its descendants. The first cause wins; Err() then reports
  // ErrContextCanceled() unless the cause is a deadline error. No effect on Background().
  void Cancel(std::optional<Error> cause = std::nullopt);

  bool Done() const { return done_->IsClosed(); }
  // Empty while the context is live; ErrContextCanceled() or ErrDeadlineExceeded() after.
  std::optional<Error> Err() const;
  // The cause given to Cancel (or inherited from the parent); Err() when none was given.
  std::optional<Error> Cause() const;

  // The once-closing signal that closes when the context is cancelled.
  Signal& DoneSignal() const { return *done_; }
  // Completes void(error_code) when the context is cancelled (see Signal::AsyncWait).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto AsyncWait(Token&& token = {}) const {
    return done_->AsyncWait(std::forward<Token>(token));
  }

  // The value under `key` in this context or the nearest ancestor that has one, or null.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

 private:
  struct Private {};

 public:
  Context(Private, ContextPtr parent);

 private:
  static ContextPtr Child(const ContextPtr& parent);

  const ContextPtr parent_;
  std::uint64_t parent_registration_ = 0;
  const std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::optional<Error> cause_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace common

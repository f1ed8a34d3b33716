/*
 * Builds a tree of cancellation scopes in which a child owns its parent and the parent reaches the
 * child only through a weak pointer. Child hooks each new node to its parent's signal, and the
 * With functions add a timer or a value. Cancel records the error first, then closes the signal,
 * which passes the cause down.
 */
#include "common/async/context.h"

namespace common {

Error ErrContextCanceled() { return Error("context canceled", &kErrCanceled); }
Error ErrDeadlineExceeded() { return Error("context deadline exceeded", &kErrTimeout); }

Context::Context(Private, ContextPtr parent) : parent_(std::move(parent)) {}

Context::~Context() {
  // Id 0 means the callback already ran inside OnClose, so nothing is left to remove.
  if (parent_ && parent_registration_ != 0) parent_->done_->RemoveOnClose(parent_registration_);
  if (timer_) timer_->cancel();
}

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(Private{}, nullptr);
  return background;
}

ContextPtr Context::Child(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Private{}, parent);
  std::weak_ptr<Context> weak = child;
  // Stays valid without ownership: it is used only once the child is locked, and the child owns
  // its parent.
  const Context* p = parent.get();
  // Runs at once when the parent is already cancelled.
  const std::uint64_t id = parent->done_->OnClose([weak, p] {
    if (auto c = weak.lock()) c->Cancel(p->Cause());
  });
  // Locked only after OnClose returns, because an inline run calls Cancel, which takes this mutex.
  std::lock_guard lock(child->mu_);
  child->parent_registration_ = id;
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Child(parent); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, const boost::asio::any_io_executor& ex,
                                std::chrono::steady_clock::duration timeout) {
  ContextPtr child = Child(parent);
  child->timer_ = std::make_unique<boost::asio::steady_timer>(ex, timeout);
  child->timer_->async_wait([weak = std::weak_ptr<Context>(child)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
  });
  return child;
}

ContextPtr Context::WithValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value) {
  ContextPtr child = Child(parent);
  child->key_ = key;
  child->value_ = std::move(value);
  return child;
}

void Context::Cancel(std::optional<Error> cause) {
  if (this == Background().get()) return;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // A timeout error with any other text leaves Err() at "context canceled", while Cause() keeps
    // that error.
    const bool deadline =
        cause && cause->Is(kErrTimeout) && cause->text() == ErrDeadlineExceeded().text();
    err_ = deadline ? ErrDeadlineExceeded() : ErrContextCanceled();
    cause_ = cause ? std::move(cause) : err_;
  }
  // Closed outside the lock: the children's callbacks call Cause() here, which locks mu_ again.
  done_->Close();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // A null value does not hide an ancestor's value under the same key.
    if (c->key_ == key && c->value_) return c->value_;
  }
  return nullptr;
}

}  // namespace common

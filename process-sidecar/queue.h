// A bounded first-in-first-out queue between one producer thread and one consumer thread (in the
// sidecar: the command reader thread pushes, the main thread pops). The producer waits while the
// queue is full; closing it lets the consumer take what was queued before and then see "closed".
//
// Thread-safe: every call takes the queue's own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace sidecar {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. False when the queue was closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  enum class Status { kItem, kTimeout, kClosed };

  // Waits until an item is there, the queue is closed and drained, or `deadline` passes.
  Status pop_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; })) {
      return Status::kTimeout;
    }
    if (items_.empty()) return Status::kClosed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return Status::kItem;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace sidecar

// SharedSlot: a shared_ptr that any thread may replace while others read it, such as the
// process-wide logger or a rendered log prefix. A reader gets its own reference and keeps
// using that value, unchanged, however often the slot is replaced meanwhile.
//
// Thread-safe. The mutex is held only to copy or swap the pointer, never while a value is
// built, used or destroyed: a replaced value whose last reference was the slot's dies in
// Store(), after the lock is released.
//
// In place of std::atomic<std::shared_ptr<T>>: libstdc++ 12 guards that pointer with a lock bit
// in its reference-count word, and a load gives the bit back with a relaxed write, so nothing
// orders a reader's copy of the pointer before the next store's swap. ThreadSanitizer reports
// every load beside a store as a race, and a plain mutex costs a reader no more than the bit.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
    // `value` now holds the replaced one and is released here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace common

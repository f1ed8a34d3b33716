// A first-in first-out queue on one circular array that doubles when full and never shrinks, so
// a queue that has reached its working size pushes and pops without allocating. Elements are
// moved in and out; a popped slot keeps the moved-from value until it is reused.
//
// Not thread-safe; owned by one control block.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace trllib::net::kcp::internal {

template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(std::size_t capacity) { Reserve(capacity); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // REQUIRES: i < size().
  T& operator[](std::size_t i) { return slots_[(head_ + i) & mask_]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & mask_]; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T v) {
    if (size_ == slots_.size()) Reserve(slots_.empty() ? 8 : slots_.size() * 2);
    slots_[(head_ + size_) & mask_] = std::move(v);
    ++size_;
  }
  // REQUIRES: !empty().
  T pop_front() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) & mask_;
    --size_;
    return v;
  }

  // Grows to at least `capacity` slots (rounded up to a power of two).
  void Reserve(std::size_t capacity) {
    std::size_t n = 1;
    while (n < capacity) n <<= 1;
    if (n <= slots_.size()) return;
    std::vector<T> grown(n);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move((*this)[i]);
    slots_ = std::move(grown);
    head_ = 0;
    mask_ = n - 1;
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace trllib::net::kcp::internal

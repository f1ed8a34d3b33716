#include "tunnel-lib/pool/buf.h"

#include <array>
#include <mutex>

namespace trllib::pool {
namespace {

struct Class {
  std::mutex mu;
  std::vector<Buf> idle;
};

std::array<Class, 5>& Classes() {
  static auto* classes = new std::array<Class, 5>;  // never destroyed: used until exit
  return *classes;
}

}  // namespace

namespace internal {

int ClassOf(std::size_t size) {
  if (size >= 16384) return 0;
  if (size >= 5120) return 1;
  if (size >= 2048) return 2;
  if (size >= 1024) return 3;
  return 4;
}

}  // namespace internal

Buf GetBuf(std::size_t size) {
  Class& c = Classes()[internal::ClassOf(size)];
  {
    std::lock_guard lock(c.mu);
    // Most recently filed first: it is the most likely to be in the cache.
    for (auto it = c.idle.rbegin(); it != c.idle.rend(); ++it) {
      if (it->capacity() >= size) {
        Buf buf = std::move(*it);
        c.idle.erase(std::next(it).base());
        buf.resize(size);
        return buf;
      }
    }
  }
  return Buf(size);
}

void PutBuf(Buf& buf) {
  Buf taken = std::move(buf);
  buf = Buf();
  if (taken.capacity() == 0) return;
  Class& c = Classes()[internal::ClassOf(taken.capacity())];
  std::lock_guard lock(c.mu);
  if (c.idle.size() < internal::kMaxIdlePerClass) c.idle.push_back(std::move(taken));
}

}  // namespace trllib::pool

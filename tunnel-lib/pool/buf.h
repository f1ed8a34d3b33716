// Byte-buffer pool: reuses buffers of the sizes the copy loops and stream wrappers need, so that a
// connection does not allocate its buffers anew.
//
// Buffers are filed in five classes by capacity (16384 and more, 5120 to 16383, 2048 to 5119,
// 1024 to 2047, below 1024). GetBuf takes a large enough buffer from the class of the requested
// size, or makes a new one; PutBuf files a buffer under the class of its capacity. Each class
// keeps a bounded number of idle buffers and frees the rest.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trllib::pool {

using Buf = std::vector<std::uint8_t>;

// A buffer of exactly `size` bytes (contents unspecified).
Buf GetBuf(std::size_t size);
// Hands `buf` back for reuse; `buf` is left empty.
void PutBuf(Buf& buf);
inline void PutBuf(Buf&& buf) { PutBuf(buf); }

namespace internal {
// The class index (0 = the largest buffers) for a size or capacity.
int ClassOf(std::size_t size);
// Idle buffers kept per class.
inline constexpr std::size_t kMaxIdlePerClass = 256;
}  // namespace internal

}  // namespace trllib::pool

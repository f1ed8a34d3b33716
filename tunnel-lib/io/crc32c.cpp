/*
 * Computes CRC-32C over a byte range, eight bytes per step while they last and then one at a time.
 * Crc32c picks the hardware or the table-driven routine by what the processor supports. Both take
 * and return the finished, inverted form of the checksum, so a long input can be fed in pieces.
 */
#include "tunnel-lib/io/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace trllib::io {
namespace internal {
namespace {

constexpr std::uint32_t kPoly = 0x82f63b78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
      t[0][b] = c;
    }
    // Needs t[0] complete, since it is looked up at arbitrary indexes. Each step runs the previous
    // table's CRC through one more zero byte.
    for (std::uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
  }
};
constexpr Tables kTables;

}  // namespace

std::uint32_t Crc32cPortable(const void* data, std::size_t n, std::uint32_t crc) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const auto& t = kTables.t;
  // Undoes the final inversion of an earlier call, so its result can be passed back in; 0 becomes
  // the all-ones start value.
  crc = ~crc;
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;  // the tables assume little-endian loads
    // The block's first byte has seven bytes after it, so it uses t[7]; the last has none and uses
    // t[0].
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)
bool HaveCrc32cInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

// Call only when HaveCrc32cInstruction() is true: the attribute permits SSE4.2 code here even if
// the build targets older processors.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(const void* data, std::size_t n,
                                                                  std::uint32_t crc) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t c = ~crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}
#else
bool HaveCrc32cInstruction() { return false; }
std::uint32_t Crc32cInstruction(const void* data, std::size_t n, std::uint32_t crc) {
  return Crc32cPortable(data, n, crc);
}
#endif

}  // namespace internal

std::uint32_t Crc32c(const void* data, std::size_t n, std::uint32_t crc) {
  if (internal::HaveCrc32cInstruction()) return internal::Crc32cInstruction(data, n, crc);
  return internal::Crc32cPortable(data, n, crc);
}

}  // namespace trllib::io

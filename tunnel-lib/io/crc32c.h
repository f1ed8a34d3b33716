// CRC-32C (Castagnoli), as the Snappy framing format checksums its chunks, and the format's
// masking of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trllib::io {

// CRC-32C of `n` bytes, continuing from `crc` (0 for a new checksum).
std::uint32_t Crc32c(const void* data, std::size_t n, std::uint32_t crc = 0);

// The checksum a Snappy frame stores: the CRC rotated and offset, so that a CRC over data that
// itself contains CRCs does not degenerate.
inline std::uint32_t MaskedCrc32c(const void* data, std::size_t n) {
  const std::uint32_t c = Crc32c(data, n);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

namespace internal {
std::uint32_t Crc32cPortable(const void* data, std::size_t n, std::uint32_t crc);
// False when the processor has no CRC-32C instruction (then the portable form is used).
bool HaveCrc32cInstruction();
std::uint32_t Crc32cInstruction(const void* data, std::size_t n, std::uint32_t crc);
}  // namespace internal

}  // namespace trllib::io

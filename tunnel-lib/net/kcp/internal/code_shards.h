// The multiply-accumulate kernel under the Reed-Solomon code: every output shard is a sum of
// the input shards, each multiplied by a coefficient in GF(2^8). Split out so that the tests
// can hold each kernel against the others; stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trllib::net::kcp::internal {

// Split-nibble multiplication table of one coefficient c: lo[x] = c*x, hi[x] = c*(x << 4), so
// c*b = lo[b & 15] ^ hi[b >> 4].
struct alignas(32) NibbleTable {
  std::uint8_t lo[16];
  std::uint8_t hi[16];
};

void MakeNibbleTable(std::uint8_t c, NibbleTable& t);

enum class Kernel {
  kBest,    // AVX2 where the CPU has it, else scalar
  kScalar,  // a 256-entry product table per coefficient
  kAvx2,    // REQUIRES: HasAvx2()
};

bool HasAvx2();

// out[r][i] = sum over c of coeffs[r * nin + c] * in[c][i], for r < nout and i < len; each
// output is overwritten. `tables` holds the nibble tables of `coeffs`, in the same order.
// REQUIRES: nin >= 1; no output overlaps an input.
void CodeShards(Kernel kernel, const std::uint8_t* const* in, int nin, std::uint8_t* const* out,
                int nout, const std::uint8_t* coeffs, const NibbleTable* tables, std::size_t len);

}  // namespace trllib::net::kcp::internal

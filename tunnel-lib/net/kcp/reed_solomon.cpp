#include "tunnel-lib/net/kcp/reed_solomon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TRLLIB_KCP_X86 1
#endif

namespace trllib::net::kcp {
namespace {

constexpr unsigned kPolynomial = 0x11d;

// Logarithms, powers of the generator 2 (doubled, so that exp[log a + log b] needs no modulo)
// and the whole product table, which the scalar kernel reads a row of per coefficient.
struct Tables {
  std::uint8_t exp[512];
  std::uint8_t log[256];
  std::uint8_t mul[256][256];

  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      exp[i + 255] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= kPolynomial;
    }
    exp[510] = exp[0];
    exp[511] = exp[1];
    log[0] = 0;  // never read: products with 0 are handled apart
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
      }
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

// Gauss-Jordan inversion of the n x n matrix `m` (destroyed) into `out`. False if singular.
bool Invert(std::uint8_t* m, std::uint8_t* out, int n) {
  const Tables& t = T();
  std::memset(out, 0, static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) out[i * n + i] = 1;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (int j = 0; j < n; ++j) {
        std::swap(m[pivot * n + j], m[col * n + j]);
        std::swap(out[pivot * n + j], out[col * n + j]);
      }
    }
    const std::uint8_t* scale = t.mul[gf::Inv(m[col * n + col])];
    for (int j = 0; j < n; ++j) {
      m[col * n + j] = scale[m[col * n + j]];
      out[col * n + j] = scale[out[col * n + j]];
    }
    for (int r = 0; r < n; ++r) {
      const std::uint8_t f = m[r * n + col];
      if (r == col || f == 0) continue;
      const std::uint8_t* row = t.mul[f];
      for (int j = 0; j < n; ++j) {
        m[r * n + j] ^= row[m[col * n + j]];
        out[r * n + j] ^= row[out[col * n + j]];
      }
    }
  }
  return true;
}

void CodeScalar(const std::uint8_t* const* in, int nin, std::uint8_t* const* out, int nout,
                const std::uint8_t* coeffs, std::size_t begin, std::size_t len) {
  const Tables& t = T();
  for (int r = 0; r < nout; ++r) {
    std::uint8_t* o = out[r];
    const std::uint8_t* row = t.mul[coeffs[r * nin]];
    const std::uint8_t* x = in[0];
    for (std::size_t i = begin; i < len; ++i) o[i] = row[x[i]];
    for (int c = 1; c < nin; ++c) {
      row = t.mul[coeffs[r * nin + c]];
      x = in[c];
      for (std::size_t i = begin; i < len; ++i) o[i] ^= row[x[i]];
    }
  }
}

#ifdef TRLLIB_KCP_X86

// B outputs at once: each input block is loaded and split into nibbles once for all B, and
// the B sums stay in registers. 64 bytes per step, then one 32-byte step; returns how far it
// got (a multiple of 32), the scalar kernel does the rest.
template <int B>
__attribute__((target("avx2"))) std::size_t CodeAvx2(const std::uint8_t* const* in, int nin,
                                                     std::uint8_t* const* out,
                                                     const internal::NibbleTable* tables,
                                                     std::size_t len) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m256i acc0[B];
    __m256i acc1[B];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) acc0[b] = acc1[b] = _mm256_setzero_si256();
    for (int c = 0; c < nin; ++c) {
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + i));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + i + 32));
      const __m256i lo0 = _mm256_and_si256(x0, mask);
      const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
      const __m256i lo1 = _mm256_and_si256(x1, mask);
      const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        const internal::NibbleTable& t = tables[b * nin + c];
        const __m256i tl =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo)));
        const __m256i th =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi)));
        acc0[b] = _mm256_xor_si256(
            acc0[b], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo0), _mm256_shuffle_epi8(th, hi0)));
        acc1[b] = _mm256_xor_si256(
            acc1[b], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo1), _mm256_shuffle_epi8(th, hi1)));
      }
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b] + i), acc0[b]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b] + i + 32), acc1[b]);
    }
  }
  if (i + 32 <= len) {
    __m256i acc[B];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_si256();
    for (int c = 0; c < nin; ++c) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + i));
      const __m256i lo = _mm256_and_si256(x, mask);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        const internal::NibbleTable& t = tables[b * nin + c];
        const __m256i tl =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo)));
        const __m256i th =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi)));
        acc[b] = _mm256_xor_si256(
            acc[b], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
      }
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b] + i), acc[b]);
    }
    i += 32;
  }
  return i;
}

#endif  // TRLLIB_KCP_X86

}  // namespace

namespace gf {

std::uint8_t Mul(std::uint8_t a, std::uint8_t b) { return T().mul[a][b]; }

std::uint8_t Inv(std::uint8_t a) {
  const Tables& t = T();
  return t.exp[255 - t.log[a]];
}

std::uint8_t Exp(std::uint8_t a, unsigned n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  const Tables& t = T();
  return t.exp[(t.log[a] * static_cast<unsigned long>(n)) % 255];
}

}  // namespace gf

namespace internal {

void MakeNibbleTable(std::uint8_t c, NibbleTable& t) {
  const std::uint8_t* row = T().mul[c];
  for (int x = 0; x < 16; ++x) {
    t.lo[x] = row[x];
    t.hi[x] = row[x << 4];
  }
}

bool HasAvx2() {
#ifdef TRLLIB_KCP_X86
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

void CodeShards(Kernel kernel, const std::uint8_t* const* in, int nin, std::uint8_t* const* out,
                int nout, const std::uint8_t* coeffs, const NibbleTable* tables, std::size_t len) {
  if (kernel == Kernel::kBest) kernel = HasAvx2() ? Kernel::kAvx2 : Kernel::kScalar;
  std::size_t done = 0;
#ifdef TRLLIB_KCP_X86
  if (kernel == Kernel::kAvx2) {
    // Up to four outputs per pass: more sums than that no longer fit the registers.
    for (int r = 0; r < nout;) {
      const int b = std::min(4, nout - r);
      const NibbleTable* tb = tables + static_cast<std::ptrdiff_t>(r) * nin;
      switch (b) {
        case 4:
          done = CodeAvx2<4>(in, nin, out + r, tb, len);
          break;
        case 3:
          done = CodeAvx2<3>(in, nin, out + r, tb, len);
          break;
        case 2:
          done = CodeAvx2<2>(in, nin, out + r, tb, len);
          break;
        default:
          done = CodeAvx2<1>(in, nin, out + r, tb, len);
          break;
      }
      r += b;
    }
  }
#else
  (void)tables;
#endif
  if (done < len) CodeScalar(in, nin, out, nout, coeffs, done, len);
}

}  // namespace internal

ReedSolomon::ReedSolomon(int data_shards, int parity_shards) : k_(data_shards), m_(parity_shards) {
  if (k_ < 1 || m_ < 1 || k_ + m_ > kMaxShards) std::abort();
  const std::size_t kk = static_cast<std::size_t>(k_) * k_;
  // The top k rows of the Vandermonde matrix, inverted, turn the code systematic: the
  // encoding matrix V * inv(top) has the identity on top, and its lower m rows make parity.
  std::vector<std::uint8_t> top(kk), top_inv(kk);
  for (int r = 0; r < k_; ++r) {
    for (int c = 0; c < k_; ++c) top[r * k_ + c] = gf::Exp(static_cast<std::uint8_t>(r), c);
  }
  if (!Invert(top.data(), top_inv.data(), k_)) std::abort();  // Vandermonde: never singular
  rows_.assign(static_cast<std::size_t>(m_) * k_, 0);
  for (int p = 0; p < m_; ++p) {
    const auto r = static_cast<std::uint8_t>(k_ + p);
    for (int c = 0; c < k_; ++c) {
      std::uint8_t sum = 0;
      for (int j = 0; j < k_; ++j) sum ^= gf::Mul(gf::Exp(r, j), top_inv[j * k_ + c]);
      rows_[p * k_ + c] = sum;
    }
  }
  row_tables_.resize(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i)
    internal::MakeNibbleTable(rows_[i], row_tables_[i]);
  const std::size_t tt = static_cast<std::size_t>(std::min(k_, m_)) * std::min(k_, m_);
  sub_.resize(tt);
  inv_.resize(tt);
  decode_rows_.resize(static_cast<std::size_t>(std::min(k_, m_)) * k_);
  decode_tables_.resize(decode_rows_.size());
  inputs_.resize(k_);
  outputs_.resize(std::min(k_, m_));
}

void ReedSolomon::Encode(std::span<const std::uint8_t* const> data,
                         std::span<std::uint8_t* const> parity, std::size_t len) const {
  internal::CodeShards(internal::Kernel::kBest, data.data(), k_, parity.data(), m_, rows_.data(),
                       row_tables_.data(), len);
}

bool ReedSolomon::ReconstructData(std::span<std::uint8_t* const> shards,
                                  std::span<const bool> present, std::size_t len) {
  const int n = k_ + m_;
  int chosen = 0;
  int missing = 0;
  for (int i = 0; i < n; ++i) {
    if (present[i]) {
      ++chosen;
    } else if (i < k_) {
      ++missing;
    }
  }
  if (chosen < k_) return false;
  if (missing == 0) return true;

  // The inputs are the present data shards and the first t present parity shards, t being
  // the number of lost data shards. With the present data known, each parity shard P_i gives
  // one equation in the lost ones: sum over lost d of E[P_i][d] * data_d = y_i, where y_i is
  // the parity shard plus its present data terms. So the lost data is inv(A) * y for the small
  // t x t matrix A, which is far cheaper than inverting the k x k rows of all inputs.
  const int t = missing;
  int lost[kMaxShards];
  int par[kMaxShards];
  int nin = 0;
  int nlost = 0;
  int npar = 0;
  for (int i = 0; i < k_; ++i) {
    if (present[i]) {
      inputs_[nin++] = shards[i];
    } else {
      lost[nlost] = i;
      outputs_[nlost++] = shards[i];
    }
  }
  for (int i = k_; i < n && npar < t; ++i) {
    if (present[i]) {
      par[npar++] = i - k_;
      inputs_[nin++] = shards[i];
    }
  }
  if (npar < t) return false;  // cannot happen after the count above; keeps par[] defined
  for (int i = 0; i < t; ++i) {
    for (int j = 0; j < t; ++j) sub_[i * t + j] = rows_[par[i] * k_ + lost[j]];
  }
  if (!Invert(sub_.data(), inv_.data(), t)) return false;  // any k rows are independent

  // Output d (the d-th lost shard) over the inputs: for present data shard j, the sum over i of
  // inv(A)[d][i] * E[P_i][j]; for parity input i, inv(A)[d][i].
  for (int d = 0; d < t; ++d) {
    std::uint8_t* row = &decode_rows_[static_cast<std::size_t>(d) * k_];
    const std::uint8_t* a = &inv_[static_cast<std::size_t>(d) * t];
    int col = 0;
    for (int j = 0; j < k_; ++j) {
      if (!present[j]) continue;
      std::uint8_t sum = 0;
      for (int i = 0; i < t; ++i) sum ^= gf::Mul(a[i], rows_[par[i] * k_ + j]);
      row[col++] = sum;
    }
    for (int i = 0; i < t; ++i) row[col++] = a[i];
  }
  const int out = t;
  for (std::size_t i = 0; i < static_cast<std::size_t>(out) * k_; ++i) {
    internal::MakeNibbleTable(decode_rows_[i], decode_tables_[i]);
  }
  internal::CodeShards(internal::Kernel::kBest, inputs_.data(), k_, outputs_.data(), out,
                       decode_rows_.data(), decode_tables_.data(), len);
  return true;
}

}  // namespace trllib::net::kcp

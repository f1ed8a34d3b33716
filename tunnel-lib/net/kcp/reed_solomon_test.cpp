// The Reed-Solomon code against known parity (the wire code's matrix rows and vectors that an
// independent encoder produced), its kernels against plain field arithmetic, and recovery.
#include "tunnel-lib/net/kcp/reed_solomon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace trllib::net::kcp {
namespace {

using Shards = std::vector<std::vector<std::uint8_t>>;

// Two lower-case digits per byte, so 0x21 0x0a becomes "210a"; `b` has room for the two digits and
// the terminator snprintf writes.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& v) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(v.data(), v.size(), d);
  return Hex(d, sizeof d);
}

// Multiplication by shift and reduce, independent of the tables.
std::uint8_t SlowMul(std::uint8_t a, std::uint8_t b) {
  // `x` runs through a, 2a, 4a and so on, and `r` collects by xor the ones that b's set bits
  // select. As soon as a doubling reaches bit 8 it is folded back with 0x11d, so `x` is below 256
  // at the top of each round. With a = 0x80 and b = 2, the first round adds nothing and turns
  // 0x100 into 0x1d, and the second round adds that: the product is 0x1d.
  unsigned x = a, r = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<std::uint8_t>(r);
}

// The seed fixes the bytes, so a failing combination fails again with the same data.
Shards Random(int n, std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Shards s(n, std::vector<std::uint8_t>(len));
  for (auto& v : s) {
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  }
  return s;
}

// Data shards in, data + parity out.
Shards EncodeAll(ReedSolomon& rs, Shards data, std::size_t len) {
  // The parity shards have to exist before their addresses are collected, since Encode gets bare
  // pointers and a length and cannot allocate.
  data.resize(rs.TotalShards(), std::vector<std::uint8_t>(len));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (int i = 0; i < rs.DataShards(); ++i) in.push_back(data[i].data());
  for (int i = rs.DataShards(); i < rs.TotalShards(); ++i) out.push_back(data[i].data());
  rs.Encode(in, out, len);
  return data;
}

TEST(GaloisField, TablesAgreeWithShiftAndReduce) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(gf::Mul(a, b), SlowMul(a, b)) << a << "*" << b;
    }
    // Zero has no inverse, so it is left out here.
    if (a != 0) {
      ASSERT_EQ(gf::Mul(a, gf::Inv(a)), 1) << a;
    }
  }
  EXPECT_EQ(gf::Exp(0, 0), 1);
  EXPECT_EQ(gf::Exp(0, 3), 0);
  // Doubling 1 eight times gives 0x100, which 0x11d reduces to 0x1d.
  EXPECT_EQ(gf::Exp(2, 8), 0x1d);
  // The 255 non-zero elements form a group under multiplication, so raising one of them to the
  // power 255 gives 1.
  EXPECT_EQ(gf::Exp(7, 255), 1);
}

TEST(ReedSolomon, ParityRowsAreTheWireCodes) {
  const std::uint8_t want[3][10] = {
      {0x81, 0x96, 0xaf, 0xb8, 0xd2, 0xc4, 0xfe, 0xe8, 0x03, 0x02},
      {0x96, 0x81, 0xb8, 0xaf, 0xc4, 0xd2, 0xe8, 0xfe, 0x02, 0x03},
      {0xbf, 0xd6, 0x62, 0x0a, 0x06, 0x6f, 0xdf, 0xb7, 0x05, 0x04},
  };
  ReedSolomon rs(10, 3);
  for (int p = 0; p < 3; ++p) {
    for (int j = 0; j < 10; ++j) EXPECT_EQ(rs.Coefficient(p, j), want[p][j]) << p << "," << j;
  }
}

// Data shard j, byte i = (j*31 + i*7) mod 256; parity as an independent encoder computes it
// (in hex for the short shards, as SHA-256 for the long ones).
TEST(ReedSolomon, KnownParity) {
  struct Case {
    std::size_t len;
    // Selects what `want` holds: the SHA-256 of each parity shard when true, the shard's own bytes
    // when false, both in hex.
    bool sha;
    std::array<const char*, 3> want;
  };
  const Case cases[] = {
      {16,
       false,
       {"21200a86d154fbd5081a5833a8910f70", "a3c19da7423aa4344bfb081246b0c111",
        "a35c9d2066d7c8e4734b64a64edf7d72"}},
      {1344,
       true,
       {"d927d812f562a42b458979fea1c4432886b29d04d52ed618c710997066651bd9",
        "f3da9d487af6f28e6ba78766bfee284364c1d19d6beb6b99b3ef7874e6c7e6c7",
        "e26e988319493c4c1aebdd59b10b13d075816ca662d9e98b3a9861d1b53ac552"}},
  };
  ReedSolomon rs(10, 3);
  for (const Case& c : cases) {
    Shards data(10, std::vector<std::uint8_t>(c.len));
    for (int j = 0; j < 10; ++j) {
      // The cast keeps the low byte: shard 9 begins at 279, stored as 23.
      for (std::size_t i = 0; i < c.len; ++i)
        data[j][i] = static_cast<std::uint8_t>(j * 31 + i * 7);
    }
    const Shards all = EncodeAll(rs, data, c.len);
    for (int p = 0; p < 3; ++p) {
      const auto& got = all[10 + p];
      // Both branches yield a std::string, so the comparison with the C string is by content and
      // not by address.
      EXPECT_EQ(c.sha ? Sha256Hex(got) : Hex(got.data(), got.size()), c.want[p])
          << "len " << c.len << " parity " << p;
    }
  }
}

// Every kernel, at lengths around its block sizes and with output counts around its batch
// sizes, against multiplying byte by byte.
TEST(ReedSolomon, KernelsAgreeWithFieldArithmetic) {
  std::vector<internal::Kernel> kernels = {internal::Kernel::kScalar, internal::Kernel::kBest};
  // Only on a processor that has AVX2; elsewhere its instructions would end the test program.
  if (internal::HasAvx2()) kernels.push_back(internal::Kernel::kAvx2);
  const int nin = 10;
  for (int nout : {1, 2, 3, 4, 5, 9}) {
    // Beyond the edges around 32 and 64, 1344 is exactly 42 blocks of 32 bytes, while 1494 leaves
    // a tail of 22. Length 0 must simply be survived.
    for (std::size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 96, 127, 1344, 1494}) {
      const Shards in = Random(nin, len, static_cast<std::uint32_t>(nout * 1000 + len));
      // One row of `nin` coefficients per output: output 2 takes input 3 times the coefficient at
      // index 23.
      std::vector<std::uint8_t> coeffs(nout * nin);
      std::mt19937 rng(static_cast<std::uint32_t>(len));
      for (auto& c : coeffs) c = static_cast<std::uint8_t>(rng());
      // Set by hand because random coefficients may miss them: output 0 must ignore input 0 and
      // take input 1 unchanged.
      coeffs[0] = 0;  // the edge products
      coeffs[1] = 1;
      std::vector<internal::NibbleTable> tables(coeffs.size());
      for (std::size_t i = 0; i < coeffs.size(); ++i)
        internal::MakeNibbleTable(coeffs[i], tables[i]);
      Shards want(nout, std::vector<std::uint8_t>(len, 0));
      // The reference result: each output byte is the xor, over the inputs, of coefficient times
      // input byte at the same position.
      for (int r = 0; r < nout; ++r) {
        for (int c = 0; c < nin; ++c) {
          for (std::size_t i = 0; i < len; ++i)
            want[r][i] ^= SlowMul(coeffs[r * nin + c], in[c][i]);
        }
      }
      std::vector<const std::uint8_t*> ip;
      for (auto& v : in) ip.push_back(v.data());
      for (auto kernel : kernels) {
        Shards got(nout, std::vector<std::uint8_t>(len, 0xee));  // stale bytes must go
        std::vector<std::uint8_t*> op;
        for (auto& v : got) op.push_back(v.data());
        internal::CodeShards(kernel, ip.data(), nin, op.data(), nout, coeffs.data(), tables.data(),
                             len);
        ASSERT_EQ(got, want) << "kernel " << static_cast<int>(kernel) << " nout " << nout << " len "
                             << len;
      }
    }
  }
}

// Every way of losing up to `parity` shards, for the wire code and for other shapes.
TEST(ReedSolomon, ReconstructsEveryLossWithinTheParity) {
  struct Shape {
    int k, m;
    std::size_t len;
  };
  for (const Shape& sh :
       {Shape{10, 3, 1344}, Shape{10, 3, 37}, Shape{4, 2, 64}, Shape{1, 1, 5}, Shape{17, 4, 100}}) {
    ReedSolomon rs(sh.k, sh.m);
    const int n = sh.k + sh.m;
    const Shards orig = EncodeAll(rs, Random(sh.k, sh.len, static_cast<std::uint32_t>(n)), sh.len);
    int patterns = 0;
    // Bit i of `lost` stands for shard i, data first and then parity. Masks with more than m bits
    // are skipped; for 10+3 that leaves 1 + 13 + 78 + 286 = 378 patterns, the one with nothing
    // lost among them.
    for (std::uint32_t lost = 0; lost < (1u << n); ++lost) {
      if (__builtin_popcount(lost) > sh.m) continue;
      ++patterns;
      Shards work = orig;
      std::vector<std::uint8_t*> ptrs;
      // A plain array, because std::vector<bool> packs its bits and cannot be viewed as a span of
      // bool.
      std::unique_ptr<bool[]> present(new bool[n]);
      for (int i = 0; i < n; ++i) {
        present[i] = !(lost >> i & 1);
        // Overwritten, so that a shard which was never rebuilt cannot pass for a recovered one.
        if (!present[i]) std::fill(work[i].begin(), work[i].end(), 0x5a);
        ptrs.push_back(work[i].data());
      }
      ASSERT_TRUE(rs.ReconstructData(ptrs, std::span<const bool>(present.get(), n), sh.len));
      for (int i = 0; i < n; ++i) {
        // Data comes back; present shards are untouched; lost parity stays lost.
        if (i < sh.k || present[i]) {
          ASSERT_EQ(work[i], orig[i]) << sh.k << "+" << sh.m << " lost " << lost << " shard " << i;
        } else {
          // The filler must still be there: only data shards are rebuilt, and a caller that needs
          // lost parity has to encode again.
          ASSERT_EQ(work[i], std::vector<std::uint8_t>(sh.len, 0x5a));
        }
      }
    }
    // The empty mask and the n single losses alone make n + 1, so this fails if the loop skipped
    // its work. For 1+1 the count is 3 against n = 2.
    EXPECT_GT(patterns, n);
  }
}

TEST(ReedSolomon, TooFewShardsChangesNothing) {
  ReedSolomon rs(10, 3);
  const Shards orig = EncodeAll(rs, Random(10, 50, 7), 50);
  Shards work = orig;
  std::vector<std::uint8_t*> ptrs;
  bool present[13];
  for (int i = 0; i < 13; ++i) {
    // Nine shards remain, six data and three parity, one short of the ten needed.
    present[i] = i >= 4;  // four data shards lost, three parity left: not enough
    if (!present[i]) std::fill(work[i].begin(), work[i].end(), 0x5a);
    ptrs.push_back(work[i].data());
  }
  // Taken after the filler is written, so the comparison below also catches a partial write into a
  // lost shard.
  const Shards before = work;
  EXPECT_FALSE(rs.ReconstructData(ptrs, present, 50));
  EXPECT_EQ(work, before);
}

}  // namespace
}  // namespace trllib::net::kcp

#include "tunnel-lib/pool/buf.h"

#include <gtest/gtest.h>

#include <thread>

namespace trllib::pool {
namespace {

TEST(BufPool, ClassesBySize) {
  struct Case {
    std::size_t size;
    int cls;
  };
  for (const Case& c :
       {Case{0, 4}, Case{1023, 4}, Case{1024, 3}, Case{2047, 3}, Case{2048, 2}, Case{5119, 2},
        Case{5120, 1}, Case{16383, 1}, Case{16384, 0}, Case{1 << 20, 0}}) {
    EXPECT_EQ(internal::ClassOf(c.size), c.cls) << c.size;
  }
}

TEST(BufPool, ReturnsExactLengthAndReusesFiledBuffers) {
  Buf a = GetBuf(16384);
  EXPECT_EQ(a.size(), 16384u);
  const auto* storage = a.data();
  PutBuf(a);
  EXPECT_TRUE(a.empty());
  // The same class hands the filed buffer out again, cut to the new length.
  Buf b = GetBuf(16000 + 384);
  EXPECT_EQ(b.data(), storage);
  PutBuf(b);

  // A filed buffer too small for the request is not handed out.
  Buf small = GetBuf(5120);
  const auto* small_storage = small.data();
  PutBuf(small);
  Buf big = GetBuf(16383);
  EXPECT_EQ(big.size(), 16383u);
  EXPECT_NE(big.data(), small_storage);
  EXPECT_GE(big.capacity(), 16383u);

  // 1023 bytes come from the smallest class.
  Buf tiny = GetBuf(1023);
  EXPECT_EQ(tiny.size(), 1023u);
  const auto* tiny_storage = tiny.data();
  PutBuf(tiny);
  Buf tiny2 = GetBuf(1000);
  EXPECT_EQ(tiny2.data(), tiny_storage);
}

TEST(BufPool, ConcurrentUseKeepsBuffersDistinct) {
  std::vector<std::thread> threads;
  std::atomic<int> overlaps{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Buf buf = GetBuf(2048 + i % 3000);
        std::fill(buf.begin(), buf.end(), static_cast<std::uint8_t>(t));
        for (auto v : buf) {
          if (v != t) {
            ++overlaps;
            break;
          }
        }
        PutBuf(buf);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace trllib::pool

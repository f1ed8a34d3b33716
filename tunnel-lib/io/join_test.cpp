#include "tunnel-lib/io/join.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/testing.h"
#include "tunnel-lib/io/testing.h"
#include "tunnel-lib/io/wrapper.h"

namespace trllib::io {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Task;
using common::testing::RunTask;
using testing::Receive;
using testing::Send;
using testing::TcpPair;

Task<bool> SeesEnd(common::Stream& s) {
  char c;
  auto r = co_await common::ReadSome(s, asio::buffer(&c, 1));
  co_return !r.has_value();
}

// left <-> [l | Join | r] <-> right
struct Joined {
  common::StreamPtr left, l, r, right;
};
Task<Joined> MakeJoined(asio::io_context& io) {
  auto [left, l] = co_await TcpPair(io);
  auto [r, right] = co_await TcpPair(io);
  co_return Joined{left, l, r, right};
}

TEST(Join, CopiesBothWaysAndEitherEndClosesBoth) {
  for (bool left_closes : {true, false}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto j = co_await MakeJoined(io);
      const std::string to_right = testing::TestData(3 << 20, 1);
      const std::string to_left = testing::TestData(1 << 20, 2);
      auto peers = [&]() -> Task<bool> {
        auto [s1, s2, got_right, got_left] =
            co_await (Send(*j.left, to_right) && Send(*j.right, to_left) &&
                      Receive(*j.right, to_right.size()) && Receive(*j.left, to_left.size()));
        const bool ok =
            s1 && s2 && got_right && *got_right == to_right && got_left && *got_left == to_left;
        // One side hangs up; the other must see its connection end as well.
        auto& closer = left_closes ? j.left : j.right;
        auto& other = left_closes ? j.right : j.left;
        closer->Close();
        co_return ok&& co_await SeesEnd(*other);
      };
      auto [result, ok] = co_await (Join(j.l, j.r) && peers());
      EXPECT_TRUE(ok);
      EXPECT_EQ(result.in_count, static_cast<std::int64_t>(to_left.size()));
      EXPECT_EQ(result.out_count, static_cast<std::int64_t>(to_right.size()));
      // The closed side's copy ended cleanly; only the copy cut off by the close may report.
      EXPECT_LE(result.errors.size(), 1u);
    });
  }
}

// A wrapper that only forwards reads and writes: a source that cannot wait without a buffer.
class Plain final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    next_->AsyncReadSome(b, std::move(h));
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    next_->AsyncWriteSome(b, std::move(h));
  }
};

TEST(Join, CopiesBurstsAcrossBufferSizesFromEitherKindOfSource) {
  // Each burst arrives whole before the next is sent, so the copies see a full buffer, a
  // drained source and the sizes around both buffer lengths.
  const std::size_t bursts[] = {1, 16384, 16385, 65536, 65537, 200000, 3, 16383, 1};
  for (bool wrapped : {false, true}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto j = co_await MakeJoined(io);
      common::StreamPtr l = j.l, r = j.r;
      if (wrapped) {
        l = std::make_shared<Plain>(l);
        r = std::make_shared<Plain>(r);
      }
      CO_ASSERT_TRUE(l->CanWaitReadable() == !wrapped);
      std::size_t sent = 0;
      auto peers = [&]() -> Task<bool> {
        unsigned seed = 1;
        for (std::size_t n : bursts) {
          const std::string up = testing::TestData(n, ++seed);
          const std::string down = testing::TestData(n, ++seed);
          auto [s1, s2, got_up, got_down] = co_await (Send(*j.left, up) && Send(*j.right, down) &&
                                                      Receive(*j.right, n) && Receive(*j.left, n));
          if (!s1 || !s2 || !got_up || *got_up != up || !got_down || *got_down != down) {
            ADD_FAILURE() << "burst of " << n << (wrapped ? " through wrappers" : "");
            co_return false;
          }
          sent += n;
        }
        j.left->Close();
        co_return co_await SeesEnd(*j.right);
      };
      auto [result, ok] = co_await (Join(l, r) && peers());
      EXPECT_TRUE(ok);
      EXPECT_EQ(result.in_count, static_cast<std::int64_t>(sent));
      EXPECT_EQ(result.out_count, static_cast<std::int64_t>(sent));
    });
  }
}

TEST(Join, ReturnsCopyErrors) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto j = co_await MakeJoined(io);
    // Reset the right peer's connection (linger 0) so the join sees an error, not an end.
    auto* tcp = dynamic_cast<common::TcpStream*>(j.right.get());
    CO_ASSERT_TRUE(tcp != nullptr);
    tcp->socket().set_option(asio::socket_base::linger(true, 0));
    j.right->Close();
    auto [result, ended] = co_await (Join(j.l, j.r) && SeesEnd(*j.left));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(result.errors.empty());
  });
}

}  // namespace
}  // namespace trllib::io

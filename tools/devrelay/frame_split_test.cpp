// FrameSplitStream: what a yamux writer's gathered writes become on the stream below, with the
// switch on (one write per header and per payload, never across a boundary, also when the
// stream below takes less than offered) and off (unchanged), flipped between writes.
#include "tools/devrelay/frame_split.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "common/async/testing.h"
#include "common/async/tuple_token.h"

namespace devrelay {
namespace {

namespace asio = boost::asio;
namespace yamux = trllib::yamux;

// Records every write it is given, taking at most `take` bytes of each.
class Recorder final : public common::Stream {
 public:
  Recorder(executor_type ex, std::size_t take) : ex_(std::move(ex)), take_(take) {}
  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer, IoHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler h) override {
    std::string w;
    for (auto b : buffers) w.append(static_cast<const char*>(b.data()), b.size());
    w.resize(std::min(w.size(), take_));
    writes.push_back(w);
    asio::post(ex_, [h = std::move(h), n = w.size()]() mutable {
      std::move(h)(boost::system::error_code{}, n);
    });
  }
  void Close() override {}
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

  std::vector<std::string> writes;

 private:
  executor_type ex_;
  std::size_t take_;
};

std::string Header(yamux::FrameType type, std::uint32_t length) {
  auto b = yamux::EncodeHeader(yamux::Header{yamux::kProtoVersion, type, 0, 3, length});
  return std::string(b.begin(), b.end());
}

TEST(FrameSplitStream, CutsWritesAtFrameBoundariesWhileSwitchedOn) {
  const std::string controls =
      Header(yamux::FrameType::kWindowUpdate, 70000) + Header(yamux::FrameType::kPing, 9);
  const std::string data = Header(yamux::FrameType::kData, 10);
  const std::string payload = "0123456789";
  const std::string empty_data = Header(yamux::FrameType::kData, 0);  // a bare FIN
  const std::string all = controls + data + payload + empty_data;
  // One gathered write as the yamux writer makes it: the payload in two pieces.
  const std::vector<asio::const_buffer> gathered = {
      asio::buffer(controls), asio::buffer(data), asio::buffer(payload.data(), 4),
      asio::buffer(payload.data() + 4, 6), asio::buffer(empty_data)};
  const std::vector<std::string> units = {controls.substr(0, 12), controls.substr(12), data,
                                          payload, empty_data};
  for (std::size_t take : {std::size_t{1000}, std::size_t{5}}) {
    SCOPED_TRACE("the stream below takes " + std::to_string(take) + " bytes a write");
    auto split = std::make_shared<bool>(true);
    std::shared_ptr<Recorder> below;
    common::testing::RunTask([&](asio::io_context& io) -> common::Task<void> {
      below = std::make_shared<Recorder>(io.get_executor(), take);
      auto s = std::make_shared<FrameSplitStream>(below, split);
      auto [ec, n] = co_await asio::async_write(*s, gathered, common::kTuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, all.size());
      // Switched off, the next frames pass as they come, in one write.
      *split = false;
      below->writes.clear();
      std::tie(ec, n) = co_await asio::async_write(*s, gathered, common::kTuple);
      EXPECT_EQ(below->writes.size(), (all.size() + take - 1) / take);
      // And on again: the boundaries are still known.
      *split = true;
      below->writes.clear();
      std::tie(ec, n) = co_await asio::async_write(*s, gathered, common::kTuple);
    });
    // Each write lies inside one header or payload, and together they are the units in order.
    std::string joined;
    std::size_t unit = 0, in_unit = 0;
    for (const auto& w : below->writes) {
      ASSERT_LT(unit, units.size());
      EXPECT_LE(in_unit + w.size(), units[unit].size()) << "a write crosses a frame boundary";
      joined += w;
      in_unit += w.size();
      if (in_unit == units[unit].size()) ++unit, in_unit = 0;
    }
    EXPECT_EQ(joined, all);
    EXPECT_EQ(unit, units.size());
    if (take > all.size()) {
      EXPECT_EQ(below->writes.size(), units.size());
    }
  }
}

}  // namespace
}  // namespace devrelay

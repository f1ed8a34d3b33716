// Helpers shared by the KCP session tests and benchmarks: a deterministic byte pattern (the
// Go peer's), an echo service on a listener, and reading an exact number of bytes.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <vector>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "tunnel-lib/net/kcp/session.h"

namespace trllib::net::kcp::testing {

// The pattern the Go peer (testdata/kcp_peer) writes and expects back.
inline std::vector<std::uint8_t> GoPattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13) % 251);
  return b;
}

inline common::Task<void> Echo(common::StreamPtr s) {
  return common::testing::EchoStream(std::move(s));
}

// Accepts sessions and echoes each, until the listener is closed.
inline common::Task<void> EchoServer(ListenerPtr l) {
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) co_return;
    common::Spawn((*s)->get_executor(), Echo(*s));
  }
}

// Writes `data` and reads as many bytes back, concurrently; what came back, or the error.
inline common::Task<common::Result<std::vector<std::uint8_t>>> RoundTrip(
    common::StreamPtr s, const std::vector<std::uint8_t>& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> back(data.size());
  auto [w, r] = co_await (common::WriteAll(*s, boost::asio::buffer(data)) &&
                          common::ReadFull(*s, boost::asio::buffer(back)));
  if (!w) co_return w.error();
  if (!r) co_return r.error();
  co_return back;
}

}  // namespace trllib::net::kcp::testing

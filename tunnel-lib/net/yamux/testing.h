// Helpers shared by the yamux tests and benchmark: loopback TCP pairs, an echo server and a
// deterministic byte pattern.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "tunnel-lib/net/yamux/session.h"

namespace trllib::yamux::testing {

// A connected pair of TCP streams on loopback.
inline common::Task<
    std::pair<std::shared_ptr<common::TcpStream>, std::shared_ptr<common::TcpStream>>>
TcpPair(boost::asio::io_context& io) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{common::TcpStream::Create(std::move(a)),
                      common::TcpStream::Create(std::move(b))};
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

inline common::Task<void> Echo(common::StreamPtr s) {
  return common::testing::EchoStream(std::move(s));
}

// Accepts streams and echoes each until the session ends.
inline common::Task<void> EchoServer(SessionPtr session) {
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s) co_return;
    common::Spawn(session->get_executor(), Echo(*s));
  }
}

// Reads until end of stream; the error when the stream ends otherwise.
inline common::Task<common::Result<std::vector<std::uint8_t>>> ReadAll(common::Stream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await common::ReadSome(s, boost::asio::buffer(buf));
    if (!n) {
      if (common::IsEOF(n.error())) co_return out;
      co_return n.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes `data`, half-closes, and reads the answer to its end, concurrently.
inline common::Task<common::Result<std::vector<std::uint8_t>>> RoundTrip(
    common::StreamPtr s, const std::vector<std::uint8_t>& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto write = [](common::StreamPtr s, const std::vector<std::uint8_t>& d) -> common::Task<bool> {
    auto ok = co_await common::WriteAll(*s, boost::asio::buffer(d));
    s->Close();
    co_return ok.has_value();
  };
  auto [wrote, got] = co_await (write(s, data) && ReadAll(*s));
  if (!wrote) co_return common::Error("write failed");
  co_return got;
}

// Waits for the signal, at most `limit`; true when it closed.
inline common::Task<bool> WaitFor(common::Signal& sig, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto r = co_await (sig.AsyncWait(tuple) || t.async_wait(tuple));
  co_return r.index() == 0;
}

}  // namespace trllib::yamux::testing

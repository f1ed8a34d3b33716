// Bulk throughput of yamux over loopback TCP (one stream, and 16 streams in parallel) against
// the same bytes over a plain TCP connection, all on one network thread as in the connector.
// Prints absolute figures and ratios to plain TCP.
//
//   bench_transport_yamux [MiB per run, default 512]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tunnel-lib/net/yamux/session.h"
#include "tunnel-lib/net/yamux/testing.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::StreamPtr;
using common::Task;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;

// Writes the bytes in chunks of up to 64 KiB, then closes the stream so that the Drain on the
// other end can finish.
Task<void> Send(StreamPtr s, std::size_t bytes) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, buf.size());
    if (!co_await common::WriteAll(*s, asio::buffer(buf.data(), n))) break;
    bytes -= n;
  }
  s->Close();
}

Task<std::size_t> Drain(StreamPtr s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    // A failed read is the normal way out: it marks the end of the stream, and an error is treated
    // the same.
    auto n = co_await common::ReadSome(*s, asio::buffer(buf));
    if (!n) co_return total;
    total += *n;
  }
}

// Runs `body` on a fresh io_context; returns the seconds it took.
double Time(const std::function<Task<void>(asio::io_context&)>& body) {
  asio::io_context io;
  double secs = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // The clock covers the whole body, including connecting the TCP pair and, for yamux,
        // setting up sessions and streams.
        const auto start = Clock::now();
        co_await body(io);
        secs = std::chrono::duration<double>(Clock::now() - start).count();
      },
      asio::detached);
  // Returns only when no work is left, so the locals captured by reference outlive the coroutine.
  io.run();
  return secs;
}

double PlainTcp(std::size_t bytes) {
  return Time([bytes](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await trllib::yamux::testing::TcpPair(io);
    // The && operator runs both at once. Awaiting Send first would stall as soon as the socket
    // buffers filled, because nothing would be reading.
    co_await (Send(a, bytes) && Drain(b));
    b->Close();
  });
}

double Yamux(std::size_t bytes, int streams) {
  return Time([bytes, streams](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await trllib::yamux::testing::TcpPair(io);
    auto client = trllib::yamux::Session::Client(a).value();
    auto server = trllib::yamux::Session::Server(b).value();
    // Every coroutine here runs on the one thread inside io.run(), so a plain int is enough.
    int left = streams;
    auto done = std::make_shared<common::Signal>();
    for (int i = 0; i < streams; ++i) {
      // Opening and accepting in turn pairs the two ends of each stream before the next one is
      // opened.
      auto out = (co_await client->OpenStream()).value();
      auto in = (co_await server->AcceptStream()).value();
      // The stream pointers are copied because they are loop locals; the rest is captured by
      // reference and stays valid while the outer coroutine waits on done. The lambda is passed
      // uncalled, so co_spawn keeps the closure alive until its coroutine ends.
      asio::co_spawn(
          io,
          [&, out, in]() -> Task<void> {
            co_await (Send(out, bytes / streams) && Drain(in));
            in->Close();
            if (--left == 0) done->Close();
          },
          asio::detached);
    }
    co_await done->AsyncWait(asio::as_tuple(asio::use_awaitable));
    client->Close();
    server->Close();
  });
}

// Keeps the shortest of three runs, the one least disturbed by other load. The starting value only
// needs to exceed any real time.
double Best(const std::function<double()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t bytes = mib * 1024 * 1024;
  // Uses the requested size, not a received count: 512 MiB in 0.5 s gives about 1073.7 MB/s.
  auto rate = [bytes](double secs) { return static_cast<double>(bytes) / secs / 1e6; };
  const double tcp = rate(Best([&] { return PlainTcp(bytes); }));
  const double one = rate(Best([&] { return Yamux(bytes, 1); }));
  const double many = rate(Best([&] { return Yamux(bytes, 16); }));
  std::printf("loopback, %zu MiB per run, best of 3, one network thread\n", mib);
  std::printf("plain TCP          %8.0f MB/s\n", tcp);
  std::printf("yamux, 1 stream    %8.0f MB/s  ratio %.2f\n", one, one / tcp);
  std::printf("yamux, 16 streams  %8.0f MB/s  ratio %.2f\n", many, many / tcp);
  return 0;
}

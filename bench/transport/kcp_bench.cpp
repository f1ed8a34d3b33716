// One stream over "kcp" on loopback: our KCP session against kcp-go's, each sending the same
// bytes to a kcp-go sink (a fresh one per run) with the transport's settings, on a clean path
// and through the lossy relay with 1 % of the datagrams lost each way. Prints the throughput
// and the sender's CPU time per MB (ours: the network thread's, from getrusage; kcp-go: the
// whole process's), and the ratios ours / kcp-go (throughput: higher is better; CPU per MB:
// lower is better).
//
//   bench_transport_kcp [MiB per run, default 64] [runs per case, default 3]
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/testing/lossy_relay.h"
#include "tunnel-lib/net/testing/peer_process.h"

namespace {

namespace asio = boost::asio;
namespace kcp = trllib::net::kcp;
using common::Task;
using trllib::net::testing::PeerProcess;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
  bool ok = false;
};

double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What kcp_bench_peer's source does, with our session.
Task<void> OurSource(std::string addr, std::uint64_t bytes, Figures* out) {
  const auto start = Clock::now();
  auto session = co_await kcp::Dial(addr);
  if (!session) {
    std::fprintf(stderr, "dial: %s\n", session.error().c_str());
    co_return;
  }
  const double cpu0 = ThreadCpuSeconds();
  std::uint8_t header[8];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  if (!co_await common::WriteAll(**session, asio::buffer(header))) co_return;
  std::vector<std::uint8_t> chunk(64 << 10, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (auto w = co_await common::WriteAll(**session, asio::buffer(chunk.data(), n)); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().c_str());
      co_return;
    }
    left -= n;
  }
  std::uint8_t ack = 0;
  (*session)->SetReadDeadline(Clock::now() + std::chrono::seconds(120));
  if (auto r = co_await common::ReadFull(**session, asio::buffer(&ack, 1)); !r) {
    std::fprintf(stderr, "read: %s\n", r.error().c_str());
    co_return;
  }
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->cpu_seconds = ThreadCpuSeconds() - cpu0;
  out->ok = true;
  (*session)->Close();
}

Figures RunOnce(bool ours, unsigned drop_one_in, std::uint64_t bytes, std::uint32_t seed) {
  PeerProcess sink(KCP_BENCH_PEER, {"sink"});
  const udp::endpoint sink_ep(asio::ip::address_v4::loopback(),
                              static_cast<unsigned short>(std::stoi(sink.ReadLine())));
  // The relay has a thread of its own, so that its work is not counted as ours.
  asio::io_context relay_io;
  auto work = asio::make_work_guard(relay_io);
  std::shared_ptr<trllib::net::testing::LossyRelay> relay;
  udp::endpoint target = sink_ep;
  if (drop_one_in != 0) {
    relay = trllib::net::testing::LossyRelay::Start(relay_io.get_executor(), sink_ep,
                                                    {.seed = seed, .drop_one_in = drop_one_in},
                                                    {.seed = seed + 1, .drop_one_in = drop_one_in});
    target = relay->endpoint();
  }
  std::thread relay_thread([&] { relay_io.run(); });
  Figures f;
  if (ours) {
    asio::io_context io;
    asio::co_spawn(io, OurSource(kcp::EndpointText(target), bytes, &f), asio::detached);
    io.run();
  } else {
    PeerProcess source(KCP_BENCH_PEER,
                       {"source", kcp::EndpointText(target), std::to_string(bytes)});
    std::istringstream line(source.ReadLine());
    long long ns = 0, cpu_us = 0;
    if (line >> ns >> cpu_us) {
      f.seconds = static_cast<double>(ns) / 1e9;
      f.cpu_seconds = static_cast<double>(cpu_us) / 1e6;
      f.ok = true;
    }
  }
  asio::post(relay_io, [&] {
    if (relay) relay->Stop();
    work.reset();
  });
  relay_thread.join();
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t bytes = mib << 20;
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("one KCP stream, %llu MiB per run, median of %d runs, to a kcp-go sink\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("%-10s %-8s %12s %14s\n", "path", "sender", "MB/s", "CPU ms / MB");
  for (unsigned drop : {0u, 100u}) {
    std::vector<double> rate[2], cpu[2];
    for (int r = 0; r < runs; ++r) {
      for (int who = 0; who < 2; ++who) {
        const Figures f = RunOnce(who == 0, drop, bytes, 100 + static_cast<std::uint32_t>(r));
        if (!f.ok) {
          std::fprintf(stderr, "a %s run failed\n", who == 0 ? "ours" : "kcp-go");
          return 1;
        }
        rate[who].push_back(mb / f.seconds);
        cpu[who].push_back(f.cpu_seconds * 1000 / mb);
      }
    }
    const char* path = drop == 0 ? "clean" : "1 % loss";
    const double rate_ours = Median(rate[0]), rate_go = Median(rate[1]);
    const double cpu_ours = Median(cpu[0]), cpu_go = Median(cpu[1]);
    std::printf("%-10s %-8s %12.1f %14.3f\n", path, "ours", rate_ours, cpu_ours);
    std::printf("%-10s %-8s %12.1f %14.3f\n", path, "kcp-go", rate_go, cpu_go);
    std::printf("%-10s ratio ours/kcp-go: throughput %.2fx, CPU per MB %.2fx\n", path,
                rate_ours / rate_go, cpu_ours / cpu_go);
  }
  return 0;
}

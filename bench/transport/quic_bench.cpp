// "quic" on loopback: our QUIC client against quic-go's, each moving the same bytes to or from
// a quic-go server (a fresh one per run, the QUIC tests' Go peer), over one stream and over 16
// at once, in both directions: upload to a sink, download from a source. Prints the
// throughput, the client's CPU time per MB (ours: this process, whose one thread runs the
// connection; quic-go: its whole process) and the server's, and the ratios ours / quic-go
// (throughput: higher is better; CPU per MB: lower is better).
//
//   bench_transport_quic [MiB per run, split over the streams; default 64] [runs per case, 3]
#include <openssl/x509_vfy.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/testing/peer_process.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace quic = trllib::net::quic;
using common::Task;
using trllib::net::testing::KeyPair;
using trllib::net::testing::PeerProcess;
using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
  double server_cpu_seconds = 0;
  bool ok = false;
};

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One stream as the Go peer's client modes run it: the 8-byte little-endian count, then
// (upload) that many bytes and the sink's "k", or (download) the source's bytes to its FIN.
Task<std::string> OurStream(quic::ConnectionPtr conn, bool upload, std::uint64_t bytes) {
  auto stream = co_await conn->OpenStream();
  if (!stream) co_return "open: " + stream.error().text();
  common::Stream& s = **stream;
  std::uint8_t header[8];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  if (auto w = co_await common::WriteAll(s, asio::buffer(header)); !w)
    co_return "write: " + w.error().text();
  std::vector<std::uint8_t> chunk(64 << 10, 0x5a);
  std::string failure;
  if (upload) {
    for (std::uint64_t left = bytes; left > 0 && failure.empty();) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      if (auto w = co_await common::WriteAll(s, asio::buffer(chunk.data(), n)); !w)
        failure = "write: " + w.error().text();
      left -= n;
    }
    std::uint8_t ack = 0;
    if (auto r = co_await common::ReadFull(s, asio::buffer(&ack, 1)); failure.empty() && !r)
      failure = "read: " + r.error().text();
  } else {
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await common::ReadSome(s, asio::buffer(chunk));
      if (!n) {
        if (!common::IsEOF(n.error())) failure = "read: " + n.error().text();
        break;
      }
      got += *n;
    }
    if (failure.empty() && got != bytes) failure = "short download";
  }
  s.Close();
  co_return failure;
}

struct Tally {
  int left = 0;
  std::string failure;
  common::Signal done;
};

Task<void> Counted(quic::ConnectionPtr conn, bool upload, std::uint64_t bytes,
                   std::shared_ptr<Tally> tally) {
  auto failure = co_await OurStream(conn, upload, bytes);
  if (!failure.empty() && tally->failure.empty()) tally->failure = failure;
  if (--tally->left == 0) tally->done.Close();
}

// What the Go peer's client does, with our connection; timed from after the handshake.
Task<void> OurClient(std::string addr, quic::ClientTls tls, bool upload, int streams,
                     std::uint64_t per_stream, Figures* out) {
  auto conn = co_await quic::Dial(addr, tls);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().c_str());
    co_return;
  }
  const auto start = Clock::now();
  const double cpu0 = ProcessCpuSeconds();
  auto tally = std::make_shared<Tally>();
  tally->left = streams;
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) common::Spawn(ex, Counted(*conn, upload, per_stream, tally));
  co_await tally->done.AsyncWait(common::kTuple);
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->cpu_seconds = ProcessCpuSeconds() - cpu0;
  out->ok = tally->failure.empty();
  if (!out->ok) std::fprintf(stderr, "%s\n", tally->failure.c_str());
  (*conn)->Close();
}

// The "key=value" fields of the Go peer's OK line.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return f;
}

Figures RunOnce(bool ours, bool upload, int streams, std::uint64_t bytes, const KeyPair& cert,
                const std::string& ca) {
  PeerProcess server(QUIC_BENCH_PEER,
                     {"-cert", cert.cert, "-key", cert.key, upload ? "sink" : "source"});
  std::istringstream listening(server.ReadLine());
  std::string addr;
  listening >> addr;
  const std::uint64_t per_stream = bytes / static_cast<std::uint64_t>(streams);
  const auto server_cpu0 = server.CpuTime();
  Figures f;
  if (ours) {
    quic::ClientTls tls;
    tls.server_name = "localhost";
    tls.trust.reset(X509_STORE_new(), X509_STORE_free);
    X509_STORE_load_file(tls.trust.get(), ca.c_str());
    asio::io_context io;
    asio::co_spawn(io, OurClient(addr, tls, upload, streams, per_stream, &f),
                   [&](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     io.stop();
                   });
    io.run();
  } else {
    PeerProcess client(QUIC_BENCH_PEER,
                       {"-ca", ca, "-streams", std::to_string(streams), "-bytes",
                        std::to_string(per_stream), upload ? "source" : "sink", addr});
    const std::string line = client.ReadLine();
    auto fields = Fields(line);
    if (line.rfind("OK ", 0) == 0 && fields.count("ns") && fields.count("cpu_us")) {
      f.seconds = std::stod(fields["ns"]) / 1e9;
      f.cpu_seconds = std::stod(fields["cpu_us"]) / 1e6;
      f.ok = true;
    } else {
      std::fprintf(stderr, "quic_peer: %s\n", line.c_str());
    }
    client.Wait(std::chrono::seconds(10));
  }
  f.server_cpu_seconds = std::chrono::duration<double>(server.CpuTime() - server_cpu0).count();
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
  trllib::net::testing::TestPki pki;
  const KeyPair cert = pki.Issue("bench", {"localhost"});
  std::printf(
      "QUIC on loopback, %llu MiB per run split over the streams, median of %d runs, "
      "with a quic-go server\n",
      static_cast<unsigned long long>(mib), runs);
  std::printf("%-8s %-9s %-8s %10s %14s %21s\n", "streams", "direction", "client", "MB/s",
              "CPU ms / MB", "server CPU ms / MB");
  for (int streams : {1, 16}) {
    for (bool upload : {true, false}) {
      std::vector<double> rate[2], cpu[2], server_cpu[2];
      for (int r = 0; r < runs; ++r) {
        for (int who = 0; who < 2; ++who) {
          const Figures f = RunOnce(who == 0, upload, streams, bytes, cert, pki.caCert());
          if (!f.ok) {
            std::fprintf(stderr, "a %s run failed\n", who == 0 ? "ours" : "quic-go");
            return 1;
          }
          rate[who].push_back(mb / f.seconds);
          cpu[who].push_back(f.cpu_seconds * 1000 / mb);
          server_cpu[who].push_back(f.server_cpu_seconds * 1000 / mb);
        }
      }
      const char* direction = upload ? "upload" : "download";
      const char* names[2] = {"ours", "quic-go"};
      for (int who = 0; who < 2; ++who) {
        std::printf("%-8d %-9s %-8s %10.1f %14.3f %21.3f\n", streams, direction, names[who],
                    Median(rate[who]), Median(cpu[who]), Median(server_cpu[who]));
      }
      std::printf("%-8d %-9s ratio ours/quic-go: throughput %.2fx, CPU per MB %.2fx\n", streams,
                  direction, Median(rate[0]) / Median(rate[1]), Median(cpu[0]) / Median(cpu[1]));
    }
  }
  return 0;
}

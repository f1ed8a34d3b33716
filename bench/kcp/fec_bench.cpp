// Reed-Solomon 10+3 encoding throughput of our code against klauspost's Go package (the code
// kcp-go runs; built into RS_PEER), measured in the same run on the same shard lengths: 1344
// bytes is a full group at MTU 1350. The Go package is measured with its default split of
// large shards across goroutines and on one goroutine; ours always runs on one thread. Then
// the FEC layer per datagram: encoding, and decoding with three datagrams of each group lost,
// with the heap allocations per datagram (the goal is none). Printed last: ours / Go.
//
//   bench_kcp_fec [MiB of data shards per run, default 2048]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/tunnel/alloc_count.h"
#include "tunnel-lib/net/kcp/fec.h"

namespace {

namespace kcp = trllib::net::kcp;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Data bytes encoded per second, in MB/s (1e6 bytes), best of three runs.
double Ours(std::size_t len, std::size_t mib, kcp::internal::Kernel kernel) {
  std::vector<std::vector<std::uint8_t>> shards(13, std::vector<std::uint8_t>(len));
  for (int i = 0; i < 13; ++i) {
    for (std::size_t j = 0; j < len; ++j) shards[i][j] = static_cast<std::uint8_t>(i * 31 + j * 7);
  }
  kcp::ReedSolomon rs(10, 3);
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (int i = 0; i < 10; ++i) in.push_back(shards[i].data());
  for (int i = 10; i < 13; ++i) out.push_back(shards[i].data());
  std::vector<std::uint8_t> coeffs;
  std::vector<kcp::internal::NibbleTable> tables;
  for (int p = 0; p < 3; ++p) {
    for (int j = 0; j < 10; ++j) {
      coeffs.push_back(rs.Coefficient(p, j));
      tables.emplace_back();
      kcp::internal::MakeNibbleTable(coeffs.back(), tables.back());
    }
  }
  const std::size_t groups = (mib << 20) / (10 * len);
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (std::size_t g = 0; g < groups; ++g) {
      if (kernel == kcp::internal::Kernel::kBest) {
        rs.Encode(in, out, len);
      } else {
        kcp::internal::CodeShards(kernel, in.data(), 10, out.data(), 3, coeffs.data(),
                                  tables.data(), len);
      }
      asm volatile("" ::: "memory");
    }
    best = std::max(best, static_cast<double>(groups * 10 * len) / Seconds(start) / 1e6);
  }
  return best;
}

// The Go package's figure, best of three runs; 0 when the peer is missing or fails.
double Go(std::size_t len, std::size_t mib, int goroutines) {
#ifdef RS_PEER
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const std::string cmd = std::string(RS_PEER) + " bench " + std::to_string(len) + " " +
                            std::to_string(mib) + " " + std::to_string(goroutines);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    double mbps = 0;
    if (std::fscanf(p, "MBps %lf", &mbps) != 1) mbps = 0;
    if (pclose(p) != 0) return 0;
    best = std::max(best, mbps);
  }
  return best;
#else
  (void)len, (void)mib, (void)goroutines;
  return 0;
#endif
}

struct PerDatagram {
  double encode_mbps;
  double decode_mbps;
  double allocs;
};

// The FEC layer on MTU-sized datagrams: KCP bytes encoded per second, and decoded per second
// with shards 0, 5 and 11 of every group lost (two rebuilt per group).
PerDatagram Layer(std::size_t mib) {
  constexpr std::size_t kLen = 1350;
  const std::size_t datagrams = (mib << 20) / kLen;
  std::vector<std::uint8_t> d(kLen);
  for (std::size_t i = 0; i < kLen; ++i) d[i] = static_cast<std::uint8_t>(i * 13);
  // One group's datagrams, kept for the decoder, with varied lengths.
  std::vector<std::vector<std::uint8_t>> wire;
  kcp::FecEncoder enc;
  for (int i = 0; i < 10; ++i) {
    std::span<std::uint8_t> s(d.data(), kLen - 40 * i);
    auto parity = enc.Encode(s);
    wire.emplace_back(s.begin(), s.end());
    for (auto p : parity) wire.emplace_back(p.begin(), p.end());
  }

  PerDatagram r{};
  std::uint64_t allocs = AllocationCount();
  auto start = Clock::now();
  for (std::size_t i = 0; i < datagrams; ++i) {
    auto parity = enc.Encode(d);
    asm volatile("" ::"r"(parity.data()) : "memory");
  }
  r.encode_mbps = static_cast<double>(datagrams * (kLen - 8)) / Seconds(start) / 1e6;
  allocs = AllocationCount() - allocs;

  kcp::FecDecoder dec;
  std::size_t delivered = 0;
  const std::size_t groups = datagrams / 10;
  const std::uint64_t before = AllocationCount();
  start = Clock::now();
  for (std::size_t g = 0; g < groups; ++g) {
    for (int i = 0; i < 13; ++i) {
      if (i == 0 || i == 5 || i == 11) continue;
      // Same bytes every group, renumbered: the decoder cannot tell.
      std::vector<std::uint8_t>& w = wire[i];
      const auto seqid = static_cast<std::uint32_t>(g * 13 + i);
      for (int b = 0; b < 4; ++b) w[b] = static_cast<std::uint8_t>(seqid >> (8 * b));
      dec.Decode(w, 0, [&](std::span<const std::uint8_t> b, bool) { delivered += b.size(); });
    }
  }
  r.decode_mbps = static_cast<double>(delivered) / Seconds(start) / 1e6;
  allocs += AllocationCount() - before;
  r.allocs = static_cast<double>(allocs) / static_cast<double>(datagrams + groups * 10);
  if (dec.Stats().FECRecovered != 2 * groups) std::fprintf(stderr, "decoder lost datagrams\n");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  const std::size_t lens[] = {1344, 16384};
  struct Row {
    std::size_t len;
    double ours, scalar, go_default, go_one;
  };
  std::vector<Row> rows;
  for (std::size_t len : lens) {
    Row r{len, Ours(len, mib, kcp::internal::Kernel::kBest),
          Ours(len, mib / 8, kcp::internal::Kernel::kScalar), Go(len, mib, 0), Go(len, mib, 1)};
    std::printf(
        "RS encode %5zu B shards: ours %8.0f MB/s (scalar kernel %6.0f), Go %8.0f MB/s "
        "(one goroutine %8.0f)\n",
        len, r.ours, r.scalar, r.go_default, r.go_one);
    rows.push_back(r);
  }
  const PerDatagram layer = Layer(mib / 4);
  std::printf(
      "FEC layer, 1350 B datagrams: encode %.0f MB/s, decode with 3 of 13 lost %.0f MB/s, "
      "%.3f allocations per datagram\n",
      layer.encode_mbps, layer.decode_mbps, layer.allocs);
  for (const Row& r : rows) {
    if (r.go_default > 0) {
      std::printf("ratio ours/Go RS encode %zu B: %.2f (against one goroutine: %.2f)\n", r.len,
                  r.ours / r.go_default, r.go_one > 0 ? r.ours / r.go_one : 0.0);
    } else {
      std::printf("ratio ours/Go RS encode %zu B: no Go reference (rs_peer missing)\n", r.len);
    }
  }
  return 0;
}

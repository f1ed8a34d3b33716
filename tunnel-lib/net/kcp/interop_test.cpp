// Interoperability with independent implementations: the parity of our code against the
// klauspost/reedsolomon Go package (RS_PEER) for the same shards, and our encoder and decoder
// against the datagrams that a real kcp-go client (KCP_SENDER) puts on a UDP socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tunnel-lib/net/kcp/fec.h"

extern char** environ;

namespace trllib::net::kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs `argv` to completion with standard input from `in` and standard output to `out`.
int Run(std::vector<std::string> argv, const std::string& in, const std::string& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t Seqid(const Bytes& d) {
  return static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24);
}

// Parity of each group of 10 equal-length shards, as the Go package computes it.
std::vector<std::vector<Bytes>> GoParity(const std::vector<std::vector<Bytes>>& groups) {
  // Named by process: other test runs may use the same folder at the same time.
  const std::string base = ::testing::TempDir() + "/rs_peer." + std::to_string(getpid());
  const std::string in = base + ".in", out = base + ".out";
  Bytes req;
  for (const auto& g : groups) {
    PutU32(req, static_cast<std::uint32_t>(g[0].size()));
    for (const auto& s : g) req.insert(req.end(), s.begin(), s.end());
  }
  PutU32(req, 0);
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(req.data()), req.size());
  EXPECT_EQ(Run({RS_PEER, "encode"}, in, out), 0);
  Bytes got;
  {
    std::ifstream f(out, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::vector<std::vector<Bytes>> parity;
  std::size_t at = 0;
  for (const auto& g : groups) {
    const std::size_t len = g[0].size();
    parity.emplace_back();
    for (int p = 0; p < 3; ++p, at += len) {
      if (at + len > got.size()) return {};
      parity.back().emplace_back(got.begin() + at, got.begin() + at + len);
    }
  }
  return parity;
}

TEST(KcpInterop, ParityEqualsTheGoPackageForTheSameShards) {
  std::mt19937 rng(42);
  // The encoder's groups, datagrams from the smallest to the largest, and bare shard lengths
  // around the kernels' block sizes.
  FecEncoder enc;
  std::vector<std::vector<Bytes>> shards;  // per group: the 10 padded payloads
  std::vector<std::vector<Bytes>> ours;    // per group: our 3 parity payloads
  for (std::size_t longest : {8, 9, 40, 71, 72, 73, 1350, 1500}) {
    std::vector<Bytes> wire;
    for (int i = 0; i < 10; ++i) {
      const std::size_t n = i == 3 ? longest : kFecDataOverhead + rng() % (longest - 7);
      Bytes d(n);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      auto parity = enc.Encode(d);
      wire.push_back(d);
      for (auto p : parity) wire.emplace_back(p.begin(), p.end());
    }
    ASSERT_EQ(wire.size(), 13u);
    shards.emplace_back();
    ours.emplace_back();
    for (int i = 0; i < 13; ++i) {
      Bytes payload(wire[i].begin() + kFecHeaderSize, wire[i].end());
      if (i < 10) {
        payload.resize(longest - kFecHeaderSize, 0);
        shards.back().push_back(payload);
      } else {
        ours.back().push_back(payload);
      }
    }
  }
  ReedSolomon rs(10, 3);
  for (std::size_t len : {1, 31, 32, 33, 64, 100, 1344, 4096}) {
    std::vector<Bytes> data(10, Bytes(len));
    for (auto& s : data) {
      for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    }
    std::vector<Bytes> parity(3, Bytes(len));
    std::vector<const std::uint8_t*> in;
    for (auto& s : data) in.push_back(s.data());
    std::vector<std::uint8_t*> out = {parity[0].data(), parity[1].data(), parity[2].data()};
    rs.Encode(in, out, len);
    shards.push_back(data);
    ours.push_back(parity);
  }
  const auto go = GoParity(shards);
  ASSERT_EQ(go.size(), ours.size());
  for (std::size_t g = 0; g < go.size(); ++g) {
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(ours[g][p], go[g][p])
          << "group " << g << " (len " << shards[g][0].size() << ") parity " << p;
    }
  }
}

// A kcp-go client with FEC, dialling a UDP socket of ours; nobody answers, so it retransmits.
class KcpSender {
 public:
  KcpSender(int port, int messages, int seed) {
    std::vector<std::string> argv = {KCP_SENDER, "127.0.0.1:" + std::to_string(port),
                                     std::to_string(messages), std::to_string(seed)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  ~KcpSender() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Groups (by first seqid) that arrived whole, each as its 13 datagrams in seqid order.
std::map<std::uint32_t, std::vector<Bytes>> Capture(std::size_t want_groups) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  const int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);

  std::map<std::uint32_t, std::vector<Bytes>> whole;
  std::map<std::uint32_t, Bytes> seen;
  {
    KcpSender sender(ntohs(addr.sin_port), 40, 7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (whole.size() < want_groups && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      std::uint8_t buf[2048];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(kFecHeaderSize)) continue;
      Bytes d(buf, buf + n);
      EXPECT_TRUE(IsFecDatagram(d));
      const std::uint32_t s = Seqid(d);
      seen[s] = d;
      const std::uint32_t first = s - s % kFecGroupShards;
      std::vector<Bytes> g;
      for (std::uint32_t i = first; i < first + kFecGroupShards && seen.count(i); ++i) {
        g.push_back(seen[i]);
      }
      if (g.size() == static_cast<std::size_t>(kFecGroupShards)) whole[first] = g;
    }
  }
  close(fd);
  return whole;
}

TEST(KcpInterop, KcpGoDatagramsReencodeAndRecover) {
  const auto groups = Capture(6);
  ASSERT_GE(groups.size(), 6u) << "kcp-go sent too few whole groups";
  bool padded = false;  // a group whose data datagrams differ in length was seen
  for (const auto& [first, wire] : groups) {
    SCOPED_TRACE("group at seqid " + std::to_string(first));
    // Our encoder, handed the same KCP bytes at the same point of the sequence, sends the same
    // datagrams: headers, size fields and parity.
    FecEncoder enc(first);
    std::vector<Bytes> again;
    for (int i = 0; i < kFecDataShards; ++i) {
      Bytes d = wire[i];
      std::fill(d.begin(), d.begin() + kFecDataOverhead, 0);
      auto parity = enc.Encode(d);
      again.push_back(d);
      for (auto p : parity) again.emplace_back(p.begin(), p.end());
      padded |= wire[i].size() != wire[0].size();
    }
    ASSERT_EQ(again.size(), wire.size());
    for (int i = 0; i < kFecGroupShards; ++i) EXPECT_EQ(again[i], wire[i]) << "shard " << i;

    // Our decoder rebuilds lost datagrams from kcp-go's parity.
    for (std::uint32_t lost : {0x007u, 0x380u, 0x421u, 0x1003u, 0xa01u, 0x1c00u}) {
      FecDecoder dec;
      std::vector<Bytes> want, got;
      for (int i = 0; i < kFecGroupShards; ++i) {
        if (lost >> i & 1) {
          if (i < kFecDataShards)
            want.emplace_back(wire[i].begin() + kFecDataOverhead, wire[i].end());
          continue;
        }
        dec.Decode(wire[i], 0, [&](std::span<const std::uint8_t> b, bool recovered) {
          if (recovered) got.emplace_back(b.begin(), b.end());
        });
      }
      EXPECT_EQ(got, want) << "lost mask " << lost;
      EXPECT_EQ(dec.Stats().FECErrs, 0u);
    }
  }
  EXPECT_TRUE(padded) << "every captured group had equal-length datagrams";
}

}  // namespace
}  // namespace trllib::net::kcp

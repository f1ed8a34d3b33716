// Interoperability of the control block with an independent KCP (the kcp-go package, built
// into KCP_PEER) over UDP on loopback, with forward error correction off on both sides so that
// bare segments meet: our client against its echo server, and its client against our echo
// server, on a clean path and with every 7th of our datagrams lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tunnel-lib/net/kcp/kcp.h"
#include "tunnel-lib/net/testing/peer_process.h"

namespace trllib::net::kcp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using trllib::net::testing::PeerProcess;

// The transport's settings; no reserved bytes, as there is no FEC header.
Config PeerConfig() { return Config{}; }

// A control block on a UDP socket, driven by poll() with Check() for its time-out. The server
// role opens the block when the first datagram names the conversation.
class UdpEnd {
 public:
  explicit UdpEnd(std::uint32_t drop_every) : drop_every_(drop_every) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~UdpEnd() { close(fd_); }

  unsigned short Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Connect(unsigned short port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
    have_peer_ = true;
  }
  void Open(std::uint32_t conv) {
    kcp_.emplace(
        conv, PeerConfig(), [this](std::span<std::uint8_t> d) { Transmit(d); },
        [this] { return Now(); });
  }
  bool open() const { return kcp_.has_value(); }
  ControlBlock& kcp() { return *kcp_; }

  // Waits for datagrams or the block's next due time (at most max_ms), takes in what came and
  // runs Update.
  void Step(int max_ms) {
    int timeout = max_ms;
    if (kcp_) {
      if (const auto due = kcp_->Check()) {
        timeout = std::clamp(static_cast<std::int32_t>(*due - Now()), 0, max_ms);
      }
    }
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, timeout);
    std::uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (!have_peer_) {
        peer_ = from;
        have_peer_ = true;
      }
      if (!kcp_) {
        if (static_cast<std::size_t>(n) < kOverhead) continue;
        Open(DecodeSegmentHeader(buf).conv);
      }
      EXPECT_EQ(kcp_->Input(std::span(buf, static_cast<std::size_t>(n))), InputStatus::kOk);
    }
    if (kcp_) kcp_->Update();
  }

 private:
  std::uint32_t Now() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  void Transmit(std::span<std::uint8_t> d) {
    if (drop_every_ != 0 && ++sent_ % drop_every_ == 0) return;
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }

  const std::uint32_t drop_every_;
  const Clock::time_point start_ = Clock::now();
  int fd_ = -1;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  std::uint64_t sent_ = 0;
  std::optional<ControlBlock> kcp_;
};

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13) % 251);
  }
  return b;
}

constexpr std::size_t kBytes = 4 << 20;

class KcpInterop : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(KcpInterop, OurClientWithGoEchoServer) {
  PeerProcess peer(KCP_PEER, {"-fec", "0,0", "listen-echo"});
  const auto port = static_cast<unsigned short>(std::stoi(peer.ReadLine()));
  UdpEnd end(GetParam());
  end.Connect(port);
  end.Open(0x5eed1234);
  ControlBlock& kcp = end.kcp();
  const auto data = Pattern(kBytes);
  std::size_t sent = 0;
  std::vector<std::uint8_t> back;
  std::uint8_t buf[16384];
  const auto deadline = Clock::now() + 60s;
  while (back.size() < kBytes && Clock::now() < deadline && !kcp.IsDeadLink()) {
    while (sent < kBytes && kcp.WaitSnd() < kcp.SendWindow()) {
      const std::size_t n = std::min<std::size_t>(kBytes - sent, 8192);
      kcp.Send(std::span(data.data() + sent, n));
      sent += n;
    }
    end.Step(50);
    while (std::size_t n = kcp.Recv(buf)) back.insert(back.end(), buf, buf + n);
  }
  EXPECT_FALSE(kcp.IsDeadLink());
  ASSERT_EQ(back.size(), kBytes);
  EXPECT_TRUE(back == data) << "the echo differs";
  const Stats& s = kcp.stats();
  std::cout << "ours: lost " << s.lost_segs << ", fast " << s.fast_retrans_segs << ", early "
            << s.early_retrans_segs << ", repeat " << s.repeat_segs << ", srtt " << kcp.Srtt()
            << " ms\n";
}

TEST_P(KcpInterop, GoClientWithOurEchoServer) {
  UdpEnd end(GetParam());
  PeerProcess peer(KCP_PEER, {"-fec", "0,0", "dial-echo", "127.0.0.1:" + std::to_string(end.Port()),
                              std::to_string(kBytes)});
  std::uint8_t buf[16384];
  std::optional<int> status;
  const auto deadline = Clock::now() + 60s;
  while (!(status = peer.Wait(0ms)) && Clock::now() < deadline) {
    end.Step(50);
    if (!end.open()) continue;
    while (std::size_t n = end.kcp().Recv(buf)) end.kcp().Send(std::span(buf, n));
  }
  ASSERT_EQ(status, 0);
  const std::string line = peer.ReadLine();
  std::cout << "kcp-go: " << line << "\n";
  EXPECT_EQ(line.rfind("OK conv=", 0), 0u) << line;
  ASSERT_TRUE(end.open());
  EXPECT_EQ(line.substr(8, 8), [&] {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", end.kcp().Conv());
    return std::string(hex);
  }()) << "the conversation was adopted from the first datagram";
}

INSTANTIATE_TEST_SUITE_P(Paths, KcpInterop, ::testing::Values(0u, 7u), [](const auto& info) {
  return info.param == 0 ? std::string("clean") : "drop_1_in_" + std::to_string(info.param);
});

}  // namespace
}  // namespace trllib::net::kcp

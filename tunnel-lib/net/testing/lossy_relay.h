// LossyRelay: a UDP relay on loopback for the KCP and QUIC tests and benchmarks, between one client
// and one server, that can lose, reorder and duplicate datagrams in each direction. Every choice
// comes from a seeded generator, so a run with the same seeds and the same traffic makes the same
// choices.
//
// The client sends to endpoint(); the relay forwards from a socket of its own to the target
// and sends the target's answers back to the address the client last sent from.
//
// Thread model: runs on the executor given to Start, which may be a thread of its own (the
// benchmark's). SetBlackhole and the counters are atomic and may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace trllib::net::testing {

// What happens to the datagrams of one direction.
struct Faults {
  std::uint32_t seed = 1;
  // Each datagram is lost with probability 1/drop_one_in (0: none).
  unsigned drop_one_in = 0;
  // Each datagram is held back and sent after the next one with probability 1/reorder_one_in.
  unsigned reorder_one_in = 0;
  // Each datagram is sent twice with probability 1/duplicate_one_in.
  unsigned duplicate_one_in = 0;
  // After burst_after datagrams, the next burst_length are lost in a row (burst_after 0: none).
  std::uint64_t burst_after = 0;
  unsigned burst_length = 0;
  // Every datagram that is not lost is sent this much later (in order): half a round trip.
  std::chrono::microseconds delay{0};
};

class LossyRelay : public std::enable_shared_from_this<LossyRelay> {
 public:
  using udp = boost::asio::ip::udp;

  struct Counters {
    std::atomic<std::uint64_t> in{0};   // datagrams received
    std::atomic<std::uint64_t> out{0};  // datagrams sent (duplicates included)
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> duplicated{0};
  };

  static std::shared_ptr<LossyRelay> Start(const boost::asio::any_io_executor& ex,
                                           udp::endpoint target, Faults to_server = {},
                                           Faults to_client = {});

  struct Private {};
  LossyRelay(Private, const boost::asio::any_io_executor& ex, udp::endpoint target,
             Faults to_server, Faults to_client);

  // Where the client sends.
  udp::endpoint endpoint() const { return front_endpoint_; }
  // On: every datagram either way is lost from now on (the peer "stopped answering").
  void SetBlackhole(bool on) { blackhole_ = on; }
  void Stop();

  const Counters& to_server() const { return dirs_[0].counters; }
  const Counters& to_client() const { return dirs_[1].counters; }

 private:
  struct Direction {
    explicit Direction(const Faults& f) : faults(f), rng(f.seed) {}
    Faults faults;
    std::mt19937 rng;
    std::uint64_t seen = 0;
    std::vector<std::uint8_t> held;  // a datagram held back for reordering
    bool holding = false;
    Counters counters;
    // Datagrams waiting out the delay, with the time each leaves.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> delayed;
  };

  void Receive(int dir);
  void Handle(int dir, const std::uint8_t* data, std::size_t n);
  void Send(int dir, const std::uint8_t* data, std::size_t n);
  void SendNow(int dir, const std::uint8_t* data, std::size_t n);
  void ReleaseDelayed(int dir);
  bool Chance(Direction& d, unsigned one_in);

  udp::socket front_;  // faces the client
  udp::socket back_;   // faces the server, connected to it
  udp::endpoint front_endpoint_;
  std::optional<udp::endpoint> client_;
  std::array<Direction, 2> dirs_;  // 0: client to server, 1: server to client
  std::array<std::array<std::uint8_t, 65536>, 2> bufs_{};
  std::array<udp::endpoint, 2> from_;
  std::atomic<bool> blackhole_{false};
  // Per direction: sends a held datagram that no later one overtook.
  std::array<std::unique_ptr<boost::asio::steady_timer>, 2> release_;
  std::array<std::unique_ptr<boost::asio::steady_timer>, 2> delay_timers_;
};

}  // namespace trllib::net::testing

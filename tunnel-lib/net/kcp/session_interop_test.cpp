// Sessions against an independent KCP (the kcp-go package in KCP_PEER, with the transport's
// settings and FEC 10+3): our dialled session against its listener, and its client against
// our listener, each echoing 8 MiB, on a clean path and through the lossy relay.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "common/async/testing.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/kcp/testing/stream_helpers.h"
#include "tunnel-lib/net/testing/lossy_relay.h"
#include "tunnel-lib/net/testing/peer_process.h"

namespace trllib::net::kcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Task;
using common::testing::RunTask;
using trllib::net::testing::Faults;
using trllib::net::testing::LossyRelay;
using trllib::net::testing::PeerProcess;
using udp = asio::ip::udp;

constexpr std::size_t kBytes = 8 << 20;

// One network path for both tests. With relay false the two fault sets go unused and the ends talk
// directly.
struct PathCase {
  const char* name;
  bool relay;
  Faults to_server;
  Faults to_client;
};

// The name becomes the suffix of the test's name, so each must be unique and use only letters,
// digits and underscores.
const PathCase kPaths[] = {
    {"clean", false, {}, {}},
    {"lossy",
     true,
     {.seed = 7,
      .drop_one_in = 7,
      .reorder_one_in = 9,
      .duplicate_one_in = 11,
      .burst_after = 900,
      .burst_length = 20},
     {.seed = 8,
      .drop_one_in = 7,
      .reorder_one_in = 9,
      .duplicate_one_in = 11,
      .burst_after = 900,
      .burst_length = 20}},
};

class SessionInterop : public ::testing::TestWithParam<PathCase> {};

TEST_P(SessionInterop, OurSessionWithGoListener) {
  PeerProcess peer(KCP_PEER, {"listen-echo"});
  // Waiting for the printed port also keeps the dial from starting before the peer has reported
  // its listener.
  const auto port = static_cast<unsigned short>(std::stoi(peer.ReadLine()));
  const udp::endpoint go(asio::ip::address_v4::loopback(), port);
  RunTask([&](asio::io_context& io) -> Task<void> {
    std::shared_ptr<LossyRelay> relay;
    if (GetParam().relay) {
      relay = LossyRelay::Start(io.get_executor(), go, GetParam().to_server, GetParam().to_client);
    }
    // Named: GCC 12 mishandles a temporary of a conditional passed to a coroutine.
    const std::string target = EndpointText(relay ? relay->endpoint() : go);
    auto session = (co_await Dial(target)).value();
    const auto data = testing::GoPattern(kBytes);
    auto back = co_await testing::RoundTrip(session, data);
    // The message is evaluated only on failure, so error() is read only when the round trip
    // returned no data.
    EXPECT_TRUE(back && *back == data) << (back ? "differs" : back.error().text());
    if (relay) {
      // An intact echo alone would also pass on a path that lost nothing; these two counts show
      // that datagrams were dropped and that error correction rebuilt some.
      EXPECT_GT(relay->to_server().dropped.load(), 0u);
      EXPECT_GT(session->fec_stats().FECRecovered, 0u);
      relay->Stop();
    }
    session->Close();
  });
}

TEST_P(SessionInterop, GoClientWithOurListener) {
  asio::io_context io;
  // Keeps io.run() from returning whenever no handler is pending; it is released in the shutdown
  // handler below.
  auto work = asio::make_work_guard(io);
  auto listener =
      Listener::Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0}).value();
  common::Spawn(io.get_executor(), testing::EchoServer(listener));
  std::shared_ptr<LossyRelay> relay;
  udp::endpoint target = listener->LocalEndpoint();
  if (GetParam().relay) {
    relay =
        LossyRelay::Start(io.get_executor(), target, GetParam().to_server, GetParam().to_client);
    target = relay->endpoint();
  }
  // ReadLine and Wait block this thread, so the listener, echo server and relay need another one
  // to run on. They are set up before it starts.
  std::thread net([&] { io.run(); });
  {
    PeerProcess peer(KCP_PEER, {"dial-echo", EndpointText(target), std::to_string(kBytes)});
    const std::string line = peer.ReadLine();
    EXPECT_EQ(peer.Wait(60s), 0) << line;
    // Searching backwards from position 0 can match only there, so this is a test for the prefix
    // "OK ".
    EXPECT_EQ(line.rfind("OK ", 0), 0u) << line;
    if (relay) {
      // A count of 10 passes, since its text after the equals sign starts with 1; a count of 0
      // fails.
      EXPECT_EQ(line.find(" FECRecovered=0"), std::string::npos) << line;
    }
  }
  // Posted so that Close and Stop run on the thread that runs the handlers, not beside them.
  // Dropping the guard last lets run() return once the remaining work ends, and join() depends on
  // that.
  asio::post(io, [&] {
    listener->Close();
    if (relay) relay->Stop();
    work.reset();
  });
  net.join();
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionInterop, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trllib::net::kcp

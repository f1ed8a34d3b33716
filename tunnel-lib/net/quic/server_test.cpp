// The server role on a shared port: QUIC and KCP served from one socket, the rules by which
// the server tells its datagrams from others (and answers unknown QUIC versions), and the
// bound on connections in their handshake.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/kcp/testing/stream_helpers.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/testing/echo.h"
#include "tunnel-lib/net/quic/testing/fixture.h"
#include "tunnel-lib/net/testing/lossy_relay.h"
#include "tunnel-lib/net/udp/shared_port.h"

namespace trllib::net::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::kTuple;
using common::Task;
using common::testing::RunTask;
using testing::Started;
using testing::WaitUntil;
using udp = asio::ip::udp;

using QuicServer = testing::QuicTest;

// The relay's UDP port: QUIC is offered every datagram first, KCP takes the rest.
TEST_F(QuicServer, SharesAPortWithKcp) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto port = net::udp::SharedPort::Bind(io.get_executor(), Loopback()).value();
    auto quic = ServeOn(port->socket(), ServerCert()).value();
    auto kcp = kcp::Listener::ServeOn(port->socket());
    // The consumers hold weak references, so the port does not keep either server alive. Once the
    // QUIC server is gone its consumer returns false and the datagram is left for KCP. The KCP
    // consumer answers true in either case, because nothing comes after it.
    std::weak_ptr<Server> wq = quic;
    std::weak_ptr<kcp::Listener> wk = kcp;
    port->AddConsumer({[wq](std::span<const std::uint8_t> d, const udp::endpoint& from) {
                         auto q = wq.lock();
                         return q && q->Input(d, from);
                       },
                       [wq] {
                         if (auto q = wq.lock()) q->FinishInput();
                       }});
    port->AddConsumer({[wk](std::span<const std::uint8_t> d, const udp::endpoint& from) {
                         if (auto k = wk.lock()) k->Input(d, from);
                         return true;
                       },
                       [wk] {
                         if (auto k = wk.lock()) k->FinishInput();
                       }});
    port->Start();
    common::Spawn(io.get_executor(), testing::EchoServer(quic));
    common::Spawn(io.get_executor(), kcp::testing::EchoServer(kcp));

    const auto data = testing::Pattern(1 << 20);
    // The KCP round trip starts here and runs while the QUIC one below is under way, so datagrams
    // of both protocols arrive mixed on the one socket. The lambda captures nothing and takes what
    // it needs as parameters, since a coroutine's captures would die with the temporary lambda.
    // `data` is passed by reference and must stay alive until Get returns.
    Started<bool> over_kcp(
        io.get_executor(),
        [](udp::endpoint ep, const std::vector<std::uint8_t>& data) -> Task<bool> {
          auto session = (co_await kcp::Dial(net::udp::EndpointText(ep))).value();
          auto back = co_await kcp::testing::RoundTrip(session, data);
          session->Close();
          co_return back&&* back == data;
        }(port->LocalEndpoint(), data));
    auto conn = (co_await Dial(Addr(port->LocalEndpoint()), Trusting())).value();
    auto s = (co_await conn->OpenStream()).value();
    auto back = co_await testing::RoundTrip(s, data);
    EXPECT_TRUE(back && *back == data);
    EXPECT_TRUE(co_await over_kcp.Get());
    // One connection and one session after a mebibyte each way over both: no datagram of one
    // protocol opened something at the other.
    EXPECT_EQ(quic->NumConnections(), 1u);
    EXPECT_EQ(kcp->NumSessions(), 1u);
    conn->Close();
    quic->Close();
    kcp->Close();
    EXPECT_TRUE(port->socket()->IsOpen()) << "the port belongs to its reader";
    port->Close();
  });
}

// `taken` is the expected result of Server::Input: false leaves the datagram to the next consumer
// of a shared port.
struct InputCase {
  const char* name;
  std::vector<std::uint8_t> datagram;
  bool taken;
  bool version_negotiation;  // an answer naming QUIC v1 comes back
};

// Builds a datagram with a QUIC long header and filler behind it. The version is written high byte
// first, so 0x1a2a3a4a becomes 1a 2a 3a 4a in bytes 1 to 4. The DCID is the filler in bytes 6 to
// 13 and the SCID fills bytes 15 to 18, so `size` must be at least 19.
std::vector<std::uint8_t> LongHeader(std::uint32_t version, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0x5a);
  // The top bit marks a long header, the next one is QUIC's fixed bit.
  d[0] = 0xc0;
  d[1] = static_cast<std::uint8_t>(version >> 24);
  d[2] = static_cast<std::uint8_t>(version >> 16);
  d[3] = static_cast<std::uint8_t>(version >> 8);
  d[4] = static_cast<std::uint8_t>(version);
  d[5] = 8;   // DCID length, then 8 bytes
  d[14] = 4;  // SCID length, then 4 bytes
  std::memcpy(&d[15], "scid", 4);
  return d;
}

TEST_F(QuicServer, TakesOnlyQuicDatagramsAndAnswersOtherVersions) {
  // 0x85 has the long header bit set but the fixed bit 0x40 clear, and bytes 1 to 4 read as a
  // nonzero version. At 1350 bytes the shard is also longer than the 1200 that get an answer
  // below, so its size cannot be what rules it out.
  std::vector<std::uint8_t> kcp_shard(1350, 0x11);
  kcp_shard[0] = 0x85;  // the first byte of a sequence id may look like a long header
  kcp_shard[4] = 0xf1;
  kcp_shard[5] = 0x00;
  // 0x41 has the long header bit clear and the fixed bit set, so the form is that of a short
  // header. It must be refused because its connection ID belongs to no connection.
  std::vector<std::uint8_t> short_unknown(64, 0x22);
  short_unknown[0] = 0x41;
  // The last two cases differ in size alone: 1200 bytes, the least a client's first QUIC datagram
  // may have, get an answer, while 300 bytes are left to others. The v1 case shows that a datagram
  // can be taken without an answer or a new connection.
  const std::vector<InputCase> cases = {
      {"empty", {}, false, false},
      {"short header of an unknown connection", short_unknown, false, false},
      {"KCP data shard", kcp_shard, false, false},
      {"QUIC v1 that is no acceptable Initial", LongHeader(1, 60), true, false},
      {"another version, full size", LongHeader(0x1a2a3a4a, 1200), true, true},
      {"another version, too short to answer", LongHeader(0x1a2a3a4a, 300), false, false},
  };
  RunTask([&](asio::io_context& io) -> Task<void> {
    udp::socket s(io, Loopback());
    auto socket = std::make_shared<net::udp::DatagramSocket>(std::move(s), false);
    auto server = ServeOn(socket, ServerCert()).value();
    udp::socket peer(io, Loopback());
    for (const InputCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Input is called directly with the peer's address as the sender, so nothing has to travel
      // to the server, yet its answer arrives at `peer`.
      EXPECT_EQ(server->Input(c.datagram, peer.local_endpoint()), c.taken);
      server->FinishInput();
      if (!c.version_negotiation) continue;
      std::uint8_t reply[1500];
      // Without this limit a missing answer would leave the receive waiting forever. When the
      // answer does come, cancelling the timer runs the handler with an error, and the check on
      // `ec` keeps it from touching `peer`.
      asio::steady_timer limit(io, 2s);
      limit.async_wait([&](boost::system::error_code ec) {
        if (!ec) peer.cancel();
      });
      auto [ec, n] = co_await peer.async_receive(asio::buffer(reply), kTuple);
      limit.cancel();
      // The least length is 23: first byte, version and two length bytes make 7, then come the
      // 4-byte DCID, the 8-byte SCID and one 4-byte version.
      CO_ASSERT_TRUE(!ec && n >= 7 + 4 + 8 + 4);
      EXPECT_NE(reply[0] & 0x80, 0);
      // A version of zero is what marks a Version Negotiation packet.
      EXPECT_EQ(std::vector<std::uint8_t>(reply + 1, reply + 5),
                (std::vector<std::uint8_t>{0, 0, 0, 0}));
      EXPECT_EQ(reply[5], 4);  // our SCID is its DCID
      EXPECT_EQ(std::memcmp(reply + 6, "scid", 4), 0);
      const std::vector<std::uint8_t> v1{0, 0, 0, 1};
      EXPECT_EQ(std::vector<std::uint8_t>(reply + n - 4, reply + n), v1);
    }
    EXPECT_EQ(server->NumConnections(), 0u);
    server->Close();
  });
}

// Answers never reach the clients, so their handshakes stay open: the server holds at most
// max_half_open of them, and lets them go at its handshake timeout.
TEST_F(QuicServer, BoundsConnectionsInTheirHandshake) {
  RunTask([](asio::io_context& io) -> Task<void> {
    Config server_cfg;
    server_cfg.max_half_open = 4;
    // Shorter than the clients' 1500 ms, so the server lets go of its first connections while the
    // clients are still trying. The bound therefore has to hold for whatever they send after that
    // too.
    server_cfg.handshake_timeout = 1s;
    auto server = Listen(io.get_executor(), Loopback(), ServerCert(), server_cfg).value();
    net::testing::Faults none_back;
    // One in one: each answer is lost, while the empty Faults for the other direction let the
    // clients' datagrams through.
    none_back.drop_one_in = 1;
    auto relay =
        net::testing::LossyRelay::Start(io.get_executor(), server->LocalEndpoint(), {}, none_back);
    Config cfg;
    cfg.handshake_timeout = 1500ms;
    std::vector<std::unique_ptr<Started<common::Result<ConnectionPtr>>>> dials;
    for (int i = 0; i < 10; ++i) {
      dials.push_back(std::make_unique<Started<common::Result<ConnectionPtr>>>(
          io.get_executor(), Dial(Addr(relay->endpoint()), Trusting(), cfg)));
    }
    // The highest count seen at the sampling points. It is updated inside the polling predicate as
    // well, so a moment with five connections would be remembered and fail the final check even if
    // the count fell back to four.
    std::size_t most = 0;
    EXPECT_TRUE(co_await WaitUntil(
        [&] {
          most = std::max(most, server->NumConnections());
          return server->NumConnections() == 4;
        },
        3s));
    for (auto& d : dials) {
      auto r = co_await d->Get();
      most = std::max(most, server->NumConnections());
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(most, 4u);
    // The last client gave up before this point, so what remains has at most about the server's
    // one second to run, well within the three allowed.
    EXPECT_TRUE(co_await WaitUntil([&] { return server->NumConnections() == 0; }, 3s));
    server->Close();
    relay->Stop();
  });
}

}  // namespace
}  // namespace trllib::net::quic

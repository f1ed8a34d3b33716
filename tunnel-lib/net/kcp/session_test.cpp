// KCP sessions on loopback UDP: echoes through the lossy relay, the dead-link limit, window
// back-pressure, deadlines, cancellation and Close, the idle timer, the dialled session's
// source filter, and the listener's rules for new and changed peers.
#include "tunnel-lib/net/kcp/session.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/async/signal.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/kcp/testing/stream_helpers.h"
#include "tunnel-lib/net/testing/lossy_relay.h"
#include "tunnel-lib/net/udp/datagram_socket.h"
#include "tunnel-lib/net/udp/shared_port.h"

namespace trllib::net::kcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::kTuple;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using trllib::net::testing::Faults;
using trllib::net::testing::LossyRelay;
using udp = asio::ip::udp;

const udp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

std::string Addr(const udp::endpoint& ep) { return EndpointText(ep); }

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

struct FaultCase {
  const char* name;
  Faults to_server;
  Faults to_client;
};

TEST(KcpSession, EchoesIntactThroughLossReorderingDuplicationAndBursts) {
  const std::vector<FaultCase> cases = {
      {"clean", {}, {}},
      {"one in 7 lost", {.seed = 11, .drop_one_in = 7}, {.seed = 12, .drop_one_in = 7}},
      {"reordered", {.seed = 21, .reorder_one_in = 5}, {.seed = 22, .reorder_one_in = 5}},
      {"duplicated", {.seed = 31, .duplicate_one_in = 4}, {.seed = 32, .duplicate_one_in = 4}},
      {"burst of 20 lost",
       {.seed = 41, .burst_after = 300, .burst_length = 20},
       {.seed = 42, .burst_after = 300, .burst_length = 20}},
      {"all at once",
       {.seed = 51,
        .drop_one_in = 7,
        .reorder_one_in = 9,
        .duplicate_one_in = 11,
        .burst_after = 500,
        .burst_length = 20},
       {.seed = 52,
        .drop_one_in = 7,
        .reorder_one_in = 9,
        .duplicate_one_in = 11,
        .burst_after = 500,
        .burst_length = 20}},
  };
  const auto data = testing::GoPattern(4 << 20);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
      common::Spawn(io.get_executor(), testing::EchoServer(listener));
      auto relay =
          LossyRelay::Start(io.get_executor(), listener->LocalEndpoint(), c.to_server, c.to_client);
      auto session = (co_await Dial(Addr(relay->endpoint()))).value();
      auto back = co_await testing::RoundTrip(session, data);
      EXPECT_TRUE(back && *back == data) << (back ? "differs" : back.error().text());
      if (c.to_server.drop_one_in != 0 || c.to_server.burst_after != 0) {
        EXPECT_GT(relay->to_server().dropped.load(), 0u);
        EXPECT_GT(relay->to_client().dropped.load(), 0u);
      }
      if (c.to_client.drop_one_in != 0) {
        // Error correction repaired scattered losses without waiting for a resend.
        EXPECT_GT(session->fec_stats().FECRecovered, 0u);
      }
      if (c.to_server.reorder_one_in != 0) {
        EXPECT_GT(relay->to_server().reordered.load(), 0u);
      }
      if (c.to_server.duplicate_one_in != 0) {
        EXPECT_GT(relay->to_server().duplicated.load(), 0u);
        EXPECT_GT(session->control().stats().repeat_segs, 0u);
      }
      session->Close();
      listener->Close();
      relay->Stop();
    });
  }
}

TEST(KcpSession, PeerThatStopsAnsweringEndsTheSessionWithTheDeadLinkError) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    common::Spawn(io.get_executor(), testing::EchoServer(listener));
    auto relay = LossyRelay::Start(io.get_executor(), listener->LocalEndpoint());
    auto session = (co_await Dial(Addr(relay->endpoint()))).value();
    const auto data = testing::GoPattern(256 << 10);
    auto back = co_await testing::RoundTrip(session, data);
    CO_ASSERT_TRUE(back && *back == data);

    relay->SetBlackhole(true);
    // Twenty transmissions, each timeout half an RTO longer than the one before.
    const auto rto = std::chrono::milliseconds(session->control().Rto());
    const auto bound = rto * (20 + 19 * 20 / 4) + 2s;
    const auto start = std::chrono::steady_clock::now();
    auto again = co_await testing::RoundTrip(session, data);
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "kcp: connection timed out: peer stopped acknowledging");
    EXPECT_EQ(session->Failure(), make_error_code(Errc::kDeadLink));
    EXPECT_TRUE(session->control().IsDeadLink());
    EXPECT_LT(took, bound) << "rto " << rto.count() << " ms";
    // Later operations fail the same way.
    auto w = co_await common::WriteAll(*session, asio::buffer(data.data(), 10));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "kcp: connection timed out: peer stopped acknowledging");
    session->Close();
    listener->Close();
    relay->Stop();
  });
}

// A peer that accepts but never reads: the windows fill, then writes wait; deadlines and
// cancellation end waiting operations without harming the session.
TEST(KcpSession, WritesWaitForTheWindowAndDeadlinesAndCancellationEndWaits) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    auto session = (co_await Dial(Addr(listener->LocalEndpoint()))).value();
    const auto chunk = testing::GoPattern(64 << 10);
    CO_ASSERT_TRUE(co_await common::WriteAll(*session, asio::buffer(chunk)));
    auto peer = (co_await listener->Accept()).value();

    std::size_t accepted = chunk.size();
    session->SetWriteDeadline(std::chrono::steady_clock::now() + 1500ms);
    for (;;) {
      auto [ec, n] = co_await session->async_write_some(asio::buffer(chunk), kTuple);
      accepted += n;
      if (ec) {
        EXPECT_EQ(ec, asio::error::timed_out);
        break;
      }
    }
    // The peer's receive window (512 segments) bounds what is queued there plus what is in
    // flight to it, give or take the last write's partial segment.
    const std::size_t mss = session->control().Mss();
    EXPECT_LE(accepted, 513 * mss);
    EXPECT_GE(accepted, 500 * mss);
    EXPECT_EQ(session->control().RemoteWindow(), 0u);

    // A read with a deadline, and one cancelled by the other side of `||`.
    std::uint8_t byte = 0;
    session->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    auto [rec, rn] = co_await session->async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(rec, asio::error::timed_out);
    session->SetReadDeadline({});
    auto raced = co_await (session->async_read_some(asio::buffer(&byte, 1), kTuple) || Sleep(20ms));
    EXPECT_EQ(raced.index(), 1u);

    // The session still works: the peer drains, and the writer gets room again.
    session->SetWriteDeadline({});
    std::vector<std::uint8_t> sink(accepted);
    auto [drained, wrote] = co_await (common::ReadFull(*peer, asio::buffer(sink)) &&
                                      common::WriteAll(*session, asio::buffer(chunk.data(), 1000)));
    EXPECT_TRUE(drained);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(std::memcmp(sink.data(), chunk.data(), chunk.size()), 0);
    session->Close();
    peer->Close();
    listener->Close();
  });
}

TEST(KcpSession, CloseEndsPendingAndLaterOperations) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    auto session = (co_await Dial(Addr(listener->LocalEndpoint()))).value();
    std::uint8_t byte = 0;
    auto closer = [](StreamPtr s) -> Task<void> {
      co_await Sleep(20ms);
      s->Close();
    };
    common::Spawn(io.get_executor(), closer(session));
    auto read = co_await common::ReadSome(*session, asio::buffer(&byte, 1));
    CO_ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "kcp: session closed");
    auto w = co_await common::WriteAll(*session, asio::buffer(&byte, 1));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "kcp: session closed");
    session->Close();  // idempotent
    listener->Close();
    auto a = co_await listener->Accept();
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "kcp: listener closed");
  });
}

// Once everything is acknowledged, neither side keeps a timer.
TEST(KcpSession, IdleSessionsSetNoTimer) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    auto session = (co_await Dial(Addr(listener->LocalEndpoint()))).value();
    const auto data = testing::GoPattern(100 << 10);
    CO_ASSERT_TRUE(co_await common::WriteAll(*session, asio::buffer(data)));
    auto peer = (co_await listener->Accept()).value();
    std::vector<std::uint8_t> got(data.size());
    CO_ASSERT_TRUE(co_await common::ReadFull(*peer, asio::buffer(got)));
    EXPECT_EQ(got, data);
    auto* kcp_peer = dynamic_cast<Session*>(peer.get());
    CO_ASSERT_TRUE(kcp_peer != nullptr);
    // The last acknowledgements leave within an interval; a timer that then finds nothing to
    // do is not set again.
    for (int i = 0; i < 100 && (session->TimerArmed() || kcp_peer->TimerArmed()); ++i) {
      co_await Sleep(20ms);
    }
    EXPECT_FALSE(session->TimerArmed());
    EXPECT_FALSE(kcp_peer->TimerArmed());
    const auto out = session->socket().stats().datagrams_out;
    co_await Sleep(200ms);
    EXPECT_EQ(session->socket().stats().datagrams_out, out);
    session->Close();
    peer->Close();
    listener->Close();
  });
}

// A datagram in the session's own conversation, as its peer would send it.
std::vector<std::uint8_t> DataShard(FecEncoder& enc, std::uint32_t conv, std::uint8_t cmd,
                                    std::uint32_t sn, std::string_view payload) {
  std::vector<std::uint8_t> d(kFecDataOverhead + kOverhead + payload.size());
  SegmentHeader h;
  h.conv = conv;
  h.cmd = cmd;
  h.wnd = 512;
  h.sn = sn;
  h.len = static_cast<std::uint32_t>(payload.size());
  EncodeSegmentHeader(h, d.data() + kFecDataOverhead);
  std::memcpy(d.data() + kFecDataOverhead + kOverhead, payload.data(), payload.size());
  enc.Encode(d);
  return d;
}

// A listener served on a port that another reader drives (the relay's port, shared with QUIC):
// KCP's datagrams reach it, what an earlier consumer takes never does, and closing the
// listener leaves the port working for the others.
TEST(KcpSession, ListenerServesOnASharedPort) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto port = net::udp::SharedPort::Bind(io.get_executor(), kLoopback).value();
    auto listener = Listener::ServeOn(port->socket());
    std::weak_ptr<Listener> weak = listener;
    int marks = 0;
    common::Signal marked;
    port->AddConsumer({[&](std::span<const std::uint8_t> d, const udp::endpoint&) {
                         if (d.size() != 1 || d[0] != 'M') return false;
                         ++marks;
                         marked.Close();
                         return true;
                       },
                       nullptr});
    port->AddConsumer({[weak](std::span<const std::uint8_t> d, const udp::endpoint& from) {
                         if (auto l = weak.lock()) l->Input(d, from);
                         return true;
                       },
                       [weak] {
                         if (auto l = weak.lock()) l->FinishInput();
                       }});
    port->Start();
    common::Spawn(io.get_executor(), testing::EchoServer(listener));

    auto session = (co_await Dial(Addr(port->LocalEndpoint()))).value();
    const auto data = testing::GoPattern(256 << 10);
    auto back = co_await testing::RoundTrip(session, data);
    EXPECT_TRUE(back && *back == data);

    udp::socket other(io, kLoopback);
    other.send_to(asio::buffer("M", 1), port->LocalEndpoint());
    co_await marked.AsyncWait(kTuple);
    EXPECT_EQ(marks, 1);
    EXPECT_EQ(listener->NumSessions(), 1u);

    listener->Close();
    EXPECT_TRUE(port->socket()->IsOpen());
    session->Close();
    port->Close();
  });
}

TEST(KcpSession, DialledSessionHearsOnlyTheDialledAddress) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    auto session = (co_await Dial(Addr(listener->LocalEndpoint()))).value();
    // A stranger sends the next data segment of the session's conversation.
    udp::socket stranger(io, kLoopback);
    FecEncoder enc;
    const auto d = DataShard(enc, session->Conv(), kCmdPush, 0, "forged");
    stranger.send_to(asio::buffer(d), session->socket().LocalEndpoint());
    // The real peer's answer comes through; the stranger's bytes never do.
    const std::string hello = "hello";
    CO_ASSERT_TRUE(co_await common::WriteAll(*session, asio::buffer(hello)));
    auto peer = (co_await listener->Accept()).value();
    std::string got(hello.size(), '\0');
    CO_ASSERT_TRUE(co_await common::ReadFull(*peer, asio::buffer(got)));
    CO_ASSERT_TRUE(co_await common::WriteAll(*peer, asio::buffer(got)));
    std::string answer(hello.size(), '\0');
    CO_ASSERT_TRUE(co_await common::ReadFull(*session, asio::buffer(answer)));
    EXPECT_EQ(answer, hello);
    EXPECT_EQ(session->control().PeekSize(), 0u);
    session->Close();
    peer->Close();
    listener->Close();
  });
}

// Raw datagrams from several addresses against a listener.
class ListenerRules : public ::testing::Test {
 protected:
  struct Peer {
    explicit Peer(asio::io_context& io) : socket(io, kLoopback) {}
    udp::socket socket;
    FecEncoder enc;
  };
};

TEST_F(ListenerRules, NewChangedAndUnknownPeers) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    const udp::endpoint to = listener->LocalEndpoint();
    ListenerRules::Peer a(io), marker(io);
    std::uint32_t next_marker = 1000;
    // The listener has taken everything sent before, once a session started by a datagram
    // sent after it from another address is accepted.
    auto settle = [&]() -> Task<SessionPtr> {
      marker.socket.send_to(asio::buffer(DataShard(marker.enc, next_marker++, kCmdPush, 0, "m")),
                            to);
      auto s = (co_await listener->Accept()).value();
      s->Close();
      co_return s;
    };

    // A parity shard from an unknown address starts nothing, nor does a data shard too short
    // to carry a segment.
    std::vector<std::uint8_t> parity(40, 0);
    parity[4] = 0xf2;
    a.socket.send_to(asio::buffer(parity), to);
    std::vector<std::uint8_t> short_shard = DataShard(a.enc, 7, kCmdPush, 0, "");
    short_shard.resize(kFecDataOverhead + kOverhead - 1);
    a.socket.send_to(asio::buffer(short_shard), to);
    co_await settle();
    EXPECT_EQ(listener->NumSessions(), 0u);

    // A data shard starts a session with its conversation, whatever its segment number.
    a.socket.send_to(asio::buffer(DataShard(a.enc, 7, kCmdPush, 5, "x")), to);
    auto first = (co_await listener->Accept()).value();
    EXPECT_EQ(first->Conv(), 7u);
    EXPECT_EQ(listener->NumSessions(), 1u);

    // Another conversation from that address is ignored unless it starts at segment 0...
    a.socket.send_to(asio::buffer(DataShard(a.enc, 8, kCmdPush, 3, "y")), to);
    co_await settle();
    EXPECT_FALSE(first->IsClosed());
    EXPECT_EQ(listener->NumSessions(), 1u);
    // ...which replaces the session.
    a.socket.send_to(asio::buffer(DataShard(a.enc, 8, kCmdPush, 0, "z")), to);
    auto second = (co_await listener->Accept()).value();
    EXPECT_EQ(second->Conv(), 8u);
    EXPECT_TRUE(first->IsClosed());
    EXPECT_EQ(listener->NumSessions(), 1u);
    std::uint8_t byte = 0;
    auto r = co_await common::ReadSome(*second, asio::buffer(&byte, 1));
    EXPECT_TRUE(r && byte == 'z');

    // A bare KCP datagram (no error correction header) starts a session too.
    ListenerRules::Peer bare(io);
    std::vector<std::uint8_t> seg(kOverhead + 1);
    SegmentHeader h;
    h.conv = 9;
    h.cmd = kCmdPush;
    h.len = 1;
    EncodeSegmentHeader(h, seg.data());
    seg[kOverhead] = 'b';
    bare.socket.send_to(asio::buffer(seg), to);
    auto third = (co_await listener->Accept()).value();
    EXPECT_EQ(third->Conv(), 9u);
    EXPECT_EQ(listener->NumSessions(), 2u);

    first->Close();
    second->Close();
    third->Close();
    EXPECT_EQ(listener->NumSessions(), 0u);
    listener->Close();
  });
}

// Newcomers beyond the backlog are not seen at all; accepting makes room again.
TEST_F(ListenerRules, BacklogHoldsAtMost128Sessions) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto listener = Listener::Listen(io.get_executor(), kLoopback).value();
    const udp::endpoint to = listener->LocalEndpoint();
    std::vector<std::unique_ptr<ListenerRules::Peer>> peers;
    for (std::uint32_t i = 0; i < 131; ++i) {
      peers.push_back(std::make_unique<ListenerRules::Peer>(io));
      if (i < 130) {
        peers[i]->socket.send_to(asio::buffer(DataShard(peers[i]->enc, 100 + i, kCmdPush, 0, "p")),
                                 to);
      }
    }
    for (int i = 0; i < 200 && listener->NumSessions() < Listener::kAcceptBacklog; ++i) {
      co_await Sleep(10ms);
    }
    EXPECT_EQ(listener->NumSessions(), Listener::kAcceptBacklog);
    std::vector<SessionPtr> accepted;
    accepted.push_back((co_await listener->Accept()).value());
    // Sent after the two that found the backlog full, so taken after them.
    peers[130]->socket.send_to(asio::buffer(DataShard(peers[130]->enc, 230, kCmdPush, 0, "p")), to);
    while (accepted.back()->Conv() != 230) {
      auto s = co_await listener->Accept();
      CO_ASSERT_TRUE(s);
      accepted.push_back(*s);
    }
    EXPECT_EQ(accepted.size(), 129u);
    EXPECT_EQ(listener->NumSessions(), 129u);
    for (std::size_t i = 0; i + 1 < accepted.size(); ++i) EXPECT_EQ(accepted[i]->Conv(), 100 + i);
    listener->Close();
    EXPECT_EQ(accepted[0]->Failure(), make_error_code(Errc::kListenerClosed));
  });
}

}  // namespace
}  // namespace trllib::net::kcp

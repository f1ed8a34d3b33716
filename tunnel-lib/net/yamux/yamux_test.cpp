#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/testing.h"
#include "tunnel-lib/net/yamux/session.h"
#include "tunnel-lib/net/yamux/testing.h"

namespace trllib::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::Task;
using common::testing::RunTask;
using testing::Pattern;
using testing::TcpPair;
using testing::WaitFor;

// A client and a server session over loopback TCP.
struct Sessions {
  SessionPtr client;
  SessionPtr server;
  void Close() {
    client->Close();
    server->Close();
  }
};

Task<Sessions> Connect(asio::io_context& io, Config ccfg = {}, Config scfg = {}) {
  auto [a, b] = co_await TcpPair(io);
  co_return Sessions{Session::Client(a, ccfg).value(), Session::Server(b, scfg).value()};
}

// Lets queued frames cross the wire: a ping's answer comes after everything sent before it.
Task<void> Sync(Session& a) { EXPECT_TRUE((co_await a.Ping()).has_value()); }

// A misbehaving or silent peer on the raw transport.
struct RawPeer {
  common::StreamPtr conn;

  Task<bool> Send(Header h, std::size_t payload = 0) {
    std::vector<std::uint8_t> buf(kHeaderSize + payload, 0xab);
    EncodeHeader(h, buf.data());
    co_return (co_await common::WriteAll(*conn, asio::buffer(buf))).has_value();
  }
  // The next frame's header, its payload skipped.
  Task<std::optional<Header>> Next() {
    HeaderBytes b;
    if (!co_await common::ReadFull(*conn, asio::buffer(b))) co_return std::nullopt;
    Header h = DecodeHeader(b.data());
    if (h.type == FrameType::kData && h.length > 0) {
      std::vector<std::uint8_t> skip(h.length);
      if (!co_await common::ReadFull(*conn, asio::buffer(skip))) co_return std::nullopt;
    }
    co_return h;
  }
};

TEST(Yamux, ManyConcurrentStreamsEchoTransfersFarLargerThanTheWindow) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto ss = co_await Connect(io);
    common::Spawn(io.get_executor(), testing::EchoServer(ss.server));
    constexpr int kStreams = 24;
    int done = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            auto s = co_await ss.client->OpenStream();
            CO_ASSERT_TRUE(s.has_value());
            // Sizes around frame and window boundaries, and several windows.
            const std::size_t sizes[] = {1, 16 * 1024, 16 * 1024 + 1, 3 * 1024 * 1024 + 7};
            const auto data = Pattern(sizes[i % 4], i);
            auto got = co_await testing::RoundTrip(*s, data);
            CO_ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == data) << "stream " << i;
            ++done;
          },
          asio::detached);
    }
    while (done < kStreams) co_await Sync(*ss.client);
    co_await Sync(*ss.client);
    // Streams closed both ways leave neither table.
    EXPECT_EQ(ss.client->NumStreams(), 0u);
    EXPECT_EQ(ss.server->NumStreams(), 0u);
    ss.Close();
  });
}

// A transport whose writes wait while it is held, as a slow connection under the session makes
// its writer wait; control frames queue up meanwhile.
class HeldTransport final : public common::Stream {
 public:
  explicit HeldTransport(common::StreamPtr inner) : inner_(std::move(inner)) {}
  void Hold() { held_ = true; }
  // Lets the write that waits go on, and every later one.
  void Release() {
    held_ = false;
    if (!waiting_) return;
    IoHandler h = std::move(waiting_->second);
    const common::ConstBuffers b = waiting_->first;
    waiting_.reset();
    inner_->AsyncWriteSome(b, std::move(h));
  }
  // Closes once a write waits.
  common::Signal& Waiting() { return waiting_signal_; }

  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    inner_->AsyncReadSome(b, std::move(h));
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    if (!held_) return inner_->AsyncWriteSome(b, std::move(h));
    waiting_.emplace(b, std::move(h));
    waiting_signal_.Close();
  }
  void Close() override {
    inner_->Close();
    Release();  // the write fails on the closed transport
  }
  void SetReadDeadline(common::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  const common::StreamPtr inner_;
  bool held_ = false;
  std::optional<std::pair<common::ConstBuffers, IoHandler>> waiting_;
  common::Signal waiting_signal_;
};

// More control frames wait than one write of the transport carries (the FINs of many streams)
// when a stream opens and writes at once: its data must still follow its SYN, or the peer drops
// the data as belonging to no stream and then waits on the stream for it forever.
TEST(Yamux, AStreamsDataNeverOvertakesItsOpening) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto held = std::make_shared<HeldTransport>(a);
    auto client = Session::Client(held).value();
    std::vector<std::string> log;
    Config scfg;
    scfg.log_output = [&](std::string_view l) { log.emplace_back(l); };
    auto server = Session::Server(b, scfg).value();
    constexpr std::size_t kClosing = 2 * common::ConstBuffers::kMaxBuffers;
    std::vector<StreamPtr> closing;
    for (std::size_t i = 0; i < kClosing; ++i) {
      closing.push_back((co_await client->OpenStream()).value());
    }
    auto busy = (co_await client->OpenStream()).value();
    co_await Sync(*client);

    // The writer is busy on the transport with a frame of `busy`...
    held->Hold();
    int writes_done = 0;
    auto done = [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec) << ec.message();
      ++writes_done;
    };
    busy->AsyncWriteSome(common::ConstBuffers(asio::buffer("x", 1)), done);
    EXPECT_TRUE(co_await WaitFor(held->Waiting(), 5s));
    // ...while the FINs, a new stream's SYN and that stream's first bytes queue up.
    for (auto& s : closing) s->Close();
    auto fresh = (co_await client->OpenStream()).value();
    fresh->AsyncWriteSome(common::ConstBuffers(asio::buffer("hello", 5)), done);
    held->Release();

    for (std::size_t i = 0; i < kClosing + 1; ++i) {
      CO_ASSERT_TRUE((co_await server->AcceptStream()).has_value());
    }
    auto fresh_peer = co_await server->AcceptStream();
    CO_ASSERT_TRUE(fresh_peer.has_value());
    co_await Sync(*client);  // everything written before the ping has arrived
    EXPECT_EQ(writes_done, 2);
    EXPECT_EQ((*fresh_peer)->Buffered(), 5u);
    for (const auto& l : log) ADD_FAILURE() << l;
    client->Close();
    server->Close();
  });
}

TEST(Yamux, HalfCloseLetsThePeerFinishAndLaterWritesFail) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto ss = co_await Connect(io);
    auto c = (co_await ss.client->OpenStream()).value();
    EXPECT_TRUE((co_await common::WriteAll(*c, asio::buffer("ping", 4))).has_value());
    c->Close();
    auto w = co_await common::WriteAll(*c, asio::buffer("x", 1));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "stream closed");

    auto s = (co_await ss.server->AcceptStream()).value();
    auto got = co_await testing::ReadAll(*s);  // the data, then end of stream
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
    // The server's side is still open: it answers, then closes.
    EXPECT_TRUE((co_await common::WriteAll(*s, asio::buffer("pong", 4))).has_value());
    s->Close();
    auto answer = co_await testing::ReadAll(*c);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "pong");
    co_await Sync(*ss.server);
    EXPECT_EQ(ss.client->NumStreams(), 0u);
    EXPECT_EQ(ss.server->NumStreams(), 0u);
    ss.Close();
  });
}

TEST(Yamux, ResetEndsBothDirectionsOnBothSides) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto ss = co_await Connect(io);
    auto c = (co_await ss.client->OpenStream()).value();
    EXPECT_TRUE((co_await common::WriteAll(*c, asio::buffer("x", 1))).has_value());
    auto s = (co_await ss.server->AcceptStream()).value();
    // A read already waiting on the client ends too.
    std::optional<common::Result<std::size_t>> r;
    char b[8];
    asio::co_spawn(
        io, [&]() -> Task<void> { r = co_await common::ReadSome(*c, asio::buffer(b)); },
        asio::detached);
    co_await Sync(*ss.client);
    EXPECT_FALSE(r.has_value());
    s->Reset();
    co_await Sync(*ss.server);
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), "connection reset");
    auto w = co_await common::WriteAll(*c, asio::buffer("y", 1));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "connection reset");
    auto sr = co_await common::ReadSome(*s, asio::buffer(b));
    EXPECT_FALSE(sr.has_value());
    EXPECT_EQ(ss.client->NumStreams(), 0u);
    EXPECT_EQ(ss.server->NumStreams(), 0u);
    ss.Close();
  });
}

TEST(Yamux, GoAwayStopsNewStreamsButNotOpenOnes) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto ss = co_await Connect(io);
    common::Spawn(io.get_executor(), testing::EchoServer(ss.server));
    auto before = (co_await ss.client->OpenStream()).value();
    co_await Sync(*ss.client);  // the server has seen it open
    ss.server->GoAway();
    co_await Sync(*ss.client);
    auto refused = co_await ss.client->OpenStream();
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "remote end is not accepting connections");
    auto got = co_await testing::RoundTrip(before, Pattern(100000, 1));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 100000u);

    // A stream whose SYN arrives after the receiver's go-away is refused with a reset.
    auto ok = co_await ss.server->OpenStream();
    CO_ASSERT_TRUE(ok.has_value());
    ss.client->GoAway();
    char b[4];
    auto r = co_await common::ReadSome(**ok, asio::buffer(b));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "connection reset");
    ss.Close();
  });
}

TEST(Yamux, AcceptBacklogRefusesExtraStreamsAndBoundsUnacknowledgedOpens) {
  RunTask([](asio::io_context& io) -> Task<void> {
    Config small;
    small.accept_backlog = 2;
    // Nobody accepts on the server: its third stream is refused.
    auto ss = co_await Connect(io, {}, small);
    std::vector<StreamPtr> opened;
    for (int i = 0; i < 3; ++i) opened.push_back((co_await ss.client->OpenStream()).value());
    char b;
    auto r = co_await common::ReadSome(*opened.back(), asio::buffer(&b, 1));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "connection reset");
    ss.Close();

    // Two unacknowledged opens on the client: a third waits until the server accepts one.
    ss = co_await Connect(io, small, {});
    for (int i = 0; i < 2; ++i) EXPECT_TRUE((co_await ss.client->OpenStream()).has_value());
    bool third = false;
    asio::co_spawn(
        io, [&]() -> Task<void> { third = (co_await ss.client->OpenStream()).has_value(); },
        asio::detached);
    co_await Sync(*ss.client);
    EXPECT_FALSE(third);
    EXPECT_TRUE((co_await ss.server->AcceptStream()).has_value());
    co_await Sync(*ss.client);
    EXPECT_TRUE(third);
    ss.Close();
  });
}

TEST(Yamux, PeerOverrunningTheWindowIsAProtocolError) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    std::vector<std::string> log;
    Config cfg;
    cfg.log_output = [&](std::string_view l) { log.emplace_back(l); };
    auto server = Session::Server(b, cfg).value();
    RawPeer peer{a};
    // Unknown streams' window updates are ignored, pings answered.
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kWindowUpdate, 0, 99, 1000}));
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kPing, kFlagSYN, 0, 7}));
    auto pong = co_await peer.Next();
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, FrameType::kPing);
    EXPECT_EQ(pong->flags, kFlagACK);
    EXPECT_EQ(pong->length, 7u);
    // Exactly the window is fine; one byte more is not.
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kData, kFlagSYN, 1, kInitialStreamWindow - 10},
                                   kInitialStreamWindow - 10));
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kData, 0, 1, 11}, 11));
    auto goaway = co_await peer.Next();
    CO_ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->type, FrameType::kGoAway);
    EXPECT_EQ(goaway->length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
    EXPECT_FALSE((co_await peer.Next()).has_value());  // then the transport closes
    EXPECT_TRUE(server->IsClosed());
    EXPECT_EQ(server->Err()->text(), "recv window exceeded");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](auto& l) { return l.find("receive window exceeded") != l.npos; }),
              log.end());
  });
}

TEST(Yamux, MalformedFramesEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    Header h;
    const char* err;
  };
  const Case cases[] = {
      {"bad version", {1, FrameType::kPing, kFlagSYN, 0, 0}, "invalid protocol version"},
      {"bad type", {0, static_cast<FrameType>(9), 0, 0, 0}, "invalid msg type"},
      {"server's id space", {0, FrameType::kWindowUpdate, kFlagSYN, 2, 0}, "invalid stream id"},
  };
  for (const auto& c : cases) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto [a, b] = co_await TcpPair(io);
      auto server = Session::Server(b).value();
      RawPeer peer{a};
      EXPECT_TRUE(co_await peer.Send(c.h));
      auto h = co_await peer.Next();
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->type, FrameType::kGoAway) << c.name;
      EXPECT_EQ(h->length, 1u) << c.name;
      EXPECT_EQ(server->Err()->text(), c.err) << c.name;
    });
  }
}

TEST(Yamux, SenderKeepsExactlyToThePeersWindow) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto client = Session::Client(a).value();
    RawPeer peer{b};
    auto s = (co_await client->OpenStream()).value();
    // The writer outlives this task (its write fails when the session closes).
    auto wrote = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [s, wrote, data = Pattern(1024 * 1024, 3)]() -> Task<void> {
          *wrote = (co_await common::WriteAll(*s, asio::buffer(data))).has_value();
        },
        asio::detached);
    auto syn = co_await peer.Next();
    CO_ASSERT_TRUE(syn.has_value());
    EXPECT_EQ(syn->flags, kFlagSYN);
    // Grant 100 bytes more with the ACK.
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kWindowUpdate, kFlagACK, 1, 100}));
    std::size_t payload = 0;
    while (payload < kInitialStreamWindow + 100) {
      auto h = co_await peer.Next();
      CO_ASSERT_TRUE(h.has_value());
      CO_ASSERT_TRUE(h->type == FrameType::kData);
      EXPECT_LE(h->length, kMaxDataFrame);
      payload += h->length;
    }
    EXPECT_EQ(payload, kInitialStreamWindow + 100);
    // Nothing more until the window opens: the ping's answer comes next.
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kPing, kFlagSYN, 0, 1}));
    auto h = co_await peer.Next();
    CO_ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, FrameType::kPing);
    EXPECT_FALSE(*wrote);
    EXPECT_TRUE(co_await peer.Send({0, FrameType::kWindowUpdate, 0, 1, 1000}));
    h = co_await peer.Next();
    CO_ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, FrameType::kData);
    EXPECT_EQ(h->length, 1000u);
    client->Close();
  });
}

// A raw sender on a stream it opened to a server session whose reader takes everything.
struct RawSender {
  RawPeer peer;
  std::uint64_t credit = kInitialStreamWindow;  // what the receiver still lets us send
  bool opened = false;

  // Sends `n` payload bytes, as far as the credit allows.
  Task<bool> Send(std::size_t n) {
    while (n > 0 && credit > 0) {
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>({n, credit, 64 * 1024}));
      if (!co_await peer.Send(
              {0, FrameType::kData, static_cast<std::uint16_t>(opened ? 0 : kFlagSYN), 1, len},
              len)) {
        co_return false;
      }
      opened = true;
      credit -= len;
      n -= len;
    }
    co_return true;
  }
};

// The credit stream 1's receiver has returned since the last call: a ping's answer comes after
// everything the receiver queued before it.
Task<std::uint64_t> GrantedSoFar(RawSender& sender) {
  EXPECT_TRUE(co_await sender.peer.Send({0, FrameType::kPing, kFlagSYN, 0, 5}));
  std::uint64_t granted = 0;
  for (;;) {
    auto h = co_await sender.peer.Next();
    if (!h) {
      ADD_FAILURE() << "the session ended before the ping's answer";
      break;
    }
    if (h->type == FrameType::kPing) break;
    if (h->type == FrameType::kWindowUpdate && h->stream_id == 1) granted += h->length;
  }
  co_return granted;
}

TEST(Yamux, ReceiverUpdatesTheWindowBeforeHalfOfItIsRead) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto server = Session::Server(b).value();
    RawSender sender{RawPeer{a}};
    // Well under half the window, read in full.
    constexpr std::size_t kSent = 100 * 1024;
    CO_ASSERT_TRUE(co_await sender.Send(kSent));
    auto s = (co_await server->AcceptStream()).value();
    std::vector<std::uint8_t> buf(kSent);
    CO_ASSERT_TRUE((co_await common::ReadFull(*s, asio::buffer(buf))).has_value());
    const std::uint64_t granted = co_await GrantedSoFar(sender);
    // An update went out, so the sender has at least three quarters of a window again (without
    // one it would be down to 156 KiB and wait for the reader's next bytes).
    EXPECT_GT(granted, 0u);
    EXPECT_GE(kInitialStreamWindow - kSent + granted, kInitialStreamWindow / 4 * 3);
    server->Close();
  });
}

// A reader that takes a sixteenth of the window at a time, more than a millisecond apart, as
// on a long path: each such read returns its credit at once (an update only every eighth would
// hold half of it back until the next read).
TEST(Yamux, SlowReaderReturnsCreditBeforeAnEighthIsRead) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto server = Session::Server(b).value();
    RawSender sender{RawPeer{a}};
    CO_ASSERT_TRUE(co_await sender.Send(kInitialStreamWindow));
    auto s = (co_await server->AcceptStream()).value();
    constexpr std::size_t kPiece = kInitialStreamWindow / 16;
    std::vector<std::uint8_t> buf(kPiece);
    for (int read = 0; read < 3; ++read) {
      asio::steady_timer pause(io, 2ms);
      co_await pause.async_wait(asio::use_awaitable);
      CO_ASSERT_TRUE((co_await common::ReadFull(*s, asio::buffer(buf))).has_value());
      EXPECT_GE(co_await GrantedSoFar(sender), kPiece) << "read " << read;
    }
    server->Close();
  });
}

TEST(Yamux, WindowGrowsToTheLimitAndNeverPastIt) {
  // The default limit and one that no doubling of the initial window reaches exactly.
  for (const std::uint32_t limit : {Config{}.max_stream_window_size, 1024u * 1024 + 12345}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto [a, b] = co_await TcpPair(io);
      Config cfg;
      cfg.max_stream_window_size = limit;
      auto server = Session::Server(b, cfg).value();
      RawSender sender{RawPeer{a}};
      CO_ASSERT_TRUE(co_await sender.Send(kInitialStreamWindow));
      auto s = (co_await server->AcceptStream()).value();
      constexpr std::size_t kTotal = 48 * 1024 * 1024;
      std::size_t got = 0;
      common::Signal read_done;
      auto read_all = [&]() -> Task<void> {
        std::vector<std::uint8_t> buf(256 * 1024);
        while (got < kTotal) {
          auto n = co_await common::ReadSome(*s, asio::buffer(buf));
          if (!n) break;
          got += *n;
        }
        read_done.Close();
      };
      common::Spawn(io.get_executor(), read_all());
      // Send whatever the credit allows; wait for updates only when it runs out.
      std::size_t sent = kInitialStreamWindow;
      int waits = 0;
      int waits_to_limit = -1;
      while (sent < kTotal) {
        if (sender.credit == 0) {
          ++waits;
          auto h = co_await sender.peer.Next();
          CO_ASSERT_TRUE(h.has_value());
          CO_ASSERT_TRUE(h->type == FrameType::kWindowUpdate);
          if (h->flags == kFlagACK && h->length == 0) continue;  // the stream's acceptance
          EXPECT_GT(h->length, 0u);
          sender.credit += h->length;
          EXPECT_LE(sender.credit, limit) << "limit " << limit;
          if (waits_to_limit < 0 && s->ReceiveWindowTarget() == limit) waits_to_limit = waits;
          continue;
        }
        const std::size_t n = std::min<std::uint64_t>(sender.credit, kTotal - sent);
        CO_ASSERT_TRUE(co_await sender.Send(n));
        sent += n;
      }
      // The reader (which uses this frame) is done before the frame goes.
      EXPECT_TRUE(co_await WaitFor(read_done, 10s));
      EXPECT_EQ(got, kTotal);
      EXPECT_EQ(s->ReceiveWindowTarget(), limit);
      // The limit comes within a few exchanges of the whole credit.
      EXPECT_GE(waits_to_limit, 1);
      EXPECT_LE(waits_to_limit, 4) << "limit " << limit;
      server->Close();
    });
  }
}

TEST(Yamux, UnansweredKeepAliveEndsTheSessionAndItsStreams) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    std::vector<std::string> log;
    Config cfg;
    cfg.keepalive_interval = 30ms;
    cfg.connection_write_timeout = 100ms;
    cfg.log_output = [&](std::string_view l) { log.emplace_back(l); };
    auto client = Session::Client(a, cfg).value();
    auto s = (co_await client->OpenStream()).value();
    // The peer reads everything and answers nothing.
    asio::co_spawn(
        io,
        [b = b]() -> Task<void> {
          std::vector<char> sink(4096);
          while (co_await common::ReadSome(*b, asio::buffer(sink))) {
          }
        },
        asio::detached);
    char buf[4];
    auto r = co_await common::ReadSome(*s, asio::buffer(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "session shutdown");
    EXPECT_TRUE(client->IsClosed());
    EXPECT_EQ(client->Err()->text(), "keepalive timeout");
    EXPECT_TRUE(common::IsTimeout(*client->Err()));
    EXPECT_NE(std::find(log.begin(), log.end(), "[ERR] yamux: keepalive failed: keepalive timeout"),
              log.end());
    auto open = co_await client->OpenStream();
    CO_ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().text(), "session shutdown");
    b->Close();
  });
}

TEST(Yamux, UnacknowledgedOpenEndsTheSession) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    Config cfg;
    cfg.stream_open_timeout = 30ms;
    cfg.enable_keepalive = false;
    auto client = Session::Client(a, cfg).value();
    auto s = co_await client->OpenStream();
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(co_await WaitFor(client->CloseSignal(), 5s));
    EXPECT_EQ(client->Err()->text(), "stream open timeout");
    b->Close();
  });
}

TEST(Yamux, DroppedTransportOrClosedSessionEndsEveryStreamWithAnError) {
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "transport dropped" : "session closed");
    RunTask([drop](asio::io_context& io) -> Task<void> {
      auto [a, b] = co_await TcpPair(io);
      auto client = Session::Client(a).value();
      auto server = Session::Server(b).value();
      // Writes blocked on the window and reads waiting for data both end.
      const auto big = Pattern(1024 * 1024, 1);
      int ended = 0;
      common::Signal all_ended;
      auto end_one = [&] {
        if (++ended == 6) all_ended.Close();
      };
      for (int i = 0; i < 3; ++i) {
        auto s = (co_await client->OpenStream()).value();
        asio::co_spawn(
            io,
            [&, s]() -> Task<void> {
              auto w = co_await common::WriteAll(*s, asio::buffer(big));
              EXPECT_FALSE(w.has_value());
              end_one();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, s]() -> Task<void> {
              char c;
              auto r = co_await common::ReadSome(*s, asio::buffer(&c, 1));
              EXPECT_FALSE(r.has_value());
              if (!r) {
                EXPECT_EQ(r.error().text(), "session shutdown");
              }
              end_one();
            },
            asio::detached);
      }
      co_await Sync(*client);
      if (drop) {
        b->Close();  // under the server session
      } else {
        client->Close();
      }
      EXPECT_TRUE(co_await WaitFor(client->CloseSignal(), 5s));
      EXPECT_TRUE(co_await WaitFor(server->CloseSignal(), 5s));
      EXPECT_TRUE(co_await WaitFor(all_ended, 5s));
      EXPECT_EQ(client->NumStreams(), 0u);
    });
  }
}

TEST(Yamux, SlowReaderStallsNeitherOtherStreamsNorGrowsItsBuffer) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto ss = co_await Connect(io);
    auto slow = (co_await ss.client->OpenStream()).value();
    const auto big = Pattern(8 * 1024 * 1024, 5);
    bool slow_done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          EXPECT_TRUE((co_await common::WriteAll(*slow, asio::buffer(big))).has_value());
          slow->Close();
          slow_done = true;
        },
        asio::detached);
    auto slow_peer = (co_await ss.server->AcceptStream()).value();
    common::Spawn(io.get_executor(), testing::EchoServer(ss.server));

    auto fast = (co_await ss.client->OpenStream()).value();
    const auto data = Pattern(4 * 1024 * 1024, 6);
    auto got = co_await testing::RoundTrip(fast, data);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == data);

    EXPECT_FALSE(slow_done);
    EXPECT_EQ(slow_peer->Buffered(), kInitialStreamWindow);
    EXPECT_EQ(slow_peer->ReceiveWindowTarget(), kInitialStreamWindow);
    // A reader that then keeps up gets everything.
    auto all = co_await testing::ReadAll(*slow_peer);
    CO_ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(*all == big);
    EXPECT_TRUE(slow_done);
    EXPECT_GT(slow_peer->ReceiveWindowTarget(), kInitialStreamWindow);
    EXPECT_LE(slow_peer->ReceiveWindowTarget(), Config{}.max_stream_window_size);
    ss.Close();
  });
}

TEST(Yamux, DeadlinesTimeOutAndLeaveTheStreamUsable) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto ss = co_await Connect(io);
    common::Spawn(io.get_executor(), testing::EchoServer(ss.server));
    auto s = (co_await ss.client->OpenStream()).value();
    char buf[4];
    s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto r = co_await common::ReadSome(*s, asio::buffer(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(common::IsTimeout(r.error()));
    s->SetReadDeadline({});
    EXPECT_TRUE((co_await common::WriteAll(*s, asio::buffer("abc", 3))).has_value());
    EXPECT_TRUE((co_await common::ReadFull(*s, asio::buffer(buf, 3))).has_value());
    EXPECT_EQ(std::string(buf, 3), "abc");

    // A write waiting for the window (nobody reads the echo) times out as well.
    auto silent = (co_await ss.client->OpenStream()).value();
    silent->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
    const auto big = Pattern(4 * 1024 * 1024, 1);
    auto w = co_await common::WriteAll(*silent, asio::buffer(big));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(common::IsTimeout(w.error()));

    // Cancelling a read (the losing side of ||) leaves the stream usable too.
    asio::steady_timer t(io, 5ms);
    auto which =
        co_await (s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                  t.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(which.index(), 1u);
    EXPECT_TRUE((co_await common::WriteAll(*s, asio::buffer("de", 2))).has_value());
    EXPECT_TRUE((co_await common::ReadFull(*s, asio::buffer(buf, 2))).has_value());
    ss.Close();
  });
}

TEST(Yamux, CloseTimeoutResetsAStreamThePeerNeverCloses) {
  RunTask([](asio::io_context& io) -> Task<void> {
    Config cfg;
    cfg.stream_close_timeout = 30ms;
    auto ss = co_await Connect(io, cfg);
    auto c = (co_await ss.client->OpenStream()).value();
    c->Close();
    auto s = (co_await ss.server->AcceptStream()).value();
    char b;
    auto eof = co_await common::ReadSome(*s, asio::buffer(&b, 1));
    CO_ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(common::IsEOF(eof.error()));
    // The server never closes its side: the client gives up, and both forget the stream.
    auto r = co_await common::ReadSome(*c, asio::buffer(&b, 1));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "connection reset");
    co_await Sync(*ss.client);
    EXPECT_EQ(ss.client->NumStreams(), 0u);
    EXPECT_EQ(ss.server->NumStreams(), 0u);
    ss.Close();
  });
}

TEST(Yamux, BadConfigurationIsRefused) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  Config cfg;
  cfg.max_stream_window_size = 1000;
  // The session never starts, so an unconnected socket is enough.
  auto r = Session::Client(
      std::make_shared<common::TcpStream>(common::TcpStream::Private{}, std::move(sock)), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "invalid yamux configuration: MaxStreamWindowSize must be larger than 262144");
  cfg = {};
  cfg.accept_backlog = 0;
  EXPECT_FALSE(VerifyConfig(cfg).has_value());
  EXPECT_TRUE(VerifyConfig(Config{}).has_value());
}

}  // namespace
}  // namespace trllib::yamux

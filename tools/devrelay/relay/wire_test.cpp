// The relay side's wire protocols against clients put together from the wire library's parts
// over yamux on loopback: the v2 selection from offers this repository's client never makes,
// the relay's own check of its answer, and a session's protocol told by each stream's first
// byte.
#include "tools/devrelay/relay/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tools/devrelay/relay/relay.h"
#include "tools/devrelay/relay/session.h"
#include "tunnel-lib/io/testing.h"
#include "tunnel-lib/net/yamux/session.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"

namespace devrelay::relay {
namespace {

namespace asio = boost::asio;
namespace msg = trl::msg;
namespace wire = trl::wire;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;

constexpr char kToken[] = "relay-token";

// A relay that accepts every login, on one end of a loopback yamux connection; the other end
// is the client's. Keeps what the relay reported.
struct Setup {
  std::shared_ptr<Relay> relay;
  trllib::yamux::SessionPtr client;
  // Kept whole and in the order of the reports, so Wait can also answer for an event that came
  // before anyone asked.
  std::vector<std::pair<Event, std::string>> events;
  std::weak_ptr<RelaySession> session;  // the one that logged in
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;

  // Returns the Setup on the heap because on_event keeps its raw address, which stays the same
  // when the unique_ptr is moved to the caller.
  static Task<std::unique_ptr<Setup>> Start(asio::io_context& io) {
    auto s = std::make_unique<Setup>();
    Options o;
    o.login_token = kToken;
    o.check_login = [](const msg::Login&) { return std::string(); };
    o.run_id = [](const msg::Login&) { return std::string("run-1"); };
    o.on_event = [p = s.get()](Event e, RelaySession& session, std::string_view body) {
      if (e == Event::kLoginAccepted) p->session = session.weak_from_this();
      p->events.emplace_back(e, std::string(body));
      // An event wakes all pending waits, whichever event they want; a woken Wait scans the list
      // again and sleeps anew if its own has not come. Timers of finished waits no longer lock and
      // are skipped.
      for (auto& w : p->waiters) {
        if (auto t = w.lock()) t->cancel();
      }
    };
    s->relay = Relay::New(std::move(o));
    // One TCP pair gives both ends: the yamux client runs on `a`, and the relay serves `b` in a
    // coroutine of its own, so the test can go on as the client.
    auto [a, b] = co_await trllib::io::testing::TcpPair(io);
    s->client = trllib::yamux::Session::Client(a).value();
    common::Spawn(io.get_executor(), s->relay->Serve(YamuxLink(b).value()));
    co_return s;
  }
  ~Setup() {
    client->Close();
    relay->KillSessions();
  }
  Task<StreamPtr> Open() { co_return StreamPtr((co_await client->OpenStream()).value()); }
  // The body of the first event `e`, once there is one (empty after 5 s without).
  Task<std::string> Wait(Event e) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [got, body] : events) {
        if (got == e) co_return body;
      }
      auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
      waiters.push_back(t);
      co_await t->async_wait(common::kTuple);
    }
    // A body no test expects. Since some events are expected with an empty body, a timeout must
    // look different from those, or such a check would pass without the event.
    co_return "<none>";
  }
};

// The "json" entry and the 32 bytes of value 1 are fixed, so offers differ only in the two lists a
// case passes. The order of `algorithms` counts, as the first case below shows.
wire::ClientHello Offer(std::vector<std::string> algorithms, std::vector<std::string> udp) {
  wire::ClientHello h;
  h.Capabilities.emplace();
  h.Capabilities->Message = wire::MessageCapabilities{{"json"}, std::move(udp)};
  h.Capabilities->Crypto = wire::CryptoCapabilities{std::move(algorithms), msg::Bytes(32, 1)};
  return h;
}

TEST(RelayWire, V2SelectsFromTheOfferAndRefusesWhatTheClientWouldRefuse) {
  struct Case {
    const char* name;
    wire::ClientHello offer;
    V2Hello script;
    std::string wantAlgorithm, wantUDPCodec;
    std::string wantError;  // the client's check, and the relay's reason
    bool sshTunnel = false;
  };
  const std::string aes(wire::kAlgorithmAES256GCM), xchacha(wire::kAlgorithmXChaCha20Poly1305);
  // An empty script leaves the choice to the relay: in the first case it passes over aes-128-gcm
  // and takes xchacha20-poly1305, although aes-256-gcm is offered as well. A script that names
  // something outside the offer produces an answer that the client's check refuses. Cases that
  // succeed leave wantError empty.
  const Case cases[] = {
      {"the first offered that the relay supports",
       Offer({"aes-128-gcm", xchacha, aes}, {"binary-v1"}),
       {},
       xchacha,
       "binary-v1",
       ""},
      {"aes-256-gcm offered second", Offer({xchacha, aes}, {}), {.algorithm = aes}, aes, "", ""},
      {"protected for ssh-tunnel too", Offer({aes}, {}), {}, aes, "", "", true},
      {"an algorithm not offered",
       Offer({aes}, {}),
       {.algorithm = xchacha},
       "",
       "",
       "selected crypto algorithm was not advertised by client: xchacha20-poly1305"},
      {"a UDP packet codec not offered",
       Offer({aes}, {}),
       {.udp_packet_codec = "binary-v1"},
       "",
       "",
       "selected UDP packet codec was not advertised by client: binary-v1"},
      {"no algorithm in common",
       Offer({"aes-128-gcm"}, {"binary-v1"}),
       {},
       "",
       "",
       "missing v2 crypto negotiation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto setup = co_await Setup::Start(io);
      setup->relay->faults.v2_hello.Set(c.script, 1);
      StreamPtr control = co_await setup->Open();
      CO_ASSERT_TRUE(co_await wire::WritePreface(*control));
      // The payload is kept as sent: the relay must report the same bytes, and they go into the
      // crypto context together with the answer's payload.
      auto sent = co_await wire::WriteClientHello(*control, c.offer);
      CO_ASSERT_TRUE(sent.has_value());
      msg::Login login;
      if (c.sshTunnel) login.ClientSpec.Type = "ssh-tunnel";
      wire::V2ReadWriter plain(control);
      CO_ASSERT_TRUE(co_await plain.WriteMsg(login));

      auto answer = co_await wire::ReadServerHello(*control);
      CO_ASSERT_TRUE(answer.has_value());
      auto checked = wire::ValidateServerHello(c.offer, answer->hello);
      std::string error = checked ? "" : checked.error().text();
      // An answer can pass the library's check and still name no algorithm, so the test turns that
      // into the text the relay gives as its reason.
      if (checked && !checked->algorithm) error = "missing v2 crypto negotiation";
      EXPECT_EQ(error, c.wantError);
      if (!error.empty()) {
        // The relay's reason must be the text the client's check gave for the same answer. No
        // LoginResp is read, as the exchange ends here.
        EXPECT_EQ(co_await setup->Wait(Event::kLoginRefused), c.wantError);
        co_return;
      }
      EXPECT_EQ(wire::AlgorithmName(*checked->algorithm), c.wantAlgorithm);
      EXPECT_EQ(checked->udpPacketCodec, c.wantUDPCodec);
      EXPECT_EQ(co_await setup->Wait(Event::kClientHello), *sent);
      EXPECT_EQ(co_await setup->Wait(Event::kServerHello), answer->payload);
      msg::LoginResp resp;
      CO_ASSERT_TRUE(co_await plain.ReadMsgInto(resp));
      EXPECT_EQ(resp.RunID, "run-1");

      // The relay's keys are the client's, in the other role.
      const auto ctx = wire::NewCryptoContext(*checked->algorithm, *sent, answer->payload);
      // Built on the stream that carried the plain frames, once the LoginResp has been read from
      // it. The NewProxy below proves the keys for one direction and its answer those for the
      // other.
      auto secured = wire::NewControlStream(control, ctx, kToken, wire::Role::kClient);
      CO_ASSERT_TRUE(secured.has_value());
      wire::V2ReadWriter rw(*secured);
      msg::NewProxy np;
      np.ProxyName = "web";
      np.ProxyType = "http";
      np.CustomDomains = {"a.test"};
      CO_ASSERT_TRUE(co_await rw.WriteMsg(np));
      msg::NewProxyResp npr;
      CO_ASSERT_TRUE(co_await rw.ReadMsgInto(npr));
      EXPECT_EQ(npr.ProxyName, "web");
      EXPECT_EQ(npr.Error, "");
    });
  }
}

TEST(RelayWire, AWorkConnectionSpeaksTheProtocolOfItsSession) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto setup = co_await Setup::Start(io);
    StreamPtr control = co_await setup->Open();
    CO_ASSERT_TRUE(co_await wire::WritePreface(*control));
    const wire::ClientHello offer = Offer({"aes-256-gcm"}, {});
    CO_ASSERT_TRUE(co_await wire::WriteClientHello(*control, offer));
    wire::V2ReadWriter plain(control);
    CO_ASSERT_TRUE(co_await plain.WriteMsg(msg::Login{}));
    CO_ASSERT_TRUE(co_await wire::ReadServerHello(*control));
    msg::LoginResp resp;
    CO_ASSERT_TRUE(co_await plain.ReadMsgInto(resp));
    // Waiting for this event also makes sure that setup->session is set, since on_event stores it
    // before it records the event.
    EXPECT_EQ(co_await setup->Wait(Event::kLoginAccepted), "");

    msg::NewWorkConn nwc;
    nwc.RunID = "run-1";
    // A v1 work connection in this v2 session is refused and closed.
    StreamPtr v1 = co_await setup->Open();
    CO_ASSERT_TRUE(co_await msg::WriteMsg(*v1, nwc));
    EXPECT_EQ(co_await setup->Wait(Event::kWorkConnRefused), "");
    char byte;
    EXPECT_FALSE(co_await common::ReadSome(*v1, asio::buffer(&byte, 1)));

    // A v2 one is taken, and the StartWorkConn goes back in a v2 frame.
    auto session = setup->session.lock();
    CO_ASSERT_TRUE(session != nullptr);
    StreamPtr taken;
    common::Signal got;
    // GetWorkConn has to be pending while this coroutine opens the stream, so it runs beside it.
    // The lambda captures nothing and takes parameters, because those live in the coroutine frame
    // while the lambda object is gone after this statement. `got` is awaited before `taken` is
    // read.
    common::Spawn(io.get_executor(),
                  [](auto session, StreamPtr& taken, common::Signal& got) -> Task<void> {
                    auto s = co_await session->GetWorkConn(std::chrono::seconds(5));
                    if (s) taken = *s;
                    // Closed on failure too, so the test wakes and fails on an empty `taken`
                    // rather than waiting forever.
                    got.Close();
                  }(session, taken, got));
    StreamPtr v2 = co_await setup->Open();
    CO_ASSERT_TRUE(co_await wire::WritePreface(*v2));
    wire::V2ReadWriter work(v2);
    CO_ASSERT_TRUE(co_await work.WriteMsg(nwc));
    co_await got.AsyncWait(common::kTuple);
    CO_ASSERT_TRUE(taken != nullptr);
    EXPECT_EQ(co_await setup->Wait(Event::kWorkConn), trllib::msg::json::Marshal(nwc));
    msg::StartWorkConn start;
    start.ProxyName = "web";
    // Read back through a V2ReadWriter at the client's end, so the message only arrives if the
    // session framed it as v2 for this stream.
    CO_ASSERT_TRUE(co_await session->WriteMsg(*taken, start));
    msg::StartWorkConn read;
    CO_ASSERT_TRUE(co_await work.ReadMsgInto(read));
    EXPECT_EQ(read.ProxyName, "web");
  });
}

}  // namespace
}  // namespace devrelay::relay

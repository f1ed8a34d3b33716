// The dialer, the dispatcher and a running control session against the scripted relay on
// loopback.
#include "tunnel/client/control.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/io/testing.h"
#include "tunnel-lib/net/testing/test_pki.h"
#include "tunnel/client/service.h"
#include "tunnel/client/testing/harness.h"
#include "tunnel/pkg/config/source/source.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/proto/wire/hello.h"

namespace trl::client {
namespace {

using namespace std::chrono_literals;
using testing::HTTPProxy;
using testing::kToken;
using testing::ScriptedRelay;
namespace relay = devrelay::relay;
// Hex keeps a failed byte comparison readable; the size is passed along, so zero bytes inside the
// data do not cut it short.
std::string Hex(std::string_view s) { return trllib::io::testing::Hex(s.data(), s.size()); }

// A scripted relay plus a dialer aimed at it. `common` and `dialer.common` point at the same
// immutable configuration and are replaced together by Configure. The dialer's `auth` is built
// once, in the constructor, so a change to the Auth section made through a later Configure does
// not reach it.
struct DialFixture {
  std::shared_ptr<ScriptedRelay> relay;
  ClientCommonConfigPtr common;
  controlSessionDialer dialer;

  explicit DialFixture(boost::asio::io_context& io) {
    relay = ScriptedRelay::Start(io.get_executor(), kToken);
    // Must come before the next statement: `common` is null until Configure fills it.
    Configure([](config::ClientCommonConfig&) {});
    auto a = auth::BuildClientAuth(&common->Auth).value();
    // Replaces the whole dialer, including the `common` that Configure put into the
    // default-constructed one. No client spec is given, so the login is that of an ordinary
    // client.
    dialer = controlSessionDialer{common::Context::Background(), common,
                                  std::make_shared<const auth::ClientAuth>(a), std::nullopt,
                                  NewConnector};
  }
  // The scripted relay's configuration, changed before the defaults are filled in.
  void Configure(const std::function<void(config::ClientCommonConfig&)>& change) {
    // Starts from a fresh configuration on each call, so changes from an earlier Configure do not
    // add up.
    auto c = testing::RelayCommon(relay->port());
    change(c);
    (void)c.Complete();
    // A new object each time instead of a change in place: a session dialed earlier keeps the
    // configuration it was dialed with.
    common = std::make_shared<const config::ClientCommonConfig>(c);
    // The dialer holds its own pointer; without this it would go on dialing with the previous
    // configuration.
    dialer.common = common;
  }
};

// Meant for DialFixture::Configure, which applies it before the defaults are filled in.
void UseV2(config::ClientCommonConfig& c) { c.Transport.WireProtocol = "v2"; }

// Follows one v1 login from both ends: what the session reports, what the relay recorded, and then
// traffic in each direction over the control connection.
TEST(DialTest, LoginCarriesTheClientsFactsAndTheStreamIsEncryptedAfterIt) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->faults().pong_after_login.Set(true);
    // The ID passed in is the previous run's and only travels in the Login. The session must take
    // the one the relay assigns, so the two differ here.
    auto session = co_await f.dialer.Dial("run-before");
    CO_ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->RunID, "run-1");

    // The empty codec and the missing client hello together show that the login took the v1 path.
    EXPECT_EQ((*session)->UDPPacketCodec, "");
    EXPECT_TRUE(f.relay->clientHellos.empty());

    CO_ASSERT_TRUE(f.relay->logins.size() == 1);
    const msg::Login& login = f.relay->logins[0];
    // Pins the text LoginVersion() supplies; a version change has to be made here and in
    // DefaultConfigurationWritesExactlyTheV1Frames too.
    EXPECT_EQ(login.Version, "0.72.1");
    EXPECT_EQ(login.RunID, "run-before");
    EXPECT_EQ(login.Os, "linux");
    EXPECT_FALSE(login.Hostname.empty());
    EXPECT_EQ(login.PoolCount, 1);
    // Compares the whole map, so an extra or missing meta entry fails as well as a wrong value.
    EXPECT_EQ(login.Metas, (msg::StringMap{{"zf_secret", "s3cret"}, {"zf_tunnel", "t1"}}));
    // Verifies the login with the token the relay was started with instead of comparing against a
    // fixed key; the key is printed when the check fails.
    auth::TokenAuthSetterVerifier verifier({}, kToken);
    EXPECT_TRUE(verifier.VerifyLogin(login).has_value()) << login.PrivilegeKey;

    // The Pong sent right behind the LoginResp was left for the encrypted stream.
    auto first = co_await (*session)->Conn->ReadMsg();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->TypeName(), "Pong");
    // And the client's side is encrypted too: the relay decrypts a Ping and answers it.
    CO_ASSERT_TRUE((co_await (*session)->Conn->WriteMsg(msg::Ping{})).has_value());
    auto pong = co_await (*session)->Conn->ReadMsg();
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)->TypeName(), "Pong");
    // Two Pongs were read but one Ping counted: the first Pong came unasked behind the LoginResp,
    // the second answered the Ping.
    EXPECT_EQ(f.relay->pings, 1);

    (*session)->Conn->Close();
    (*session)->Connector->Close();
    f.relay->Stop();
  });
}

TEST(DialTest, TheConnectorsTransportTlsWebSocketAndYamuxToATrustedRelay) {
  trllib::net::testing::TestPki pki;
  // Done before any dial, because the client below is told to use the system trust store and has
  // to find this CA there.
  trllib::net::testing::TestPki::TrustOnly(pki.caCert());
  // The certificate is issued for relay.test alone. The connection itself goes to loopback, so the
  // name to check comes from TLS.ServerName.
  auto cert = pki.Issue("relay", {"relay.test"});
  common::testing::RunTask([&](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    // The relay is already listening; its TLS context is put in place before the first Dial, so
    // the first connection already finds it.
    f.relay->tls =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    f.relay->tls->use_certificate_chain_file(cert.cert);
    f.relay->tls->use_private_key_file(cert.key, boost::asio::ssl::context::pem);
    // The connector's settings: "wss", system trust store, the relay's name.
    auto c = testing::RelayCommon(f.relay->port());
    c.Transport.Protocol = "wss";
    c.Transport.TLS.Enable = true;
    c.Transport.TLS.UseSystemCa = true;
    c.Transport.TLS.ServerName = "relay.test";
    (void)c.Complete();
    // Set directly and not through Configure, because `c` is reused for the second dial. The
    // dialer gets a copy, so the later change of ServerName leaves the first session's
    // configuration alone.
    f.dialer.common = std::make_shared<const config::ClientCommonConfig>(c);
    auto session = co_await f.dialer.Dial("");
    CO_ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->RunID, "run-1");
    // A second stream of the same session for a work connection.
    auto work = co_await (*session)->Connector->Connect();
    CO_ASSERT_TRUE(work.has_value());
    CO_ASSERT_TRUE((co_await (*work)->WriteMsg(msg::NewWorkConn{})).has_value());
    // A finished write only means the bytes left the client. The relay runs on the same
    // io_context, so the test has to suspend until the relay has recorded the message.
    CO_ASSERT_TRUE(
        co_await f.relay->Changed().WaitFor([&] { return f.relay->newWorkConns.size() == 1; }, 5s));
    (*session)->Connector->Close();
    (*session)->Connector->Close();  // harmless twice

    // A relay whose name differs is refused.
    c.Transport.TLS.ServerName = "other.test";
    f.dialer.common = std::make_shared<const config::ClientCommonConfig>(c);
    auto refused = co_await f.dialer.Dial("");
    EXPECT_FALSE(refused.has_value());
    // Still the one login of the first dial: the second attempt failed before a Login reached the
    // relay.
    EXPECT_EQ(f.relay->logins.size(), 1u);
    f.relay->Stop();
  });
}

// The error text is compared as a whole, so a prefix or wrapping added anywhere in the dial path
// would fail here.
TEST(DialTest, LoginRespErrorIsTheDialErrorVerbatim) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->faults().login_refusal.Set("Unauthorized: tunnel t1 is disabled");
    auto session = co_await f.dialer.Dial("");
    CO_ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text(), "Unauthorized: tunnel t1 is disabled");
    f.relay->Stop();
  });
}

// The relay takes the Login and leaves it unanswered. The dial must then give up by itself and
// hang up, which is checked from the relay's side.
TEST(DialTest, MissingLoginRespEndsTheDialAfterTenSecondsAndClosesEverything) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.relay->faults().login_delay_ms.Set(-1);
    // Steady clock, so an adjustment of the system time during the wait cannot distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto session = co_await f.dialer.Dial("");
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(session.has_value());
    // Checks the kind of error and not only the duration, so another failure that happens to come
    // late does not pass for a timeout.
    EXPECT_TRUE(common::IsTimeout(session.error())) << session.error().text();
    // The lower bound is kLoginReadTimeout itself; the upper one leaves 3 s for connecting,
    // scheduling and closing on a slow machine. Changing the constant means changing both.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 13s);
    // The relay sees the transport connection closed.
    EXPECT_TRUE(
        co_await f.relay->Changed().WaitFor([&] { return f.relay->heldLoginsClosed == 1; }, 5s));
    f.relay->Stop();
  });
}

TEST(DialTest, UnreachableRelayFails) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    // The fixture has already copied the port into its configuration, so the dial goes to a port
    // whose relay has gone.
    f.relay->Stop();
    auto session = co_await f.dialer.Dial("");
    EXPECT_FALSE(session.has_value());
  });
}

// ---- wire protocol v2 ----

// The client hello the relay received last, and the algorithm its answer selected.
wire::ClientHello LastClientHello(const ScriptedRelay& r) {
  // REQUIRES: at least one recorded hello, since back() on an empty vector is undefined.
  return wire::DecodeClientHello(r.clientHellos.back()).value();
}
std::string LastSelectedAlgorithm(const ScriptedRelay& r) {
  const auto h = wire::DecodeServerHello(r.serverHellos.back()).value();
  // Either optional level may be missing; the empty string then shows up as an ordinary mismatch
  // in the caller's comparison instead of a dereference of nothing.
  return h.Selected && h.Selected->Crypto ? h.Selected->Crypto->Algorithm : "";
}

// Each row scripts the relay's server hello, then runs the same course: login, negotiated values,
// control messages both ways, and one work connection down to its plain bytes.
TEST(DialTest, V2LoginUnderEitherCipherProtectsTheControlStreamAndFramesWorkConnections) {
  // Asked for at run time, so the rows do not assume which cipher the client puts first.
  const std::vector<std::string> offered = wire::OfferedAlgorithms();
  struct Case {
    const char* name;
    relay::V2Hello hello;
    // What the session and the relay's answer must show for the row. An empty wantUDPCodec means
    // that the relay selected none, which is accepted and not an error.
    std::string wantAlgorithm, wantUDPCodec;
  };
  // The client offers both ciphers, so one of the two explicit rows selects the one it offered
  // second; a selection of aes-256-gcm is accepted wherever the client put it.
  const Case cases[] = {
      {"the relay's choice, the client's first", {}, offered.at(0), "binary-v1"},
      {"aes-256-gcm", {.algorithm = "aes-256-gcm"}, "aes-256-gcm", "binary-v1"},
      {"xchacha20-poly1305",
       {.algorithm = "xchacha20-poly1305"},
       "xchacha20-poly1305",
       "binary-v1"},
      {"no UDP packet codec", {.udp_packet_codec = ""}, offered.at(0), ""},
  };
  // A new fixture, and so a new relay, for each row: the run ID "run-1" and the counts of one
  // hello, one login and one ping hold in every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::RunTask([&](boost::asio::io_context& io) -> common::Task<void> {
      DialFixture f(io);
      // Replaces the v1 configuration the fixture was built with; it has to happen before Dial,
      // which reads it.
      f.Configure(UseV2);
      f.relay->faults().v2_hello.Set(c.hello, 1);
      f.relay->faults().pong_after_login.Set(true, 1);
      auto session = co_await f.dialer.Dial("");
      CO_ASSERT_TRUE(session.has_value());
      EXPECT_EQ((*session)->RunID, "run-1");
      EXPECT_EQ((*session)->UDPPacketCodec, c.wantUDPCodec);
      // Read from the server hello the relay really sent, so a row whose scripted choice was not
      // applied fails here and does not pass unnoticed.
      EXPECT_EQ(LastSelectedAlgorithm(*f.relay), c.wantAlgorithm);

      // The offer follows the configuration: plain TCP, no TLS, the multiplexer on.
      CO_ASSERT_TRUE(f.relay->clientHellos.size() == 1);
      const wire::ClientHello hello = LastClientHello(*f.relay);
      // Guards the dereferences below; each of these parts of the hello is optional.
      CO_ASSERT_TRUE(hello.Bootstrap && hello.Capabilities && hello.Capabilities->Message &&
                     hello.Capabilities->Crypto);
      EXPECT_EQ(hello.Bootstrap->Transport, "tcp");
      EXPECT_FALSE(hello.Bootstrap->TLS);
      EXPECT_TRUE(hello.Bootstrap->TCPMux);
      EXPECT_EQ(hello.Capabilities->Message->Codecs, msg::StringList{"json"});
      EXPECT_EQ(hello.Capabilities->Message->UDPPacketCodecs, msg::StringList{"binary-v1"});
      EXPECT_EQ(hello.Capabilities->Crypto->Algorithms, offered);
      // The client's random has the same length that it demands of the relay's: the refusal test
      // below expects "want 32" for a server random of 16 bytes.
      EXPECT_EQ(hello.Capabilities->Crypto->ClientRandom.size(), 32u);
      CO_ASSERT_TRUE(f.relay->logins.size() == 1);
      auth::TokenAuthSetterVerifier verifier({}, kToken);
      EXPECT_TRUE(verifier.VerifyLogin(f.relay->logins[0]).has_value());

      // The Pong right behind the LoginResp is the authenticated stream's first record, and
      // the relay opens what the client seals.
      auto first = co_await (*session)->Conn->ReadMsg();
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_EQ((*first)->TypeName(), "Pong");
      CO_ASSERT_TRUE((co_await (*session)->Conn->WriteMsg(msg::Ping{})).has_value());
      auto pong = co_await (*session)->Conn->ReadMsg();
      CO_ASSERT_TRUE(pong.has_value());
      EXPECT_EQ((*pong)->TypeName(), "Pong");
      EXPECT_EQ(f.relay->pings, 1);

      // A work connection in v2 frames, then plain bytes.
      CO_ASSERT_TRUE(f.relay->RequestWorkConn());
      // No Dispatcher runs in this test, so the test reads the control connection itself and takes
      // the steps that Control takes in a running session.
      auto req = co_await (*session)->Conn->ReadMsg();
      CO_ASSERT_TRUE(req.has_value());
      EXPECT_EQ((*req)->TypeName(), "ReqWorkConn");
      auto work = co_await (*session)->Connector->Connect();
      CO_ASSERT_TRUE(work.has_value());
      msg::NewWorkConn nwc;
      // The work connection is a stream of its own; the run ID in its first message names the
      // session it belongs to.
      nwc.RunID = (*session)->RunID;
      CO_ASSERT_TRUE((co_await (*work)->WriteMsg(nwc)).has_value());
      msg::StartWorkConn start;
      CO_ASSERT_TRUE((co_await (*work)->ReadMsgInto(start)).has_value());
      EXPECT_EQ(start.ProxyName, "web");
      // The StartWorkConn can reach the client before the relay has listed the stream, so wait for
      // the list before indexing it.
      CO_ASSERT_TRUE(co_await f.relay->Changed().WaitFor(
          [&] { return f.relay->workStreams.size() == 1; }, 5s));
      // Not a framed message on purpose: if either side still framed or parsed the stream after
      // StartWorkConn, these bytes would not come out unchanged.
      const std::string bytes = "GET / HTTP/1.1\r\n\r\n";
      CO_ASSERT_TRUE(
          (co_await common::WriteAll(*f.relay->workStreams[0], boost::asio::buffer(bytes)))
              .has_value());
      // Sized in advance because ReadFull reads exactly as many bytes as the buffer holds.
      std::string got(bytes.size(), '\0');
      // Reads through the message Conn itself, which also serves as the plain stream once the
      // messages are over.
      CO_ASSERT_TRUE((co_await common::ReadFull(**work, boost::asio::buffer(got))).has_value());
      EXPECT_EQ(got, bytes);

      (*session)->Conn->Close();
      (*session)->Connector->Close();
      f.relay->Stop();
    });
  }
}

// Each row makes one dial fail at a different point of the v2 login and expects the exact text,
// the Login already sent, and the session ended on the relay's side.
TEST(DialTest, V2AnswersTheClientRefusesEndTheDialWithTheirTextsAndCloseEverything) {
  struct Case {
    const char* name;
    // Applied to the relay's faults just before the row's dial.
    std::function<void(relay::Faults&)> script;
    std::string want;
  };
  // Turns a scripted hello into a row's script. The inner lambda holds its own copy, as it runs
  // long after the argument is gone.
  auto hello = [](relay::V2Hello h) { return [h](relay::Faults& f) { f.v2_hello.Set(h, 1); }; };
  // This client offers every codec and cipher it knows, so the relay cannot select a known
  // one it did not offer; the relay side's own tests show those two checks with a narrower
  // offer.
  const Case cases[] = {
      {"hello refused", hello({.error = "v2 is closed for maintenance"}),
       "v2 is closed for maintenance"},
      {"message codec", hello({.codec = "msgpack"}), "unsupported selected message codec: msgpack"},
      {"UDP packet codec", hello({.udp_packet_codec = "binary-v2"}),
       "unsupported selected UDP packet codec: binary-v2"},
      {"unknown algorithm", hello({.algorithm = "chacha20-poly1305"}),
       "unknown selected crypto algorithm: chacha20-poly1305"},
      {"server random", hello({.server_random_bytes = 16}),
       "invalid crypto server random length 16, want 32"},
      {"no crypto selection", hello({.algorithm = ""}), "missing v2 crypto negotiation"},
      {"no server hello", hello({.omit_hello = true}), "unexpected frame type 16, want 2"},
      {"a Pong for the LoginResp", hello({.pong_for_login_resp = true}),
       "unexpected message type Pong, want LoginResp"},
      {"LoginResp error",
       [](relay::Faults& f) { f.login_refusal.Set("Unauthorized: tunnel t1 is disabled", 1); },
       "Unauthorized: tunnel t1 is disabled"},
  };
  // Unlike the test above, all rows share one relay and one dialer, so a failed dial must also
  // leave the dialer usable for the next. Faults are not reset between rows; each has to be used
  // up by its own dial.
  common::testing::RunTask([&](boost::asio::io_context& io) -> common::Task<void> {
    DialFixture f(io);
    f.Configure(UseV2);
    // Counts the dials so far. The relay's counters add up over the rows, so the third row, for
    // example, expects 3 logins and 3 ended sessions.
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      c.script(f.relay->faults());
      auto session = co_await f.dialer.Dial("");
      CO_ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().text(), c.want);
      // The Login went out without waiting for the hello, and the client hung up: the relay,
      // which waits up to 10 s for that, sees the session end at once.
      EXPECT_EQ(f.relay->logins.size(), static_cast<std::size_t>(n));
      EXPECT_TRUE(
          co_await f.relay->Changed().WaitFor([&] { return f.relay->endedSessions == n; }, 5s));
    }
    f.relay->Stop();
  });
}

// With the default configuration nothing of v2 goes on the wire: what the client writes for a
// login, a control message and a work connection is exactly what the v1 framing makes of the
// records the peer decodes from it, with nothing before, between or after them.
TEST(DialTest, DefaultConfigurationWritesExactlyTheV1Frames) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    using boost::asio::ip::tcp;
    // Records every byte of each connection; answers the first frame of the first one with a
    // LoginResp.
    struct Peer {
      // Connections are numbered in the order they are accepted: 0 is the control connection and 1
      // the work connection, since the client opens the second only after its login was answered.
      tcp::acceptor acceptor;
      std::vector<std::string> recorded{};
      // Connections whose recording is complete; `changed` is notified after each increase.
      int ended = 0;
      testing::Notifier changed{};
    };
    // Port 0 lets the system pick a free port; the client's configuration reads it back below.
    Peer peer{tcp::acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0})};
    // The lambda takes the peer as a parameter and captures nothing. A coroutine's parameters live
    // in its frame, while captures live in the lambda object, which is a temporary gone before the
    // coroutine ends.
    common::Spawn(io.get_executor(), [](Peer& p) -> common::Task<void> {
      for (;;) {
        auto [ec, socket] = co_await p.acceptor.async_accept(common::kTuple);
        if (ec) co_return;
        // Taken before the new entry is added, so it is that entry's index.
        const std::size_t index = p.recorded.size();
        p.recorded.emplace_back();
        common::Spawn(p.acceptor.get_executor(),
                      [](Peer& p, std::size_t index, tcp::socket socket) -> common::Task<void> {
                        auto s = common::TcpStream::Create(std::move(socket));
                        // Only connection 0 carries a login; the others count as answered from the
                        // start and are merely recorded.
                        bool answered = index != 0;
                        char buf[4096];
                        for (;;) {
                          auto n = co_await common::ReadSome(*s, boost::asio::buffer(buf));
                          if (!n) break;
                          // Looked up again after each read: accepting another connection grows
                          // `recorded` and may move its strings, so a reference must not be kept
                          // across a suspension.
                          std::string& got = p.recorded[index];
                          got.append(buf, *n);
                          // A v1 frame starts with 9 bytes, one for the type and eight for the
                          // length; before they are complete there is no length to read.
                          if (answered || got.size() < 9) continue;
                          std::uint64_t len = 0;
                          // Big-endian: last bytes 0x01 0x2C give 1 << 8 | 0x2C = 300. The cast
                          // keeps a byte of 0x80 or more from being sign-extended where char is
                          // signed.
                          for (int i = 1; i < 9; ++i) len = len << 8 | std::uint8_t(got[i]);
                          // One read may bring only part of the frame. With a length of 300 the
                          // answer waits until 309 bytes have arrived.
                          if (got.size() < 9 + len) continue;
                          msg::LoginResp resp;
                          resp.RunID = "run-rec";
                          auto packed = msg::Pack(resp).value();
                          // Sent as a plain v1 frame, because the encrypted stream starts only
                          // after the LoginResp. A failed write ends the recording like a closed
                          // connection does.
                          if (!co_await common::WriteAll(*s, boost::asio::buffer(packed))) break;
                          answered = true;
                        }
                        // Reached on end of stream as well as on an error, so the waiting test
                        // sees every connection that ends.
                        p.ended++;
                        p.changed.Notify();
                      }(p, index, std::move(socket)));
      }
    }(peer));

    config::ClientCommonConfig c;  // the defaults, and where the peer is
    c.ServerAddr = "127.0.0.1";
    c.ServerPort = peer.acceptor.local_endpoint().port();
    c.Auth.Token = kToken;
    c.Transport.Protocol = "tcp";
    c.Transport.TLS.Enable = false;
    c.Transport.TCPMux = false;  // so that each stream is a connection of its own
    (void)c.Complete();
    // The protocol was not set above, so this shows that v1 is what the defaults give; the byte
    // comparisons below rest on it.
    CO_ASSERT_TRUE(c.Transport.WireProtocol == "v1");
    auto common = std::make_shared<const config::ClientCommonConfig>(c);
    auto a = auth::BuildClientAuth(&common->Auth).value();
    // Built by hand because DialFixture dials the scripted relay, while this test needs the raw
    // bytes the recording peer keeps.
    controlSessionDialer dialer{common::Context::Background(), common,
                                std::make_shared<const auth::ClientAuth>(a), std::nullopt,
                                NewConnector};
    auto session = co_await dialer.Dial("");
    CO_ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->RunID, "run-rec");
    CO_ASSERT_TRUE((co_await (*session)->Conn->WriteMsg(msg::Ping{})).has_value());
    auto work = co_await (*session)->Connector->Connect();
    CO_ASSERT_TRUE(work.has_value());
    msg::NewWorkConn nwc;
    nwc.RunID = "run-rec";
    CO_ASSERT_TRUE((co_await (*work)->WriteMsg(nwc)).has_value());
    (*work)->Close();
    (*session)->Conn->Close();
    (*session)->Connector->Close();
    // Both connections have ended, so the recordings are complete and stop changing before they
    // are examined.
    CO_ASSERT_TRUE(co_await peer.changed.WaitFor([&] { return peer.ended == 2; }, 5s));
    // Ends the accept loop: its pending accept completes with an error and the loop returns
    // without touching `peer` again.
    peer.acceptor.close();

    const std::string& control = peer.recorded.at(0);
    CO_ASSERT_TRUE(control.size() > 9);
    std::uint64_t len = 0;
    // The same length field as in the peer: bytes 1 to 8, most significant first.
    for (int i = 1; i < 9; ++i) len = len << 8 | std::uint8_t(control[i]);
    CO_ASSERT_TRUE(control.size() >= 9 + len);
    msg::Login login;
    CO_ASSERT_TRUE(trllib::msg::json::Unmarshal(control.substr(9, len), login).has_value());
    EXPECT_EQ(login.Version, "0.72.1");
    // Decodes the Login and packs it again: a field unknown to msg::Login, another field order or
    // another header would make the two differ.
    EXPECT_EQ(Hex(control.substr(0, 9 + len)), Hex(msg::Pack(login).value()));
    // After the LoginResp: the Ping inside the v1 encrypted stream, nothing else.
    auto ping = trllib::crypto::Decode(control.substr(9 + len), kToken);
    CO_ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(Hex(*ping), Hex(msg::Pack(msg::Ping{}).value()));
    // The work connection holds a bare v1 frame: not encrypted, and with nothing following it.
    EXPECT_EQ(Hex(peer.recorded.at(1)), Hex(msg::Pack(nwc).value()));
  });
}

// ---- dispatcher ----

// A connected loopback pair: the client side as a message Conn, the peer as a plain stream.
struct Pair {
  msg::ConnPtr conn;
  common::StreamPtr peer;
};

common::Task<Pair> MakePair(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // The connect completes before the accept is awaited: the listening socket's backlog finishes
  // the TCP handshake, so the two steps can run one after the other in one coroutine.
  co_await client.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(boost::asio::use_awaitable);
  auto stream = common::TcpStream::Create(std::move(client));
  // The Conn and its v1 codec share one stream. The acceptor closes when this returns, which
  // leaves the accepted connection open.
  co_return Pair{msg::Conn::New(stream, msg::NewV1ReadWriter(stream)),
                 common::TcpStream::Create(std::move(server))};
}

// True when `sig` closes within `limit`.
common::Task<bool> WaitFor(common::Signal& sig, std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  // The operator cancels whichever wait loses. With as_tuple an error arrives as a value and not
  // as an exception, so either wait completes normally and decides the race.
  auto r = co_await (sig.AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // Index 0 of the result is the left operand, the signal; 1 is the timer.
  co_return r.index() == 0;
}

// Covers a sender that is already waiting when Stop comes, and one that comes after it. Both must
// get EOF instead of waiting for ever.
TEST(DispatcherTest, SendOnAFullQueueFailsWithEOFWhenStopped) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    auto p = co_await MakePair(io);
    auto d = Dispatcher::New(p.conn);  // not running: nothing drains the queue
    // Fills the queue exactly; up to its capacity a Send completes with nobody reading.
    for (std::size_t i = 0; i < Dispatcher::kSendQueueSize; ++i) {
      CO_ASSERT_TRUE((co_await d->Send(std::make_shared<msg::Ping>())).has_value());
    }
    // Tells "has not returned" (empty) from "returned an error" (a Result without a value).
    std::optional<common::Result<void>> blocked;
    common::Signal returned;
    // The coroutine gets its own reference to the dispatcher by value; `out` and `returned` refer
    // to the test's locals, which is why the test waits for `returned`.
    common::Spawn(io.get_executor(), [](auto d, auto& out, auto& returned) -> common::Task<void> {
      out = co_await d->Send(std::make_shared<msg::Ping>());
      returned.Close();
    }(d, blocked, returned));
    // Gives the spawned Send its turn on the io_context. Without this the next check would pass
    // merely because the task had not started.
    co_await boost::asio::post(io, boost::asio::use_awaitable);
    EXPECT_FALSE(blocked.has_value()) << "the 101st message must wait";

    d->Stop();
    d->Stop();  // at most once
    CO_ASSERT_TRUE(co_await WaitFor(returned, 5s));
    // `blocked` holds a value here, because the task assigns it before it closes `returned`.
    CO_ASSERT_FALSE(blocked->has_value());
    EXPECT_TRUE(common::IsEOF(blocked->error()));
    auto after = co_await d->Send(std::make_shared<msg::Ping>());
    CO_ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(common::IsEOF(after.error()));
    p.peer->Close();
  });
}

TEST(DispatcherTest, WritesInOrderHandlesByKindAndEndsWhenThePeerCloses) {
  common::testing::RunTask([](boost::asio::io_context& io) -> common::Task<void> {
    auto p = co_await MakePair(io);
    auto d = Dispatcher::New(p.conn);
    std::vector<std::string> handled;
    // Registered before Run, as RegisterHandler requires. The handler writes to a local of the
    // test from the read loop, so `handled` is examined only after Done.
    d->RegisterHandler("Pong", [&](msg::MessagePtr m) { handled.emplace_back(m->TypeName()); });
    d->Run();

    auto ping = std::make_shared<msg::Ping>();
    ping->Timestamp = 1;
    auto close = std::make_shared<msg::CloseProxy>();
    close->ProxyName = "web";
    CO_ASSERT_TRUE((co_await d->Send(ping)).has_value());
    CO_ASSERT_TRUE((co_await d->Send(close)).has_value());
    // The peer side is a bare stream, so the frames are read with the plain v1 functions, in the
    // order they were queued.
    auto a = co_await msg::ReadMsg(*p.peer);
    auto b = co_await msg::ReadMsg(*p.peer);
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ((*a)->TypeName(), "Ping");
    EXPECT_EQ(msg::As<msg::CloseProxy>(*b)->ProxyName, "web");

    // An unhandled kind is dropped, a handled one reaches its handler.
    CO_ASSERT_TRUE((co_await msg::WriteMsg(*p.peer, msg::ReqWorkConn{})).has_value());
    // Sent behind the unhandled message: it can reach its handler only if the read loop went on
    // after dropping that one.
    CO_ASSERT_TRUE((co_await msg::WriteMsg(*p.peer, msg::Pong{})).has_value());
    // The frames already written are delivered before the end of the stream, so the Pong is still
    // handled.
    p.peer->Close();
    co_await d->Done().AsyncWait(boost::asio::use_awaitable);
    EXPECT_EQ(handled, std::vector<std::string>{"Pong"});
    // The test never calls Stop; the peer's closing alone has to stop the dispatcher, so that
    // later sends fail.
    EXPECT_TRUE(d->Stopped());
    auto after = co_await d->Send(ping);
    EXPECT_FALSE(after.has_value());
  });
}

// ---- a running session, through the service ----

using SessionFixture = testing::ServiceFixture;

// The fixture outlives every task of the test, so tasks still winding down may use it.
#define SESSION_TEST(name)                                                            \
  common::Task<void> name##Body(SessionFixture& f);                                   \
  TEST(ControlTest, name) {                                                           \
    testing::RunFixture<SessionFixture>([](SessionFixture& f) -> common::Task<void> { \
      co_await name##Body(f);                                                         \
      co_await f.Finish();                                                            \
    });                                                                               \
  }                                                                                   \
  common::Task<void> name##Body(SessionFixture& f)

// The plain course of a session: login, registration of the configured proxy, and the relay's
// acceptance showing in both the log and the status.
SESSION_TEST(RegistersTheProxyAndLogsTheAcceptedStart) {
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("login to server success, get run id [run-1]"));
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  EXPECT_EQ(f.relay->newProxies.at(0).ProxyName, "web");
  EXPECT_EQ(f.relay->newProxies.at(0).CustomDomains, msg::StringList{"a.test"});
  auto st = f.svc->getProxyStatus("web");
  CO_ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Phase, "running");
  // Under the multiplexer the heartbeat is off.
  EXPECT_EQ(f.relay->pings, 0);
  EXPECT_EQ(f.logs.Count("send heartbeat to server"), 0);
}

SESSION_TEST(RelayRefusalIsLoggedWithTheServersText) {
  // Set before Start, because the proxy is registered as soon as the login succeeds.
  f.relay->faults().newproxy_fault.Set({.error = "Unauthorized: tunnel t1 is disabled"});
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start error: Unauthorized: tunnel t1 is disabled"));
  EXPECT_EQ(f.logs.Count("start proxy success"), 0);
  // The refusal is kept as the proxy's state as well as logged, so a status query still shows it
  // later.
  EXPECT_EQ(f.svc->getProxyStatus("web")->Phase, "start error");
}

SESSION_TEST(TwoWorkConnectionRequestsAreServedInParallel) {
  // The relay answers neither StartWorkConn before both NewWorkConn arrived: served one after
  // the other, the first would wait for ever.
  f.relay->holdStartWorkConnUntil = 2;
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().handed.size() == 2; }));
  EXPECT_EQ(f.pm().handed, (std::vector<std::string>{"web", "web"}));
  // Both requests belong to the same session, so both work connections carry its run ID.
  for (const auto& m : f.relay->newWorkConns) EXPECT_EQ(m.RunID, "run-1");

  // The work connection is a plain stream to the relay beyond StartWorkConn.
  const std::string hello = "GET / HTTP/1.1\r\n\r\n";
  CO_ASSERT_TRUE((co_await common::WriteAll(*f.relay->workStreams[0], boost::asio::buffer(hello)))
                     .has_value());
  std::string got(hello.size(), '\0');
  CO_ASSERT_TRUE(
      (co_await common::ReadFull(*f.pm().workConns[0], boost::asio::buffer(got))).has_value());
  EXPECT_EQ(got, hello);
}

SESSION_TEST(UserNamePrefixIsRemovedOnlyForTheOwnUser) {
  // Set before Start, as the user name goes into the Login and into the name each proxy is
  // registered under.
  f.common.User = "alice";
  f.relay->startWorkConnProxyName = "alice.web";
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  // The relay knows the proxy by its prefixed name, while the client's log above shows it without
  // the prefix.
  EXPECT_EQ(f.relay->newProxies.at(0).ProxyName, "alice.web");
  EXPECT_EQ(f.relay->logins.at(0).User, "alice");

  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().handed.size() == 1; }));
  EXPECT_EQ(f.pm().handed[0], "web");

  // None of these starts with "alice." including the dot: another user's name, the user name
  // alone, and the name run together without a dot. Each must arrive at the proxy manager
  // unchanged and be refused there.
  for (std::string other : {"bob.web", "alice", "aliceweb"}) {
    f.relay->startWorkConnProxyName = other;
    // Refusals add up over the loop, so each round waits for one more than it started with.
    const auto before = f.pm().refused.size();
    CO_ASSERT_TRUE(f.relay->RequestWorkConn());
    CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().refused.size() == before + 1; }));
    EXPECT_EQ(f.pm().refused.back(), other);
  }
}

SESSION_TEST(PongWithErrorClosesTheSession) {
  // Switches the heartbeat on, which is off by default under the multiplexer. The timeout of 30 s
  // is far longer than the interval, so it is the Pong's error that ends the session.
  f.common.Transport.HeartbeatInterval = 1;
  f.common.Transport.HeartbeatTimeout = 30;
  f.relay->faults().pong_error.Set("token expired");
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("pong message contains error: token expired"));
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->sessionEnds.size() >= 1; }));
  // One Ping was enough: the session closed on the first Pong, before a second Ping was due.
  EXPECT_EQ(f.relay->pings, 1);
  // The first session's manager, picked by index because the service may log in again and create
  // another.
  EXPECT_TRUE(f.managers.managers.at(0)->closed);
}

SESSION_TEST(MissingPongsEndTheSessionAfterTheTimeout) {
  f.common.Transport.HeartbeatInterval = 1;
  // Two intervals long, so more than one Ping goes unanswered before the session is given up.
  f.common.Transport.HeartbeatTimeout = 2;
  f.relay->faults().silent_pings.Set(true);
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("send heartbeat to server"));
  // Starts at the first Ping's log line, not at the session's start from which the timeout counts;
  // the lower bound below is therefore less than the 2 s timeout.
  const auto start = std::chrono::steady_clock::now();
  CO_ASSERT_TRUE(co_await f.WaitLog("heartbeat timeout"));
  const auto took = std::chrono::steady_clock::now() - start;
  // More than T seconds after the last Pong (none: the session's start), at a 1 s check.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  EXPECT_GE(f.relay->pings, 2);
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.relay->sessionEnds.size() >= 1; }));
}

// The v2 counterpart of the session tests above, with a second login after the relay drops the
// first session.
SESSION_TEST(V2SessionRegistersServesAWorkConnectionAndLogsInAgainAfterAKill) {
  f.common.Transport.WireProtocol = "v2";
  f.Start();
  CO_ASSERT_TRUE(co_await f.WaitLog("login to server success, get run id [run-1]"));
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success"));
  CO_ASSERT_TRUE(f.relay->RequestWorkConn());
  CO_ASSERT_TRUE(co_await f.Wait([&] { return f.pm().handed.size() == 1; }));
  EXPECT_EQ(f.relay->newWorkConns.at(0).RunID, "run-1");
  const std::string bytes = "through a v2 work connection";
  CO_ASSERT_TRUE(
      (co_await common::WriteAll(*f.relay->workStreams.at(0), boost::asio::buffer(bytes)))
          .has_value());
  std::string got(bytes.size(), '\0');
  CO_ASSERT_TRUE(
      (co_await common::ReadFull(*f.pm().workConns.at(0), boost::asio::buffer(got))).has_value());
  EXPECT_EQ(got, bytes);

  f.relay->KillSession();
  CO_ASSERT_TRUE(co_await f.WaitLog("login to server success, get run id [run-2]"));
  // The 2 asks for the second such line; the first session already logged one, which would satisfy
  // a plain wait at once.
  CO_ASSERT_TRUE(co_await f.WaitLog("[web] start proxy success", 2));
  // One hello per login: the new session negotiates afresh and does not reuse the first one's
  // result.
  EXPECT_EQ(f.relay->clientHellos.size(), 2u);
  // The second login reports the run ID of the session that was lost, though the relay then
  // assigns "run-2".
  EXPECT_EQ(f.relay->logins.at(1).RunID, "run-1");
}

}  // namespace
}  // namespace trl::client

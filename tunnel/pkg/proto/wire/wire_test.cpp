// The whole v2 exchange over a loopback connection, both sides built from this library's
// parts the way the dialer and the relay put them together.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/testing.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"
#include "tunnel/pkg/proto/wire/testing.h"

namespace trl::wire {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;

constexpr std::string_view kToken = "zf-relay-26";

// Each side reports its outcome here instead of asserting, so that the test can compare both sides
// after they have finished.
struct Side {
  std::string error;
  Hash transcript{};
  std::string last;  // what the side read last on the protected stream
};

// The dialer: preface, client hello and Login without waiting, then the server hello, the
// check, LoginResp, and the protected control stream.
Task<Side> Client(StreamPtr conn) {
  Side out;
  // Returns a copy of out, so a failing side still reports what it had gathered by then, such as
  // the transcript.
  auto fail = [&out](const common::Error& e) {
    out.error = e.text();
    return out;
  };
  auto hello = BuildClientHello("wss", false, true);
  if (!hello) co_return fail(hello.error());
  if (auto r = co_await WritePreface(*conn); !r) co_return fail(r.error());
  // The result is kept because the transcript is built from the hello as it went over the wire.
  // The relay feeds in the payload it received, and the two must agree byte for byte.
  auto sent = co_await WriteClientHello(*conn, *hello);
  if (!sent) co_return fail(sent.error());
  // The hellos and the plain messages share one connection, so the reads on this side must follow
  // the order of the relay's writes: server hello first, then LoginResp.
  V2ReadWriter plain(conn);
  msg::Login login;
  login.Version = "0.72.1";
  if (auto r = co_await plain.WriteMsg(login); !r) co_return fail(r.error());

  auto answer = co_await ReadServerHello(*conn);
  if (!answer) co_return fail(answer.error());
  auto negotiated = ValidateServerHello(*hello, answer->hello);
  if (!negotiated) co_return fail(negotiated.error());
  // The algorithm is optional in the negotiated result, so it must be checked before the
  // dereference below.
  if (!negotiated->algorithm) co_return fail(common::Error("missing v2 crypto negotiation"));
  const CryptoContext ctx = NewCryptoContext(*negotiated->algorithm, *sent, answer->payload);
  out.transcript = ctx.transcriptHash;
  msg::LoginResp resp;
  // LoginResp still travels unprotected. Both sides have to change to the control stream at the
  // same point, right after this message; if one changed earlier, it would take a plain frame for
  // sealed data.
  if (auto r = co_await plain.ReadMsgInto(resp); !r) co_return fail(r.error());

  auto secured = NewControlStream(conn, ctx, kToken, Role::kClient);
  if (!secured) co_return fail(secured.error());
  V2ReadWriter rw(*secured);
  msg::NewProxy np;
  np.ProxyName = "web";
  np.CustomDomains = {"a.example.test"};
  if (auto r = co_await rw.WriteMsg(np); !r) co_return fail(r.error());
  msg::NewProxyResp npr;
  if (auto r = co_await rw.ReadMsgInto(npr); !r) co_return fail(r.error());
  // Joins two fields of the reply, so one string comparison in the test covers both: "web" and
  // ":443" become "web :443".
  out.last = npr.ProxyName + " " + npr.RemoteAddr;
  co_return out;
}

// The relay: tells v2 by the first byte, selects `algorithm`, answers, protects the stream.
Task<Side> Relay(StreamPtr conn, std::string algorithm) {
  Side out;
  auto fail = [&out](const common::Error& e) {
    out.error = e.text();
    return out;
  };
  // The first byte is read by itself to tell the protocols apart. It has then left the stream, so
  // ReadPreface gets it as an argument.
  std::uint8_t first = 0;
  if (auto r = co_await common::ReadSome(*conn, asio::buffer(&first, 1)); !r) {
    co_return fail(r.error());
  }
  if (!IsPrefaceStart(first)) co_return fail(common::Error("v1 connection"));
  if (auto r = co_await ReadPreface(*conn, first); !r) co_return fail(r.error());
  auto offer = co_await ReadClientHello(*conn);
  if (!offer) co_return fail(offer.error());
  // The dialer sends Login without waiting for an answer, so it can be read before the server
  // hello goes out.
  V2ReadWriter plain(conn);
  auto login = co_await plain.ReadMsg();
  if (!login) co_return fail(login.error());

  ServerHello hello;
  // Selected starts out empty and has to be engaged before its members are assigned.
  hello.Selected.emplace();
  hello.Selected->Message = MessageSelection{"json", "binary-v1"};
  hello.Selected->Crypto = CryptoSelection{algorithm, msg::Bytes(32, 7)};
  auto sent = co_await WriteServerHello(*conn, hello);
  if (!sent) co_return fail(sent.error());
  msg::LoginResp resp;
  resp.RunID = "run-1";
  if (auto r = co_await plain.WriteMsg(resp); !r) co_return fail(r.error());
  // The client's hello comes first and the server's second, as in Client, although here the first
  // was received and the second sent. The dereference relies on the test passing only names that
  // ParseAlgorithm knows.
  const CryptoContext ctx = NewCryptoContext(*ParseAlgorithm(algorithm), offer->payload, *sent);
  out.transcript = ctx.transcriptHash;

  auto secured = NewControlStream(conn, ctx, kToken, Role::kServer);
  if (!secured) co_return fail(secured.error());
  V2ReadWriter rw(*secured);
  auto np = co_await rw.ReadMsg();
  if (!np) co_return fail(np.error());
  // ReadMsg returns a record through its base type, and the cast gives null for any other kind.
  // The pointer is borrowed from np, which stays in scope to the end.
  auto* proxy = dynamic_cast<msg::NewProxy*>(np->get());
  if (proxy == nullptr) co_return fail(common::Error("not a NewProxy"));
  out.last = proxy->ProxyName + " " + proxy->CustomDomains.at(0);
  msg::NewProxyResp npr;
  npr.ProxyName = proxy->ProxyName;
  npr.RemoteAddr = ":443";
  if (auto r = co_await rw.WriteMsg(npr); !r) co_return fail(r.error());
  co_return out;
}

TEST(WireV2, LoginAndProtectedControlStreamOverLoopback) {
  for (std::string algorithm : {"aes-256-gcm", "xchacha20-poly1305"}) {
    SCOPED_TRACE(algorithm);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto [a, b] = co_await trllib::io::testing::TcpPair(io);
      // The two sides have to run at the same time: the dialer waits for the server hello and the
      // relay for the client's bytes, so running one to its end before the other would hang.
      auto [client, relay] = co_await (Client(a) && Relay(b, algorithm));
      EXPECT_EQ(client.error, "");
      EXPECT_EQ(relay.error, "");
      // Equal transcripts show that both sides hashed the same two hello payloads, each having
      // sent one and received the other.
      EXPECT_EQ(client.transcript, relay.transcript);
      EXPECT_EQ(relay.last, "web a.example.test");
      EXPECT_EQ(client.last, "web :443");
    });
  }
}

TEST(WireV2, KeysOfAnotherTokenDoNotOpenTheStream) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await trllib::io::testing::TcpPair(io);
    // Both ends get the same algorithm and transcript and differ only in the token, so the failure
    // below can come only from the token's part in the keys.
    const CryptoContext ctx{Algorithm::kAES256GCM, TranscriptHash("c", "s")};
    StreamPtr client = *NewControlStream(a, ctx, kToken, Role::kClient);
    StreamPtr relay = *NewControlStream(b, ctx, "another-one", Role::kServer);
    // Sealing needs nothing from the peer, so the write succeeds even though the tokens differ.
    // The mismatch shows only when the other end tries to open the data.
    CO_ASSERT_TRUE(co_await V2ReadWriter(client).WriteMsg(msg::Ping{}));
    auto r = co_await V2ReadWriter(relay).ReadMsg();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrAEADAuthentication);
    // The directions have keys of their own: what a client sealed does not open as if the
    // relay had sent it back (a reflected stream).
    auto wire = testing::Memory(io);
    StreamPtr sender = *NewControlStream(wire, ctx, kToken, Role::kClient);
    CO_ASSERT_TRUE(co_await V2ReadWriter(sender).WriteMsg(msg::Ping{}));
    // The reader has the same token, context and role as the sender. A client opens with the key
    // of the relay's direction, so only the direction is left to make this fail.
    StreamPtr reflected =
        *NewControlStream(testing::Memory(io, wire->output), ctx, kToken, Role::kClient);
    auto back = co_await V2ReadWriter(reflected).ReadMsg();
    CO_ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text(), kErrAEADAuthentication);
  });
}

}  // namespace
}  // namespace trl::wire

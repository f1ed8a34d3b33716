// The built trl-client over "quic" against devrelay: one QUIC connection to the UDP port of the
// edge's number (the port devrelay's KCP shares), a QUIC stream for the control session and
// one per work connection, no yamux. A connection devrelay closes is followed by a new login
// on a new connection; a large transfer each way arrives intact; a relay the client cannot
// verify ends the first login with the TLS error.
#include "tests/e2e/trl_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using devrelay::testing::HttpAnswer;
using devrelay::testing::HttpRequest;
using nlohmann::json;

class TrlClientQuicTest : public TrlClientTest {
 protected:
  json QuicConfig(const std::string& protocol = "quic") const {
    json config = Config();
    config["transport"]["protocol"] = protocol;
    return config;
  }
  std::int64_t Counter(const std::string& name) {
    return relay->Admin("GET", "/counters").Json().value(name, std::int64_t{0});
  }
};

// Under both wire protocols; the v2 hello tells devrelay that TLS is in use whatever the
// letter case.
TEST_F(TrlClientQuicTest, ServesOverQuicInAnyLetterCase) {
  for (const auto& [protocol, wire] : {std::pair{"quic", "v1"}, std::pair{"QUIC", "v2"}}) {
    SCOPED_TRACE(protocol);
    json config = QuicConfig(protocol);
    config["transport"]["wireProtocol"] = wire;
    StartClient(config);
    ASSERT_TRUE(WaitServing());
    if (std::string(wire) == "v2") {
      const json offer = relay->Admin("GET", "/last/client-hello").Json()["body"];
      EXPECT_EQ(offer["bootstrap"], (json{{"transport", "QUIC"}, {"tls", true}, {"tcpMux", true}}))
          << offer;
    }
    HttpRequest r;
    r.target = "/headers";
    const HttpAnswer a = Public(r);
    EXPECT_EQ(a.status, 200) << a.error << a.body << client->Stderr();
    EXPECT_GE(relay->WaitCounter("workConns", 0), 1);
    EXPECT_EQ(Stop(), 0) << client->Stderr();
    // The client's close reaches devrelay, which ends the session and frees its domain.
    const std::int64_t sessions = Counter("sessions");
    ASSERT_EQ(relay->WaitCounter("sessionsEnded", sessions - 1), sessions);
  }
  // Each run was one QUIC connection; nothing went over TCP or KCP.
  EXPECT_EQ(Counter("quicConnections"), 2);
  EXPECT_EQ(Counter("edgeConnections"), 0);
  EXPECT_EQ(Counter("kcpSessions"), 0);
  EXPECT_EQ(Counter("workConnsRefused"), 0);
}

TEST_F(TrlClientQuicTest, ClosedConnectionIsFollowedByANewLoginAnd50MBPassIntact) {
  StartClient(QuicConfig());
  ASSERT_TRUE(WaitServing());
  EXPECT_EQ(Public({}).status, 200) << client->Stderr();

  // devrelay ends the session and with it the QUIC connection: the client hears the close at
  // once (no keep-alive needed) and logs in on a new connection.
  const auto first = client->WaitLine("login to server success, get run id [", 0ms);
  ASSERT_TRUE(first.has_value());
  const json killed = relay->Admin("POST", "/sessions/kill").Json();
  EXPECT_EQ(killed.value("killed", 0), 1) << killed;
  ASSERT_TRUE(client->WaitLine("login to server success, get run id [", 30s, *first + 1))
      << client->Stderr();
  ASSERT_GE(relay->WaitCounter("proxiesRegistered", 1, 30s), 2) << client->Stderr();
  EXPECT_EQ(Counter("quicConnections"), 2);

  ExpectTransfersIntact(50 << 20);
  EXPECT_EQ(Stop(), 0) << client->Stderr();
}

// The certificate does not name the configured server name: the handshake is refused and,
// with loginFailExit on, the first login's error ends the client.
TEST_F(TrlClientQuicTest, UnverifiedRelayEndsTheFirstLogin) {
  json config = QuicConfig();
  config["transport"]["tls"]["serverName"] = "not-the-relay.example";
  StartClient(config);
  EXPECT_EQ(Exit(), 1) << client->Stderr();
  EXPECT_NE(client->Stderr().find(
                "trl-client: login to the server failed: tls: failed to verify certificate: "),
            std::string::npos)
      << client->Stderr();
  EXPECT_EQ(Counter("loginsAccepted"), 0);
}

}  // namespace
}  // namespace e2e

// The built trl-client over "kcp" against devrelay: TLS and yamux in a KCP session to the UDP
// port of the edge's number, with or without the custom first byte; a session devrelay kills
// is noticed by the multiplexer's keep-alive and followed by a new login on a new session.
#include "tests/e2e/trl_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using devrelay::testing::HttpAnswer;
using devrelay::testing::HttpRequest;
using nlohmann::json;

TEST_F(TrlClientTest, ServesOverKcp) {
  json config = Config();
  config["transport"]["protocol"] = "kcp";
  StartClient(config);
  ASSERT_TRUE(WaitServing());
  HttpRequest r;
  r.target = "/headers";
  const HttpAnswer a = Public(r);
  EXPECT_EQ(a.status, 200) << a.error << a.body << client->Stderr();
  EXPECT_EQ(relay->WaitCounter("kcpSessions", 0), 1);
  EXPECT_EQ(relay->WaitCounter("edgeConnections", -1, 1ms), 0);  // nothing over TCP
  EXPECT_EQ(Stop(), 0) << client->Stderr();
}

TEST_F(TrlClientTest, KilledKcpSessionIsFollowedByANewLogin) {
  json config = Config();
  config["transport"]["protocol"] = "kcp";
  config["transport"]["tls"]["disableCustomTLSFirstByte"] = false;
  // The relay's end of a killed session sends nothing that ends ours: the keep-alive finds out.
  config["transport"]["tcpMuxKeepaliveInterval"] = 1;
  StartClient(config);
  ASSERT_TRUE(WaitServing());
  EXPECT_EQ(Public({}).status, 200) << client->Stderr();

  const json killed = relay->Admin("POST", "/sessions/kill").Json();
  EXPECT_EQ(killed.value("killed", 0), 1) << killed;
  ASSERT_GT(relay->WaitCounter("loginsAccepted", 1, 60s), 1) << client->Stderr();
  ASSERT_GT(relay->WaitCounter("proxiesRegistered", 1, 30s), 1) << client->Stderr();
  const auto first = client->WaitLine("login to server success, get run id [", 1s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(client->WaitLine("login to server success, get run id [", 10s, *first + 1))
      << client->Stderr();
  const HttpAnswer a = Public({});
  EXPECT_EQ(a.status, 200) << a.error << a.body << client->Stderr();
  EXPECT_GE(relay->WaitCounter("kcpSessions", 1), 2);
  EXPECT_EQ(Stop(), 0) << client->Stderr();
}

}  // namespace
}  // namespace e2e

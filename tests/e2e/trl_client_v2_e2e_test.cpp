// The built trl-client under wire protocol v2 against the built devrelay, once for each cipher
// devrelay is told to select: the hello exchange, the proxy registered over the authenticated
// control stream, requests served through v2 work connections, a new login after devrelay
// killed the session, and 50 MB each way intact; and each scripted hello answer the client
// must refuse, as its login error.
#include "tests/e2e/trl_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using devrelay::testing::HttpAnswer;
using devrelay::testing::HttpRequest;
using nlohmann::json;

class TrlClientV2Test : public TrlClientTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // A request for the origin's greeting through the public entry; its status.
  int Greeting() {
    const HttpAnswer a = Public({});
    EXPECT_EQ(a.status, 200) << a.error << a.body << client->Stderr();
    return a.status;
  }
  std::int64_t Counter(const std::string& name) {
    return relay->Admin("GET", "/counters").Json().value(name, std::int64_t{0});
  }
};

TEST_P(TrlClientV2Test, ServesKeepsServingAfterAKilledSessionAndCarries50MBIntact) {
  const std::string algorithm = GetParam();
  auto scripted = relay->Admin("POST", "/faults/v2-hello", {{"algorithm", algorithm}});
  ASSERT_EQ(scripted.status, 200) << scripted.body;
  json config = Config();
  config["transport"]["wireProtocol"] = "v2";
  StartClient(config);
  ASSERT_TRUE(WaitServing());

  // The hello exchange as devrelay saw it: the offer follows the configuration ("wss" is
  // TLS, the multiplexer is on by default), the answer selects what devrelay was told.
  const json offer = relay->Admin("GET", "/last/client-hello").Json()["body"];
  EXPECT_EQ(offer["bootstrap"], (json{{"transport", "wss"}, {"tls", true}, {"tcpMux", true}}))
      << offer;
  EXPECT_EQ(offer["capabilities"]["message"],
            (json{{"codecs", {"json"}}, {"udpPacketCodecs", {"binary-v1"}}}))
      << offer;
  const json answer = relay->Admin("GET", "/last/server-hello").Json()["body"];
  EXPECT_EQ(answer["selected"]["crypto"].value("algorithm", ""), algorithm) << answer;
  const json login = relay->Admin("GET", "/last/login").Json()["body"];
  EXPECT_EQ(login["metas"], (json{{"zf_tunnel", tunnelID}, {"zf_secret", secret}})) << login;

  ASSERT_EQ(Greeting(), 200);
  EXPECT_GE(relay->WaitCounter("workConns", 0), 1);
  EXPECT_EQ(Counter("workConnsRefused"), 0);

  // devrelay ends the session; the client logs in again, over v2 again.
  const auto first = client->WaitLine("login to server success, get run id [", 0ms);
  ASSERT_TRUE(first.has_value());
  const HttpAnswer killed = relay->Admin("POST", "/sessions/kill");
  ASSERT_EQ(killed.Json().value("killed", 0), 1) << killed.body;
  ASSERT_TRUE(client->WaitLine("login to server success, get run id [", 30s, *first + 1))
      << client->Stderr();
  ASSERT_GE(relay->WaitCounter("proxiesRegistered", 1, 30s), 2) << client->Stderr();
  EXPECT_EQ(Counter("serverHellos"), 2);
  ASSERT_EQ(Greeting(), 200);

  ExpectTransfersIntact(50 << 20);

  EXPECT_EQ(Stop(), 0) << client->Stderr();
}

// devrelay's scripted answers reach the client as the login error ("loginFailExit" is on).
TEST_F(TrlClientTest, V2HelloAnswersTheClientRefusesEndItWithTheirText) {
  const struct {
    json script;
    const char* want;
  } cases[] = {
      {{{"error", "v2 is closed here"}}, "v2 is closed here"},
      {{{"codec", "msgpack"}}, "unsupported selected message codec: msgpack"},
      {{{"udpPacketCodec", "binary-v2"}}, "unsupported selected UDP packet codec: binary-v2"},
      {{{"algorithm", "aes-128-gcm"}}, "unknown selected crypto algorithm: aes-128-gcm"},
      {{{"serverRandomBytes", 0}}, "invalid crypto server random length 0, want 32"},
      {{{"algorithm", ""}}, "missing v2 crypto negotiation"},
      {{{"omitHello", true}}, "unexpected frame type 16, want 2"},
      {{{"pongForLoginResp", true}}, "unexpected message type Pong, want LoginResp"},
  };
  json config = Config();
  config["transport"]["wireProtocol"] = "v2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    json script = c.script;
    script["count"] = 1;
    ASSERT_EQ(relay->Admin("POST", "/faults/v2-hello", script).status, 200);
    StartClient(config);
    EXPECT_EQ(Exit(), 1) << client->Stderr();
    EXPECT_NE(client->Stderr().find(std::string("trl-client: login to the server failed: ") +
                                    c.want + ". With loginFailExit"),
              std::string::npos)
        << client->Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, TrlClientV2Test,
                         ::testing::Values("aes-256-gcm", "xchacha20-poly1305"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace e2e

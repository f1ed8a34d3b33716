// Test support: trl-client against devrelay (see trl_client.h).
#include "tests/e2e/trl_client.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/build_config.h"
#include "tests/e2e/client.h"

namespace e2e {

using devrelay::testing::DevRelayProcess;
using devrelay::testing::Fetch;
using devrelay::testing::HttpAnswer;
using devrelay::testing::HttpRequest;
using devrelay::testing::ParseEndpoint;
using nlohmann::json;

void TrlClientTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trl-client-test.XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs this writable string. dir_ is set only
  // after it succeeds, so TearDown never removes a folder that was not created.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  relay = DevRelayProcess::Start(DEVRELAY_PATH);
  ASSERT_NE(relay, nullptr);
  // The origin is a member and has been listening since the fixture was constructed, so its real
  // port is known here.
  const json t =
      relay->AddTunnel({{"hostname", kHostname}, {"origin", "http://" + origin.Address()}});
  tunnelID = t.value("tunnelId", "");
  secret = t.value("secret", "");
  // An answer without an id leaves the default "", so a failed AddTunnel shows up here with its
  // full text.
  ASSERT_FALSE(tunnelID.empty()) << t.dump();
}

void TrlClientTest::TearDown() {
  client.reset();  // kills a client that is still running
  relay.reset();
  // dir_ is still empty when SetUp failed early. The error_code overload keeps a failed removal
  // from throwing out of the teardown.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Needs a finished SetUp, since it reads the running relay's edge and CA file and the tunnel's id
// and secret.
json TrlClientTest::Config() const {
  const auto origin_ep = ParseEndpoint(origin.Address());
  const auto edge_ep = ParseEndpoint(relay->edge_listen());
  return {
      {"serverAddr", edge_ep.address().to_string()},
      {"serverPort", edge_ep.port()},
      {"auth", {{"token", common::build::kLoginToken}}},
      {"metadatas", {{"zf_tunnel", tunnelID}, {"zf_secret", secret}}},
      {"transport", {{"protocol", "wss"}, {"tls", {{"trustedCaFile", relay->ca_file()}}}}},
      {"proxies", json::array({{{"name", kProxyName},
                                {"type", "http"},
                                {"localIP", origin_ep.address().to_string()},
                                {"localPort", origin_ep.port()},
                                {"customDomains", json::array({kHostname})}}})},
  };
}

std::string TrlClientTest::WriteFile(const std::string& text) {
  const std::string path = dir_ + "/config-" + std::to_string(++files_) + ".json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // client is given the path.
  std::ofstream(path) << text;
  return path;
}

void TrlClientTest::StartProcess(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  // A client from an earlier call is replaced, which lets one test run several in turn. A failed
  // ASSERT here returns from this function only, not from the test.
  client = ConnectorProcess::Start(TRL_CLIENT_PATH, args, env);
  ASSERT_NE(client, nullptr);
}

::testing::AssertionResult TrlClientTest::WaitServing(std::chrono::milliseconds timeout) {
  // `timeout` applies to each of the three waits in turn, so the whole call can take about three
  // times as long.
  if (!client) return ::testing::AssertionFailure() << "no client started";
  auto login = client->WaitLine("login to server success, get run id [", timeout);
  if (!login) return ::testing::AssertionFailure() << "no login\n" << client->Stderr();
  if (!client->WaitLine("start proxy success", timeout, *login)) {
    return ::testing::AssertionFailure() << "no proxy started\n" << client->Stderr();
  }
  // The client logs its success once the relay answered; the relay counted it before that.
  if (relay->WaitCounter("proxiesRegistered", 0, timeout) < 1) {
    return ::testing::AssertionFailure() << "devrelay registered no proxy\n" << client->Stderr();
  }
  return ::testing::AssertionSuccess();
}

HttpAnswer TrlClientTest::Public(HttpRequest r, const std::string& host) {
  // Overwrites any host the caller had set in `r`, which is a copy.
  r.host = host.empty() ? kHostname : host;
  return Fetch(relay->public_address(), r, "", std::chrono::seconds(30));
}

int TrlClientTest::Exit(std::chrono::milliseconds timeout) {
  // With no client started the answer is also -1, so a test that expects an exit code fails
  // instead of dereferencing null.
  if (!client) return -1;
  const int code = client->Wait(timeout);
  // The process may be reaped before its last bytes are read; no line holds a line feed, so
  // this returns at the end of standard error.
  client->WaitLine("\n", timeout);
  return code;
}

int TrlClientTest::Stop(std::chrono::milliseconds timeout) {
  if (!client) return -1;
  client->Signal(SIGTERM);
  return Exit(timeout);
}

void TrlClientTest::ExpectTransfersIntact(std::size_t size) {
  // One checksum serves both directions: the origin hashes what it received, and the streamed
  // download is hashed on arrival. Both must match the same pattern.
  const std::string data = Pattern(size);
  const std::string sum = Sha256Hex(data);
  HttpRequest up;
  up.method = "POST";
  up.target = "/sha256";
  up.body = data;
  const HttpAnswer a = Public(up);
  ASSERT_EQ(a.status, 200) << a.error << client->Stderr();
  EXPECT_EQ(a.body, sum);
  const StreamedAnswer b =
      StreamedGet(relay->public_address(), kHostname, "/bytes?n=" + std::to_string(size));
  ASSERT_EQ(b.status, 200) << b.error;
  // A 200 status comes before the body, so a transfer that broke off midway shows only in the
  // error, size and checksum.
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.size, size);
  EXPECT_EQ(b.sha256, sum);
}

}  // namespace e2e

// The built trl-client: serving through devrelay from a JSON configuration and stopping on a
// signal, and the exits for a command line, a file or a configuration it cannot use.
#include "common/build_config.h"
#include "tests/e2e/trl_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using devrelay::testing::HttpAnswer;
using devrelay::testing::HttpRequest;
using nlohmann::json;

TEST_F(TrlClientTest, ServesThroughDevrelayAndStopsOnSigterm) {
  // One header is added in each direction: the origin's /headers answer reveals the request
  // header, and the public answer carries the response header. Both are looked up by lower-case
  // names.
  json config = Config();
  config["proxies"][0]["requestHeaders"] = {{"set", {{"X-Trl-Client", "yes"}}}};
  config["proxies"][0]["responseHeaders"] = {{"set", {{"X-Served-Via", "devrelay"}}}};
  StartClient(config);
  ASSERT_TRUE(WaitServing());

  HttpRequest r;
  r.target = "/headers";
  const HttpAnswer a = Public(r);
  ASSERT_EQ(a.status, 200) << a.error << a.body << client->Stderr();
  EXPECT_EQ(a.Json().value("x-trl-client", ""), "yes") << a.body;
  // at() throws for a missing key, so presence is asserted first.
  ASSERT_TRUE(a.headers.count("x-served-via")) << a.body;
  EXPECT_EQ(a.headers.at("x-served-via"), "devrelay");
  // Exactly one request reached the origin: the client neither repeated it nor sent one of its
  // own.
  EXPECT_EQ(origin.Requests(), 1u);

  // The records reached the relay as the file gave them.
  const json login = relay->Admin("GET", "/last/login").Json()["body"];
  // Comparing the whole object also catches a metadata key the file did not contain.
  EXPECT_EQ(login["metas"], (json{{"zf_tunnel", tunnelID}, {"zf_secret", secret}})) << login;
  EXPECT_EQ(login.value("pool_count", 0), 1) << login;  // the default
  const json np = relay->Admin("GET", "/last/newproxy").Json()["body"];
  EXPECT_EQ(np.value("proxy_name", ""), kProxyName) << np;
  EXPECT_EQ(np["custom_domains"], json::array({kHostname})) << np;

  // Stop() returns after standard error was read to its end, which the checks below for absent
  // text rely on: a line still in the pipe would otherwise go unnoticed.
  EXPECT_EQ(Stop(), 0) << client->Stderr();
  const std::string err = client->Stderr();
  EXPECT_NE(err.find("[I] "), std::string::npos) << err;  // the tunnel client's own lines
  EXPECT_NE(err.find("closing"), std::string::npos) << err;
  EXPECT_NE(err.find("trl-client stopped"), std::string::npos) << err;
  // The login token from the configuration must not appear in the log.
  EXPECT_EQ(err.find(common::build::kLoginToken), std::string::npos) << err;
  // At the default level "info", a forwarded request logs nothing finer.
  EXPECT_EQ(err.find(" [D] "), std::string::npos) << err;
  EXPECT_EQ(err.find(" [T] "), std::string::npos) << err;
}

TEST_F(TrlClientTest, LogLevelComesFromTheConfiguration) {
  json config = Config();
  config["log"] = {{"level", "trace"}};
  StartClient(config);
  ASSERT_TRUE(WaitServing());
  // A single trace line is enough, since the default level prints none, as the test above checks.
  EXPECT_TRUE(client->WaitLine(" [T] ", 10s)) << client->Stderr();
  EXPECT_EQ(Stop(), 0) << client->Stderr();
}

// "loginFailExit" is on unless the file turns it off: a refused first login ends the client.
TEST_F(TrlClientTest, RefusedFirstLoginEndsTheClient) {
  json config = Config();
  // The tunnel id stays valid, so the relay knows the tunnel and refuses the login for its secret
  // alone.
  config["metadatas"]["zf_secret"] = "not-the-secret";
  StartClient(config);
  EXPECT_EQ(Exit(60s), 1) << client->Stderr();
  const std::string err = client->Stderr();
  EXPECT_NE(err.find("[W] "), std::string::npos) << err;
  EXPECT_NE(err.find("connect to server error: "), std::string::npos) << err;
  EXPECT_NE(err.find("trl-client: login to the server failed: "), std::string::npos) << err;
  // The relay's own reason must reach the user through the client's error.
  EXPECT_NE(err.find("Invalid tunnel secret"), std::string::npos) << err;
}

// With it off, the client keeps trying until it is stopped.
TEST_F(TrlClientTest, RefusedLoginsAreRetriedWithLoginFailExitOff) {
  json config = Config();
  config["metadatas"]["zf_secret"] = "not-the-secret";
  config["loginFailExit"] = false;
  StartClient(config);
  // One refusal would also happen with loginFailExit on. The second one proves that the client
  // tried again.
  ASSERT_GT(relay->WaitCounter("loginsRefused", 1, 30s), 1) << client->Stderr();
  // A client that never logged in still stops with 0 on the signal.
  EXPECT_EQ(Stop(), 0) << client->Stderr();
}

// `message` is what follows the file's path on standard error, without the final line feed.
struct ExitCase {
  const char* name;
  std::string text;  // the file's contents
  const char* message;
};

TEST_F(TrlClientTest, FilesItCannotUseEndWithOneAndAMessage) {
  const json good = Config();
  // A merge patch goes into objects key by key but replaces arrays whole. {"serverPort": "7000"}
  // changes that one field, while a "proxies" patch drops the good proxy entirely. That is why the
  // "invalid port" case, which gives no localPort, is reported as port 0.
  auto with = [&](const json& patch) {
    json c = good;
    c.merge_patch(patch);
    return c.dump();
  };
  // In "not JSON" the text is 15 characters long, counting the blank after the colon, so the
  // parser meets the end of input at column 16.
  const ExitCase cases[] = {
      {"not JSON", "{\"serverAddr\": ",
       ": parse error at line 1, column 16: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"not an object", "[1, 2]", ": top level: expected an object, found array"},
      {"wrong type", with({{"serverPort", "7000"}}),
       R"(: serverPort: expected an integer, found string "7000")"},
      {"unsupported proxy type", with({{"proxies", {{{"name", "p"}, {"type", "tcp"}}}}}),
       R"(: proxies[0].type: proxy type "tcp" is not available in this build)"},
      {"invalid port", with({{"proxies", {{{"name", "p"}, {"type", "http"}, {"subdomain", "a"}}}}}),
       ": proxies[0].localPort: must be a port from 1 to 65535, got 0"},
      {"invalid protocol", with({{"transport", {{"protocol", "udp"}}}}),
       R"(: transport.protocol: must be one of "tcp", "kcp", "quic", "websocket", "wss", got "udp")"},
      {"invalid log level", with({{"log", {{"level", "loud"}}}}),
       R"(: log.level: unrecognized level: "loud")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = WriteFile(tc.text);
    StartProcess({path});
    EXPECT_EQ(Exit(), 1) << client->Stderr();
    // The exact comparison also proves that nothing else was printed, neither log lines nor a
    // second error.
    EXPECT_EQ(client->Stderr(), "trl-client: " + path + tc.message + "\n");
  }

  // What the service refuses to be made with.
  StartProcess({WriteFile(with({{"webServer", {{"port", 7400}}}}))});
  EXPECT_EQ(Exit(), 1) << client->Stderr();
  // This configuration parses, so the message names no file or field. A search is used here, which
  // allows other output around it.
  EXPECT_NE(client->Stderr().find("trl-client: admin web server is not available in this build\n"),
            std::string::npos)
      << client->Stderr();

  // "/" exists but cannot be read as a file, so it takes a different error path from the missing
  // one.
  for (const char* missing : {"/nonexistent/trl.json", "/"}) {
    StartProcess({missing});
    EXPECT_EQ(Exit(), 1) << client->Stderr();
    // For "/" the character at index 1 is the terminating zero, which selects "Is a directory".
    // For the longer path it is 'n'.
    const std::string why = missing[1] ? "No such file or directory" : "Is a directory";
    EXPECT_EQ(client->Stderr(),
              "trl-client: cannot read " + std::string(missing) + ": " + why + "\n");
  }
}

TEST_F(TrlClientTest, WrongCommandLineShowsTheUsage) {
  // One argument too few and one too many. The two named files do not exist, yet only the usage is
  // printed, so the count is checked before any file is read.
  const std::vector<std::string> arg_lists[] = {{}, {"a.json", "b.json"}};
  for (const auto& args : arg_lists) {
    StartProcess(args);
    // Wrong usage ends with 2, which scripts can tell from the 1 of an unusable file or a failed
    // login.
    EXPECT_EQ(Exit(), 2) << client->Stderr();
    EXPECT_EQ(client->Stderr(), "usage: trl-client CONFIG.json\n");
  }
}

}  // namespace
}  // namespace e2e

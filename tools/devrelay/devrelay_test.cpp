// Runs the real devrelay program and checks its edge route API, public entry and admin API
// from the outside, over real TLS trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/token/token.h"
#include "tools/devrelay/certs.h"
#include "tools/devrelay/testing.h"

namespace devrelay {
namespace {

using nlohmann::json;
using testing::DevRelayProcess;
using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpRequest;

// The lowercase spelling matters: AdminRejectsMalformedRequests posts this same id in capitals and
// expects a 400.
constexpr char kTunnel[] = "0f4c8a2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kSecret[] = "s3cr3t";
constexpr char kRoutePath[] = "/zorvel-farhop/v1/connector";

// gtest builds a new fixture for each TEST_F, so each test talks to a relay process of its own,
// and scripted answers, faults and counters do not carry over. SSL_CERT_FILE belongs to the whole
// test process and does carry over, which is why SetUp sets it again for each new relay.
class DevRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value of --tunnel is four comma-separated parts: tunnel id, secret, public host name and
    // origin.
    relay_ = DevRelayProcess::Start(DEVRELAY_PATH,
                                    {"--tunnel", std::string(kTunnel) + "," + kSecret +
                                                     ",app.example.test,http://127.0.0.1:3000"});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use relay_ without
    // checking it.
    ASSERT_TRUE(relay_);
    // Clients trust the relay the way the connector does: through the default verify paths.
    setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
  }

  // An empty `authorization` sends no Authorization header at all, which is the "no credential"
  // case. `tls_name` is the name the server certificate is checked against; the connection goes to
  // the edge's listen address whatever the name. A request that gets no HTTP answer comes back
  // with status 0 and an error text.
  HttpAnswer Route(const std::string& authorization, const std::string& tls_name = "127.0.0.1") {
    HttpRequest req;
    req.target = kRoutePath;
    req.host = relay_->edge();
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    req.headers.emplace_back("Accept", "application/json");
    return Fetch(relay_->edge_listen(), req, tls_name);
  }
  // The token also carries the edge's name. The route API does not compare it: a token naming "e"
  // as its edge is answered with 200 below.
  std::string Bearer(const std::string& tunnel, const std::string& secret) {
    return "Bearer " + token::Encode(tunnel, secret, relay_->edge());
  }
  // The connection goes to the public address whatever `host` says, so the Host header alone
  // decides the answer.
  HttpAnswer Public(const std::string& host) {
    HttpRequest req;
    req.host = host;
    return Fetch(relay_->public_address(), req);
  }

  std::unique_ptr<DevRelayProcess> relay_;
};

TEST_F(DevRelayTest, PrintsItsAddressesAndKeepsThemInTheStateFolder) {
  const json& info = relay_->info();
  for (const char* key : {"edge", "edgeListen", "kcpListen", "quicListen", "public", "admin"}) {
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test. The next check rules out port 0, so the relay has to report the port it was really
    // given and not the one it asked for.
    EXPECT_EQ(info[key].get<std::string>().rfind("127.0.0.1:", 0), 0u) << key;
    EXPECT_NE(info[key].get<std::string>(), "127.0.0.1:0") << key;
  }
  // KCP and QUIC listen on the edge's port number, over UDP.
  EXPECT_EQ(info["kcpListen"], info["edgeListen"]);
  EXPECT_EQ(info["quicListen"], info["edgeListen"]);
  EXPECT_TRUE(std::filesystem::exists(relay_->ca_file()));
  const std::string info_file = relay_->state_dir() + "/devrelay.json";
  std::ifstream file(info_file);
  EXPECT_EQ(json::parse(file), info);
  // The file holds the tunnel tokens, and with them the secrets, so no group or other bit may be
  // set: mode 0600 masked with 0077 gives none, while 0640 would leave a bit.
  EXPECT_EQ(std::filesystem::status(info_file).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  ASSERT_EQ(info["tunnels"].size(), 1u);
  const json& t = info["tunnels"][0];
  // Parsing the printed token and then using it as a credential shows that it is complete as
  // printed and needs nothing added by the reader.
  auto token = token::Parse(t["token"].get<std::string>());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->TunnelID, kTunnel);
  EXPECT_EQ(token->Secret, kSecret);
  EXPECT_EQ(token->Edge, relay_->edge());
  EXPECT_EQ(Route("Bearer " + t["token"].get<std::string>()).status, 200);

  // SIGTERM ends it cleanly (under the sanitizers this also means no leaks).
  const int status = relay_->Stop();
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a relay killed
  // by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DevRelayTest, RouteApiAnswersByTunnelAndSecret) {
  // This tunnel has a secret but neither host name nor origin, so its credential is right and
  // there is still no route to give: 409, not 404.
  relay_->AddTunnel({{"tunnelId", "11111111-2222-4333-8444-555555555555"}, {"secret", "x"}});
  // No tunnelId is given, so the relay picks one and returns it in its answer. After the DELETE
  // the id is still remembered as deleted, which is what separates 410 from the 404 of an id that
  // was never added.
  auto gone = relay_->AddTunnel({{"secret", "y"}, {"hostname", "gone.test"}, {"origin", "x"}});
  ASSERT_EQ(relay_->Admin("DELETE", "/tunnels/" + gone["tunnelId"].get<std::string>()).status, 200);
  const struct {
    const char* name;
    std::string authorization;
    int status;
  } cases[] = {
      {"known tunnel, right secret", Bearer(kTunnel, kSecret), 200},
      {"token with surrounding blanks", "Bearer  " + token::Encode(kTunnel, kSecret, "e") + " ",
       200},
      {"wrong secret", Bearer(kTunnel, "wrong"), 403},
      {"unknown tunnel", Bearer("99999999-2222-4333-8444-555555555555", kSecret), 404},
      {"deleted tunnel", Bearer(gone["tunnelId"], "y"), 410},
      {"tunnel without a route", Bearer("11111111-2222-4333-8444-555555555555", "x"), 409},
      {"no credential", "", 401},
      {"not a token", "Bearer zf1.???", 401},
      {"other scheme", "Basic " + token::Encode(kTunnel, kSecret, "e"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Route(c.authorization);
    // The transport error is checked before the status, so a broken connection shows as itself and
    // not just as a status of 0. Refusals must be JSON as well, not only the 200s.
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.headers["content-type"], "application/json");
  }
  // Besides fetching the route, this request makes the good credential the latest one the edge has
  // seen. The loop ended with a "Basic" header, so the lastAuthorization check below depends on
  // this call coming after it.
  auto ok = Route(Bearer(kTunnel, kSecret)).Json();
  // The whole object is compared, so an extra member in the answer, such as the secret, would fail
  // the test.
  EXPECT_EQ(ok, (json{{"tunnelId", kTunnel},
                      {"hostname", "app.example.test"},
                      {"origin", "http://127.0.0.1:3000"}}));
  // The last credential is there for tests to read.
  EXPECT_EQ(relay_->Admin("GET", "/edge").Json()["lastAuthorization"], Bearer(kTunnel, kSecret));
}

TEST_F(DevRelayTest, CertificateVerifiesForLoopbackNamesOnly) {
  EXPECT_EQ(Route(Bearer(kTunnel, kSecret), "localhost").status, 200);
  auto wrong = Route(Bearer(kTunnel, kSecret), "example.com");
  // Status 0 means no HTTP answer was read; the error text must place the failure in the TLS
  // handshake, not in connecting or reading.
  EXPECT_EQ(wrong.status, 0);
  EXPECT_NE(wrong.error.find("handshake"), std::string::npos) << wrong.error;
  // Without the test CA the relay is not trusted.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  // This works only because the variable is read again for each fetch; a trust store loaded once
  // per process would still accept the relay here.
  EXPECT_EQ(Route(Bearer(kTunnel, kSecret)).status, 0);
}

TEST_F(DevRelayTest, RouteChangesThroughTheAdminApi) {
  // Posting a known tunnelId updates that tunnel and leaves members that are not named alone: no
  // secret is sent, yet the old credential still gets the route.
  relay_->AddTunnel(
      {{"tunnelId", kTunnel}, {"hostname", "new.test"}, {"origin", "http://[::1]:1"}});
  auto route = Route(Bearer(kTunnel, kSecret)).Json();  // the secret stayed
  EXPECT_EQ(route["hostname"], "new.test");
  EXPECT_EQ(route["origin"], "http://[::1]:1");
  // An empty host name takes the route away, even though the origin set just before is still
  // there.
  relay_->AddTunnel({{"tunnelId", kTunnel}, {"hostname", ""}});
  EXPECT_EQ(Route(Bearer(kTunnel, kSecret)).status, 409);
}

TEST_F(DevRelayTest, ScriptedEdgeAnswers) {
  const std::string good = Bearer(kTunnel, kSecret);
  // One scripted answer, then the normal one again.
  ASSERT_EQ(relay_->Admin("PUT", "/edge", {{"status", 500}, {"count", 1}}).status, 200);
  // The count of 1 is used up by this request, so the same request on the next line is answered
  // normally.
  EXPECT_EQ(Route(good).status, 500);
  EXPECT_EQ(Route(good).status, 200);

  // A scripted route is sent as it stands, even for a refused credential.
  ASSERT_EQ(relay_
                ->Admin("PUT", "/edge",
                        {{"status", 200}, {"route", {{"hostname", "h"}, {"origin", "o"}}}})
                .status,
            200);
  // This script has no count, so it stays in force until DELETE /edge, and it answers before the
  // credential is looked at.
  EXPECT_EQ(Route("").Json(), (json{{"hostname", "h"}, {"origin", "o"}}));
  EXPECT_EQ(Route(good).Json(), (json{{"hostname", "h"}, {"origin", "o"}}));  // sticky
  ASSERT_EQ(relay_->Admin("DELETE", "/edge").status, 200);
  // With the script gone the credential check is back, and a request without one is refused.
  EXPECT_EQ(Route("").status, 401);

  // Without a "status" the scripted body goes out with 200, so a client sees a success it cannot
  // parse.
  ASSERT_EQ(relay_->Admin("PUT", "/edge", {{"body", "<html>garbage"}, {"count", 1}}).status, 200);
  auto garbage = Route(good);
  EXPECT_EQ(garbage.status, 200);
  EXPECT_EQ(garbage.body, "<html>garbage");

  // A route longer than a client's 64 KiB read limit.
  ASSERT_EQ(relay_->Admin("PUT", "/edge", {{"padBytes", 70000}, {"count", 1}}).status, 200);
  // 70000 bytes of padding exceed 64 KiB, which is 65536. The padded body must still parse and
  // keep its host name, so a client that fails on it does so because of the length and not the
  // syntax.
  auto padded = Route(good);
  EXPECT_GT(padded.body.size(), 70000u);
  EXPECT_EQ(padded.Json()["hostname"], "app.example.test");

  // A body cut off inside: the header promises more than arrives.
  ASSERT_EQ(relay_->Admin("PUT", "/edge", {{"cutAfter", 10}, {"count", 1}}).status, 200);
  // The fetch returns what arrived together with an error: status 200, the first 10 body bytes,
  // and a Content-Length still stating the full size. That mismatch is how a client can tell a cut
  // body from a short one.
  auto cut = Route(good);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.size(), 10u);
  EXPECT_NE(cut.error, "");
  EXPECT_GT(std::stoul(cut.headers["content-length"]), 10u);
}

TEST_F(DevRelayTest, PublicEntryRoutesByHost) {
  // No session has registered a proxy: the tunnel's own host has no session, others are unknown.
  EXPECT_EQ(Public("app.example.test").status, 502);
  // Letter case and port do not count when hosts are matched: "APP.example.test:8080" is looked up
  // as "app.example.test" and gets the same 502.
  EXPECT_EQ(Public("APP.example.test:8080").status, 502);
  EXPECT_EQ(Public("other.test").status, 404);
  // Refused requests count too, the unknown host included: one for each of the three calls above.
  EXPECT_EQ(relay_->Admin("GET", "/counters").Json()["publicRequests"], 3);
}

TEST_F(DevRelayTest, AdminRejectsMalformedRequests) {
  const struct {
    const char* method;
    const char* target;
    json body;
    int status;
  } cases[] = {
      {"POST", "/faults/login", json::object(), 400},
      {"POST", "/faults/login", {{"error", "nope"}, {"count", 2}}, 200},
      {"POST", "/faults/login", {{"error", "nope"}, {"count", "2"}}, 400},
      {"POST", "/faults/login-delay", {{"delayMs", -1}}, 200},
      {"POST", "/faults/login-delay", json::object(), 400},
      {"POST", "/faults/close-after-login", {{"count", 1}}, 200},
      {"POST", "/faults/newproxy", {{"silent", true}}, 200},
      {"POST", "/faults/newproxy", json::object(), 400},
      {"POST", "/faults/v2-hello", {{"algorithm", "aes-256-gcm"}, {"count", 1}}, 200},
      {"POST", "/faults/v2-hello", {{"serverRandomBytes", 16}, {"omitHello", true}}, 200},
      {"POST", "/faults/v2-hello", {{"algorithm", 5}}, 400},
      {"POST", "/faults/v2-hello", {{"serverRandomBytes", -1}}, 400},
      {"POST", "/faults/v2-hello", {{"serverRandomBytes", 2000}}, 400},
      {"POST", "/faults/v2-hello", {{"pongForLoginResp", "yes"}}, 400},
      {"POST", "/faults/bogus", json::object(), 404},
      {"DELETE", "/faults", nullptr, 200},
      {"PUT", "/edge", {{"status", 5}}, 400},
      {"PUT", "/modes", {{"workConn", "sometimes"}}, 400},
      {"PUT", "/modes", {{"splitFrames", "yes"}}, 400},
      {"PUT", "/modes", {{"fast", true}}, 400},
      {"PUT", "/edge", {{"cutAfter", "x"}}, 400},
      {"POST", "/tunnels", {{"hostname", 5}}, 400},
      {"POST", "/tunnels", {{"tunnelId", "0F4C8A2E-1B3D-4E5F-8A9B-0C1D2E3F4A5B"}}, 400},
      {"DELETE", "/tunnels/nope", nullptr, 404},
      {"GET", "/last/login", nullptr, 404},
      {"GET", "/last/newproxy", nullptr, 404},
      {"GET", "/last/client-hello", nullptr, 404},
      {"GET", "/last/server-hello", nullptr, 404},
      {"POST", "/sessions/kill", nullptr, 200},
      {"GET", "/nope", nullptr, 404},
  };
  // The rows run in order against one relay, so faults accepted early stay set until the DELETE
  // /faults row. The /last rows expect 404 because no connector has logged in to this relay.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(relay_->Admin(c.method, c.target, c.body).status, c.status);
  }
  // Admin() takes a json value and so cannot send broken JSON; this request is put together by
  // hand to carry the unfinished array "[1".
  HttpRequest not_json;
  not_json.method = "POST";
  not_json.target = "/tunnels";
  not_json.body = "[1";
  EXPECT_EQ(Fetch(relay_->admin_address(), not_json).status, 400);
}

TEST_F(DevRelayTest, WaitReturnsWhenTheCounterPasses) {
  // The counter starts at 0, which is not above 0, so the wait runs its full 50 ms and answers 408
  // with the value it last saw.
  auto timed_out = relay_->Admin("GET", "/wait?counter=edgeRequests&above=0&timeoutMs=50");
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_EQ(timed_out.Json()["value"], 0);

  // The wait blocks its caller, so it runs on a thread of its own while this one makes the
  // requests.
  auto waiter = std::async(std::launch::async, [&] {
    return relay_->WaitCounter("edgeRequests", 1, std::chrono::seconds(20));
  });
  // One request brings the counter to 1, which is not above 1; the second brings it to 2 and ends
  // the wait. The wait compares the value and not a change, so it does not matter whether it
  // starts before or after these requests.
  EXPECT_EQ(Route("").status, 401);
  EXPECT_EQ(Route("").status, 401);
  EXPECT_EQ(waiter.get(), 2);
}

// Status 2 stands for a command line that cannot be understood: an unknown option, a missing
// value, a bad mode word. Status 1 stands for a well-formed option whose value is refused, such as
// an address that is not loopback, port 99999 or a malformed tunnel id.
TEST(DevRelayCommandLine, RefusesBadArguments) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--admin", "0.0.0.0:0"}, 1},
      {{"--edge", "127.0.0.1:99999"}, 1},
      {{"--bogus"}, 2},
      {{"--host"}, 2},
      {{"--tunnel", "not-a-uuid,s,h,o"}, 1},
      {{"--work-conn", "sometimes"}, 2},
      {{"--split-frames=yes"}, 2},
  };
  const std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    std::string cmd = std::string(DEVRELAY_PATH) + " --state " + dir;
    for (const auto& a : c.args) cmd += " " + a;
    cmd += " >/dev/null 2>&1";
    // std::system runs the line through the shell, which handles the redirection, and returns a
    // wait status to decode. The arguments are joined unquoted, so a case must not contain blanks
    // or shell characters.
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << cmd;
  }
}

// The modes given at start show in the admin API, which changes them member by member.
TEST(DevRelayModes, StartFromTheCommandLineAndChangeThroughTheAdminApi) {
  // The fixture's relay starts without these options, so this test starts its own.
  auto relay =
      DevRelayProcess::Start(DEVRELAY_PATH, {"--work-conn", "per-request", "--split-frames"});
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Admin("GET", "/modes").Json(),
            (json{{"workConn", "per-request"}, {"splitFrames", true}}));
  // Only splitFrames is named, so workConn must keep the value from the command line.
  auto set = relay->Admin("PUT", "/modes", {{"splitFrames", false}});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.Json(), (json{{"workConn", "per-request"}, {"splitFrames", false}}));
  // A refused change changes nothing.
  EXPECT_EQ(relay->Admin("PUT", "/modes", {{"workConn", "kept"}, {"splitFrames", 1}}).status, 400);
  // The refused body also named workConn; finding the old value shows that the body is checked as
  // a whole before any of it is applied.
  EXPECT_EQ(relay->Admin("GET", "/modes").Json()["workConn"], "per-request");
}

TEST(DevRelayCertificates, KeepTheCaAndIssueAServerCertificateItSigns) {
  const std::string dir = ::testing::TempDir() + "/devrelay-certs";
  // The temporary folder can outlive a run, and a CA left there would be reused, so `first` would
  // not test creating one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto first = WriteTestCertificates(dir, "relay.test");
  ASSERT_TRUE(first) << first.error().text();
  const std::string ca = read(first->ca_cert);
  // The second call finds the first one's files. The CA must come out byte for byte the same, so
  // that clients already trusting it go on doing so.
  auto second = WriteTestCertificates(dir, "relay.test");
  ASSERT_TRUE(second);
  EXPECT_EQ(read(second->ca_cert), ca);
  EXPECT_EQ(std::filesystem::status(dir + "/server.key").permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  FILE* cf = std::fopen(second->ca_cert.c_str(), "r");
  FILE* sf = std::fopen(second->server_cert.c_str(), "r");
  X509* ca_cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  X509* server = PEM_read_X509(sf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  std::fclose(sf);
  ASSERT_TRUE(ca_cert && server);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, so ca_cert still has to be freed below.
  X509_STORE_add_cert(store, ca_cert);
  for (const char* name : {"relay.test", "localhost", "other.test"}) {
    // A context serves one verification, so each name gets a new one.
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, server, nullptr);
    // Setting a host makes X509_verify_cert check the name as well as the chain; length 0 means
    // the name ends at its NUL. "localhost" passes although only "relay.test" was asked for, while
    // "other.test" must fail on its name alone.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), name, 0);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, std::string(name) != "other.test") << name;
    X509_STORE_CTX_free(ctx);
  }
  X509_STORE_free(store);
  X509_free(ca_cert);
  X509_free(server);
}

}  // namespace
}  // namespace devrelay

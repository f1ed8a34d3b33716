/*
 * Checks client authentication from the digest function up to the two credential setters. Setter
 * calls are coroutines, so the tests pass them through a helper that drives each one to its end on
 * a private io_context before the message is inspected. Token tests feed messages from the setting
 * side into the verifying side of the same class. OIDC tests talk real HTTP to a small loopback
 * server, which runs on its own thread and records requests under a mutex. Temporary files stand
 * behind the "file" value sources.
 */
#include "tunnel/pkg/auth/auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "tunnel-lib/msg/json/message.h"
#include "tunnel/pkg/auth/oidc.h"

namespace trl::auth {
namespace {

namespace asio = boost::asio;
using common::Task;

// Expected digests computed with coreutils' md5sum over the concatenated text.
TEST(GetAuthKey, MatchesIndependentMD5) {
  struct Case {
    std::string token;
    std::int64_t timestamp;
    std::string_view key;
  };
  const Case cases[] = {
      {"zf-relay-26", 1700000000, "b9b2e87d8fd680805c6699d45562dc39"},
      {"", 42, "a1d0c6e83f027327d8461063f4ac58a6"},  // empty token: the digits alone
      {"abc", -5, "f757776b2da242ed78ef5913acd53eca"},
      {"tok", 0, "d30addad326b564602ae475da6541e8d"},
      // RFC 1321's last test vector, split between token and timestamp.
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789", 0,
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the token is
  // printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(GetAuthKey(c.token, c.timestamp), c.key) << c.token;
}

// Runs one setter call to its end on a fresh io_context.
common::Result<void> Await(Task<common::Result<void>> call) {
  // The call holds references to the caller's message, which stays valid because this function
  // returns only after run() has finished.
  asio::io_context io;
  // Starts as a failure, so a call whose completion handler did not run is reported as an error
  // instead of passing as success.
  common::Result<void> result = common::Error("never finished");
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, common::Result<void> r) {
    // Rethrowing here carries an exception from the coroutine out through io.run() and into the
    // test body.
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  return result;
}

// Takes one message set through four setters: no scopes, misspelt scopes, both scopes, and a
// different token on the verifying side.
TEST(TokenAuth, ScopesDecideWhatCarriesTheKey) {
  // The fixed clock says 77 while the login carries 1700000000, so a login stamped or keyed from
  // the clock would show up in the checks below.
  TokenAuthSetterVerifier none({}, "zf-relay-26", [] { return std::int64_t{77}; });
  msg::Login login;
  login.Timestamp = 1700000000;
  ASSERT_TRUE(Await(none.SetLogin(login)));
  EXPECT_EQ(login.Timestamp, 1700000000);
  EXPECT_EQ(login.PrivilegeKey, "b9b2e87d8fd680805c6699d45562dc39");
  EXPECT_TRUE(none.VerifyLogin(login));

  msg::Ping ping;
  msg::NewWorkConn nwc;
  nwc.RunID = "r";
  ASSERT_TRUE(Await(none.SetPing(ping)));
  ASSERT_TRUE(Await(none.SetNewWorkConn(nwc)));
  // An empty JSON object proves that the unset timestamp and key are left off the wire, not sent
  // as 0 and an empty string.
  EXPECT_EQ(trllib::msg::json::Marshal(ping), "{}");
  EXPECT_EQ(trllib::msg::json::Marshal(nwc), R"({"run_id":"r"})");
  EXPECT_TRUE(none.VerifyPing(ping));  // off scope: not checked

  // Scope names are matched with their exact case: "heartbeats" does not switch on "HeartBeats",
  // so the ping stays without a key.
  TokenAuthSetterVerifier wrong_case({"heartbeats", "newworkconns"}, "t",
                                     [] { return std::int64_t{77}; });
  ASSERT_TRUE(Await(wrong_case.SetPing(ping)));
  EXPECT_TRUE(ping.PrivilegeKey.empty());

  TokenAuthSetterVerifier both({"HeartBeats", "NewWorkConns"}, "t",
                               [] { return std::int64_t{77}; });
  // Reuses the ping that the two earlier setters left empty, so the values checked below can come
  // only from this call.
  ASSERT_TRUE(Await(both.SetPing(ping)));
  ASSERT_TRUE(Await(both.SetNewWorkConn(nwc)));
  EXPECT_EQ(ping.Timestamp, 77);
  EXPECT_EQ(ping.PrivilegeKey, GetAuthKey("t", 77));
  EXPECT_EQ(nwc.Timestamp, 77);
  EXPECT_EQ(nwc.PrivilegeKey, GetAuthKey("t", 77));
  EXPECT_TRUE(both.VerifyPing(ping));
  EXPECT_TRUE(both.VerifyNewWorkConn(nwc));

  // Verifying side: another token, a changed timestamp and a truncated key all fail.
  TokenAuthSetterVerifier other({"HeartBeats", "NewWorkConns"}, "other");
  // This verifier has the default clock, which plays no part here: the key is recomputed from the
  // timestamp inside the message.
  auto l = other.VerifyLogin(login);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "token in login doesn't match token from configuration");
  auto p = other.VerifyPing(ping);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "token in heartbeat doesn't match token from configuration");
  auto w = other.VerifyNewWorkConn(nwc);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "token in NewWorkConn doesn't match token from configuration");
  msg::Login moved = login;
  // The digest covers the timestamp too, so the key made for 1700000000 does not fit 1700000001.
  moved.Timestamp += 1;
  EXPECT_FALSE(none.VerifyLogin(moved));
  msg::Login cut = login;
  // Leaves 31 of the 32 digits; a key that is merely a prefix of the right one must not match.
  cut.PrivilegeKey.pop_back();
  EXPECT_FALSE(none.VerifyLogin(cut));
}

// Owns a file in the temporary directory for the length of a scope. The process id keeps parallel
// test processes apart and the counter keeps files within one process apart.
class TempFile {
 public:
  explicit TempFile(std::string_view content)
      : path_(std::filesystem::temp_directory_path() /
              ("trl-auth-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before the constructor returns.
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  // Shared by all instances and incremented before use, so the first file of a process ends in
  // "-1". It is a plain int, which suits creation from one thread at a time.
  static inline int n_ = 0;
  std::filesystem::path path_;
};

// Alters a single config step by step, so each check depends on the fields left by the steps
// before it.
TEST(BuildClientAuth, MethodsTokenSourcesAndErrors) {
  EXPECT_EQ(BuildClientAuth(nullptr).error().text(), "auth config is nil");

  config::AuthClientConfig cfg;
  cfg.Method = "basic";
  EXPECT_EQ(BuildClientAuth(&cfg).error().text(), "unsupported auth method: basic");

  cfg.Method = "token";
  // An empty token is accepted by the token method and simply gives an empty encryption key.
  auto empty = BuildClientAuth(&cfg);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->EncryptionKey(), "");
  ASSERT_TRUE(std::dynamic_pointer_cast<TokenAuthSetterVerifier>(empty->Setter));

  // The white space around the value must be gone from the key. Token is set as well, to show that
  // the source takes precedence over it.
  TempFile file("  from-file\n");
  cfg.Token = "configured";
  cfg.TokenSource = config::ValueSource{"file", config::FileSource{file.path()}, std::nullopt};
  auto from_file = BuildClientAuth(&cfg);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key, "from-file");

  cfg.TokenSource->File->Path = file.path() + ".missing";
  auto missing = BuildClientAuth(&cfg);
  ASSERT_FALSE(missing);
  // Compares just the prefix, as the rest of the text describes the file failure itself.
  EXPECT_TRUE(missing.error().text().starts_with("failed to resolve auth.tokenSource: "));
  cfg.TokenSource = config::ValueSource{"exec", std::nullopt, config::ExecSource{"cat", {}, {}}};
  EXPECT_EQ(BuildClientAuth(&cfg).error().text(),
            "failed to resolve auth.tokenSource: unsupported value source type: exec");

  // With the source removed, the literal "configured" counts again, which the key check below
  // relies on.
  cfg.TokenSource.reset();
  cfg.Method = "oidc";
  // Building succeeds although no token endpoint is set; the provider reports a missing URL when a
  // token is first requested.
  auto oidc = BuildClientAuth(&cfg);
  ASSERT_TRUE(oidc);
  EXPECT_EQ(oidc->key, "configured");  // the token's bytes, whatever the method
  ASSERT_TRUE(std::dynamic_pointer_cast<OidcAuthProvider>(oidc->Setter));
}

// A token endpoint on loopback: answers each connection with `status` and `body` and keeps
// the requests it saw.
class TokenEndpoint {
 public:
  // Port 0 lets the system choose a free port, which url() reads back. Listening starts before the
  // thread does, so a client that connects at once is queued. The thread is started in the body
  // because mu_ and requests_ are declared after thread_ and must exist before Serve uses them.
  TokenEndpoint(int status, std::string body) : status_(status), body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TokenEndpoint() {
    // A blocked accept is not woken by closing the socket; a last connection wakes it.
    stopping_ = true;
    // stopping_ is already set when this connection arrives, so Serve leaves its loop and the join
    // below can return.
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/token";
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time with blocking calls, until accept fails or the destructor's
  // wake-up connection arrives.
  void Serve() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      asio::streambuf buf;
      // Returns the length up to and including the blank line, though the buffer may already hold
      // part of the request body behind it.
      const std::size_t head = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string req(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head);
      std::size_t length = 0;
      if (auto at = req.find("Content-Length: "); at != std::string::npos) {
        // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
        // digits.
        length = std::stoul(req.substr(at + 16));
      }
      buf.consume(head);
      // Reads just the missing part: with a length of 50 and 20 bytes buffered, 30 more. The
      // comparison also keeps the unsigned subtraction from wrapping.
      if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()), ec);
      req.append(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is sent, so a test whose call has returned finds its request
        // in the list.
        requests_.push_back(req);
      }
      const std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                               body_;
      asio::write(s, asio::buffer(resp), ec);
    }
  }

  int status_;
  std::string body_;
  // Must be declared before the acceptor built on it. It is never run, as the server uses
  // synchronous operations throughout.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  // Written by the destroying thread and read by the server thread, hence atomic.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The secret and the extra parameter contain "&" and a space, so missing escaping would change the
// expected header and form.
TEST(OidcAuth, ClientCredentialsGrantFillsTheKeyAndIsReused) {
  TokenEndpoint endpoint(200,
                         R"({"access_token":"tok-1","token_type":"bearer","expires_in":3600})");
  config::AuthOIDCClientConfig cfg;
  cfg.ClientID = "id";
  cfg.ClientSecret = "s&cret";
  cfg.Audience = "relay";
  cfg.TokenEndpointURL = endpoint.url();
  cfg.AdditionalEndpointParams = config::StringMap{{"resource", "a b"}};
  OidcAuthProvider provider({"HeartBeats"}, cfg);
  msg::Login login;
  ASSERT_TRUE(Await(provider.SetLogin(login)));
  EXPECT_EQ(login.PrivilegeKey, "tok-1");
  msg::Ping ping;
  // The token was announced for 3600 seconds and is kept for 3590, so this call is answered
  // without a second request.
  ASSERT_TRUE(Await(provider.SetPing(ping)));
  EXPECT_EQ(ping.PrivilegeKey, "tok-1");
  msg::NewWorkConn nwc;  // scope off
  ASSERT_TRUE(Await(provider.SetNewWorkConn(nwc)));
  EXPECT_TRUE(nwc.PrivilegeKey.empty());
  const auto reqs = endpoint.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the cached token served the heartbeat
  EXPECT_TRUE(reqs[0].starts_with("POST /token HTTP/1.1\r\n"));
  EXPECT_NE(reqs[0].find("Authorization: Basic " + common::base64::EncodeStd("id:s%26cret")),
            std::string::npos);
  // The order is fixed by the code: grant type, audience, scope, extra parameters. Scope is not
  // configured and therefore absent, and a space is written as "%20".
  EXPECT_TRUE(
      reqs[0].ends_with("\r\n\r\ngrant_type=client_credentials&audience=relay&resource=a%20b"));
}

TEST(OidcAuth, FailuresAreReportedNeverPretended) {
  TokenEndpoint refusing(401, R"({"error":"invalid_client"})");
  TokenEndpoint tokenless(200, R"({"token_type":"bearer"})");
  struct Case {
    std::string url;
    std::string_view error;
  };
  // One row for each way to fail: no URL, an HTTP error status, a success answer without a token,
  // and a URL scheme the client does not allow.
  const Case cases[] = {
      {"", "couldn't generate OIDC token for login: no OIDC token endpoint URL is configured"},
      {refusing.url(),
       "couldn't generate OIDC token for login: oauth2: cannot fetch token: status 401"},
      {tokenless.url(),
       "couldn't generate OIDC token for login: oauth2: server response missing access_token"},
      {"file:///etc/passwd",
       "couldn't generate OIDC token for login: oauth2: token request failed: "
       "Unsupported protocol"},
  };
  for (const auto& c : cases) {
    config::AuthOIDCClientConfig cfg;
    cfg.TokenEndpointURL = c.url;
    OidcAuthProvider provider({}, cfg);
    msg::Login login;
    auto r = Await(provider.SetLogin(login));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // A failed call must leave the message without a credential.
    EXPECT_TRUE(login.PrivilegeKey.empty());
  }

  // No endpoint URL is set here, so success shows that the token source is consulted before the
  // endpoint. The newline is trimmed from the credential.
  TempFile token_file("jwt-from-file\n");
  config::AuthOIDCClientConfig cfg;
  cfg.TokenSource = config::ValueSource{"file", config::FileSource{token_file.path()}, {}};
  OidcAuthProvider provider({}, cfg);
  msg::Login login;
  ASSERT_TRUE(Await(provider.SetLogin(login)));
  EXPECT_EQ(login.PrivilegeKey, "jwt-from-file");
}

}  // namespace
}  // namespace trl::auth

// Proxy negotiation against real proxies (tinyproxy, microsocks, stunnel4 in front of
// tinyproxy) and against small stubs for NTLM and for bytes sent right after the answer.
#include "tunnel-lib/net/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "common/base64.h"
#include "tunnel-lib/net/ntlm.h"
#include "tunnel-lib/net/testing/child_process.h"
#include "tunnel-lib/net/testing/relay_stub.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace trllib::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using common::Result;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using testing::ChildProcess;
using testing::TestPki;
using namespace std::string_literals;
using common::kTuple;

// A server-first target: says "HELLO\n" on accept, then echoes.
class GreetingTarget {
 public:
  // Port 0 lets the system pick a free port, which addr() then reads back. The accept loop uses
  // this object's members, so the target has to outlive it; Stop() ends the loop.
  explicit GreetingTarget(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    common::Spawn(io.get_executor(), Accept());
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Closing the acceptor fails the pending accept, which ends Accept(); closing a socket fails its
  // pending read, which ends its Echo().
  void Stop() {
    acceptor_.close();
    for (auto& w : sockets_) {
      if (auto s = w.lock()) s->close();
    }
  }

 private:
  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      sockets_.push_back(sock);
      // The Echo coroutine holds the shared pointer that keeps the socket alive. The list has weak
      // pointers only, so a finished connection frees its socket and Stop() skips it.
      common::Spawn(acceptor_.get_executor(), Echo(sock));
    }
  }
  static Task<void> Echo(std::shared_ptr<tcp::socket> s) {
    // The length of 6 leaves out the literal's terminating zero byte, which would otherwise arrive
    // ahead of the echo.
    co_await asio::async_write(*s, asio::buffer("HELLO\n", 6), kTuple);
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      co_await asio::async_write(*s, asio::buffer(buf, n), kTuple);
    }
  }
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<tcp::socket>> sockets_;
};

// Checks that `conn` leads to a GreetingTarget: the greeting first (nothing of it lost), then
// an echo.
Task<std::string> GreetingAndEcho(common::Stream& conn) {
  // The ping goes out only after all 6 greeting bytes are in, so a byte swallowed by the proxy
  // negotiation cannot be made up for by echoed data. On failure the error text is returned in
  // place of the data and shows up in the caller's comparison.
  std::string hello(6, '\0');
  if (auto r = co_await common::ReadFull(conn, asio::buffer(hello)); !r) co_return r.error().text();
  std::string ping = "ping";
  if (auto w = co_await common::WriteAll(conn, asio::buffer(ping)); !w) co_return w.error().text();
  std::string pong(4, '\0');
  if (auto r = co_await common::ReadFull(conn, asio::buffer(pong)); !r) co_return r.error().text();
  co_return hello + pong;
}

// Runs the path from URL text to connected stream: the parsed scheme selects the negotiation, and
// credentials are passed on even when absent. The parameters are references held across
// suspension, so await the call in the expression that creates its arguments.
Task<Result<StreamPtr>> DialVia(const std::string& proxyURL, const std::string& target) {
  auto parsed = ParseProxyURL(proxyURL);
  if (!parsed) co_return parsed.error();
  std::vector<DialOption> opts = {WithProxy(parsed->type, parsed->addr),
                                  WithProxyAuth(parsed->auth)};
  co_return co_await DialContext(common::Context::Background(), target, opts);
}

// Starts the real proxies as child processes on loopback ports and keeps their configurations and
// logs in the directory of pki_. A test can chain them, since each start function returns the port
// to dial.
class Proxies : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = pki_.dir() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // child process is started on the file.
    std::ofstream(path) << text;
    return path;
  }
  // tinyproxy in the foreground with Basic credentials user:pass; returns its port.
  unsigned short StartTinyproxy() {
    const unsigned short port = testing::FreePort();
    const std::string conf = Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                         "\nListen 127.0.0.1\nTimeout 30\n"
                                                         "MaxClients 16\nBasicAuth user pass\n"
                                                         "LogLevel Info\n");
    children_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, pki_.dir() + "/tinyproxy.log"));
    // EXPECT is used because ASSERT needs a function returning void; after a failed start the port
    // is still returned and the test goes on.
    EXPECT_TRUE(testing::WaitForPort(port)) << "tinyproxy did not start";
    return port;
  }
  unsigned short StartMicrosocks() {
    const unsigned short port = testing::FreePort();
    // The -u and -P options make the proxy demand a user and password, so a client that offers no
    // credentials is turned away while the method is being chosen.
    children_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                                 "user", "-P", "pass"},
        pki_.dir() + "/microsocks.log"));
    EXPECT_TRUE(testing::WaitForPort(port)) << "microsocks did not start";
    return port;
  }
  // stunnel4 terminating TLS (a certificate for 127.0.0.1) in front of `backend`.
  unsigned short StartStunnel(unsigned short backend) {
    const unsigned short port = testing::FreePort();
    auto cert = pki_.Issue("stunnel", {"127.0.0.1"});
    // Running in the foreground keeps stunnel4 in the process that ChildProcess started. The
    // global settings have to stand before the [proxy] section, which holds the settings of the
    // one service.
    const std::string conf = Write(
        "stunnel.conf",
        "foreground = yes\npid =\ndebug = 4\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
            "\nconnect = 127.0.0.1:" + std::to_string(backend) + "\ncert = " + cert.cert +
            "\nkey = " + cert.key + "\n");
    children_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"stunnel4", conf},
                                                       pki_.dir() + "/stunnel.log"));
    EXPECT_TRUE(testing::WaitForPort(port)) << "stunnel4 did not start";
    return port;
  }

  // Members are destroyed in reverse order, so children_ goes before pki_, whose directory holds
  // the files the processes were given. Keep this order.
  TestPki pki_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(Proxies, HttpConnectThroughTinyproxyWithBasicCredentials) {
  const unsigned short port = StartTinyproxy();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  RunTask([&](asio::io_context& io) -> Task<void> {
    GreetingTarget target(io);
    auto conn = co_await DialVia("http://user:pass@" + proxy, target.addr());
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await GreetingAndEcho(**conn), "HELLO\nping");
    (*conn)->Close();

    // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"http://user:wrong@" + proxy, "401"}, {"http://" + proxy, "407"}};
    // The error text is compared in full, so the proxy's own status has to pass through unchanged:
    // the URL without credentials must give "StatusCode [407]", the one with the wrong password
    // "StatusCode [401]".
    for (const auto& [url, status] : refusals) {
      auto refused = co_await DialVia(url, target.addr());
      CO_ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "DialTcpByHttpProxy error, StatusCode [" + status + "]");
    }
    target.Stop();
  });
}

TEST_F(Proxies, WssThroughTinyproxyStartsTlsAfterTheConnectAnswer) {
  const unsigned short port = StartTinyproxy();
  auto cert = pki_.Issue("relay", {"relay.test"});
  TestPki::TrustOnly(pki_.caCert());
  RunTask([&](asio::io_context& io) -> Task<void> {
    auto relay = testing::RelayStub::Start(io.get_executor(), {cert, true, ""});
    auto tls = NewSystemTLSConfig("relay.test");
    CO_ASSERT_TRUE(tls);
    // The websocket upgrade has to travel inside TLS, hence its 110 against the 100 of TLS. Both
    // have to wait for the proxy's answer to CONNECT.
    std::vector<DialOption> opts = {WithTLSConfigAndPriority(*tls, 100),
                                    WithAfterHook({110, DialHookWebsocket("relay.test")}),
                                    WithProxy("http", "127.0.0.1:" + std::to_string(port)),
                                    WithProxyAuth(ProxyAuth{"user", "pass"})};
    auto conn = co_await DialContext(common::Context::Background(), relay->addr(), opts);
    CO_ASSERT_TRUE(conn);
    // The second string is sized from the first, 17 bytes here, so ReadFull returns once exactly
    // the echoed message is in.
    std::string msg = "through the proxy", got(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await common::WriteAll(**conn, asio::buffer(msg)));
    CO_ASSERT_TRUE(co_await common::ReadFull(**conn, asio::buffer(got)));
    EXPECT_EQ(got, msg);
    // The count is asserted before element 0 is used. A first byte of 0x16 is a TLS handshake
    // record, which shows that the relay got the ClientHello first and none of the CONNECT text
    // meant for the proxy.
    CO_ASSERT_TRUE(relay->connections().size() == 1u);
    EXPECT_EQ(relay->connections()[0]->firstBytes[0], '\x16');
    EXPECT_EQ(relay->connections()[0]->sni, "relay.test");
    (*conn)->Close();
    relay->Stop();
  });
}

TEST_F(Proxies, Socks5ThroughMicrosocksWithUserAndPassword) {
  const unsigned short port = StartMicrosocks();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  RunTask([&](asio::io_context& io) -> Task<void> {
    GreetingTarget target(io);
    auto conn = co_await DialVia("socks5://user:pass@" + proxy, target.addr());
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await GreetingAndEcho(**conn), "HELLO\nping");
    (*conn)->Close();

    // The two refusals come from different stages: here the proxy accepts the user and password
    // method and then rejects the values, while without credentials no common method is found.
    // Both texts name the proxy first and the target after the arrow.
    auto wrong = co_await DialVia("socks5://user:nope@" + proxy, target.addr());
    CO_ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "socks connect tcp " + proxy + "->" + target.addr() +
                                        ": username/password authentication failed");
    auto none = co_await DialVia("socks5://" + proxy, target.addr());
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "socks connect tcp " + proxy + "->" + target.addr() +
                                       ": no acceptable authentication methods");
    target.Stop();
  });
}

TEST_F(Proxies, HttpsProxyIsStunnelInFrontOfTinyproxy) {
  // Tinyproxy comes first because stunnel4 needs its port as the backend.
  const unsigned short backend = StartTinyproxy();
  const unsigned short port = StartStunnel(backend);
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  RunTask([&](asio::io_context& io) -> Task<void> {
    GreetingTarget target(io);
    TestPki::TrustOnly(pki_.caCert());
    auto conn = co_await DialVia("https://user:pass@" + proxy, target.addr());
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await GreetingAndEcho(**conn), "HELLO\nping");
    (*conn)->Close();

    auto refused = co_await DialVia("https://user:bad@" + proxy, target.addr());
    CO_ASSERT_FALSE(refused);
    // The text names the plain HTTP negotiation, since the CONNECT exchange inside TLS reports its
    // refusals the same way.
    EXPECT_EQ(refused.error().text(), "DialTcpByHttpProxy error, StatusCode [401]");

    // Only the client's trust changes, while the proxy keeps running with the same certificate.
    // The dial now has to fail in the TLS handshake, before CONNECT, so no status code is
    // expected.
    TestPki::TrustOnly(pki_.otherCaCert());
    auto untrusted = co_await DialVia("https://user:pass@" + proxy, target.addr());
    CO_ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(),
              "TLS handshake with HTTPS proxy: tls: failed to verify certificate: unable to get "
              "local issuer certificate");
    target.Stop();
  });
}

// What the NTLM stub saw of the two requests.
struct NtlmSeen {
  std::string target, userAgent;
  bool negotiateOk = false;
  bool authenticateOk = false;
  // The first failed check of the authenticate message. It is also empty when no such message
  // arrived, so success has to be read from authenticateOk.
  std::string why;
};

// Reads two bytes, low byte first; the caller has to make sure both exist. Without the casts a
// byte such as 0x89 could be negative as a char and set the upper bits of the result.
std::uint32_t Le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8;
}
std::uint32_t Le32(const std::string& s, std::size_t at) {
  return Le16(s, at) | Le16(s, at + 2) << 16;
}
// A (length, offset) field of an NTLM message, checked against its size.
std::optional<std::string> Field(const std::string& m, std::size_t at) {
  // The two bytes between length and offset, the maximum length, are skipped. Testing the offset
  // first keeps the subtraction from wrapping: in a message of 100 bytes, offset 90 with length 20
  // fails because only 10 bytes are left.
  const std::size_t len = Le16(m, at), off = Le32(m, at + 4);
  if (off > m.size() || len > m.size() - off) return std::nullopt;
  return m.substr(off, len);
}

// An NTLM proxy: expects a negotiate message, answers 407 with a challenge (and a body the
// client must read past), checks the authenticate message against the challenge, then answers
// 200 with extra bytes in the same write and echoes.
Task<void> NtlmProxy(tcp::acceptor& acceptor, NtlmSeen& seen, std::string password) {
  auto [aec, s] = co_await acceptor.async_accept(kTuple);
  if (aec) co_return;
  // Both requests arrive on this one connection and share the buffer, because a read may already
  // have taken in bytes of the next request.
  beast::flat_buffer buf;
  http::request<http::string_body> first;
  if (auto [ec, n] = co_await http::async_read(s, buf, first, kTuple); ec) co_return;
  seen.target = std::string(first.target());
  seen.userAgent = std::string(first[http::field::user_agent]);
  const std::string auth1(first[http::field::proxy_authorization]);
  if (auth1.rfind("Negotiate ", 0) == 0) {
    const auto msg = common::base64::DecodeStd(auth1.substr(10));
    // The size test comes first so that the fixed offsets below it can be read. The message must
    // be type 1, carry the NTLM and Unicode flags, and have empty domain and workstation fields.
    seen.negotiateOk = msg && msg->size() >= 32 && msg->compare(0, 8, "NTLMSSP\0"s) == 0 &&
                       Le32(*msg, 8) == 1 && (Le32(*msg, 12) & ntlm::kNegotiateNTLM) &&
                       (Le32(*msg, 12) & ntlm::kNegotiateUnicode) && Le16(*msg, 16) == 0 &&
                       Le16(*msg, 24) == 0;
  }
  const std::string serverChallenge = "\x11\x22\x33\x44\x55\x66\x77\x88"s;
  // The s suffix is needed on literals with zero bytes: without it, this string would end at its
  // first byte.
  const std::string timestamp = "\x00\x80\x3e\xd5\xde\xb1\x9d\x01"s;
  // A list of (id, length, value) entries closed by four zero bytes. "TEST" takes 8 bytes in
  // UTF-16, so the size is 4 + 8 + 4 + 8 + 4 = 28.
  const std::string targetInfo = "\x02\x00\x08\x00"s + ntlm::UTF16LE("TEST") + "\x07\x00\x08\x00"s +
                                 timestamp + std::string(4, '\0');
  std::string challenge = "NTLMSSP\0"s + "\x02\x00\x00\x00"s + std::string(8, '\0');
  challenge += "\x05\x02\x89\xa2"s + serverChallenge + std::string(8, '\0');
  // Length and maximum length, both 28, then the offset. The header before the data is 20 + 20 + 8
  // = 48 bytes, so changing a field above means changing the 48 too.
  challenge += std::string{static_cast<char>(targetInfo.size()),
                           0,
                           static_cast<char>(targetInfo.size()),
                           0,
                           48,
                           0,
                           0,
                           0} +
               targetInfo;
  // Content-Length matches the 6 bytes of "denied". Left unread, they would be taken for the start
  // of the next answer.
  const std::string answer407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
      "Proxy-Authenticate: Negotiate " +
      common::base64::EncodeStd(challenge) + "\r\nContent-Length: 6\r\n\r\ndenied";
  co_await asio::async_write(s, asio::buffer(answer407), kTuple);

  http::request<http::string_body> second;
  if (auto [ec, n] = co_await http::async_read(s, buf, second, kTuple); ec) co_return;
  const std::string auth2(second[http::field::proxy_authorization]);
  const auto m = auth2.rfind("Negotiate ", 0) == 0 ? common::base64::DecodeStd(auth2.substr(10))
                                                   : std::nullopt;
  // Returns the first failed check, or an empty text. The order matters: sizes are tested before
  // offsets are read, and the password comes last, so a wrong one gives "NT proof" and nothing
  // earlier.
  auto check = [&]() -> std::string {
    if (!m || m->size() < 64 || m->compare(0, 8, "NTLMSSP\0"s) != 0 || Le32(*m, 8) != 3) {
      return "not an authenticate message";
    }
    const auto lm = Field(*m, 12), nt = Field(*m, 20), dom = Field(*m, 28), user = Field(*m, 36);
    if (!lm || !nt || !dom || !user) return "field out of bounds";
    if (*user != ntlm::UTF16LE("user") || *dom != ntlm::UTF16LE("DOM")) return "user or domain";
    if (*lm != std::string(24, '\0')) return "LM response must be zero with a server timestamp";
    // The NT response is a 16-byte proof, a 28-byte blob header and the echoed target info, so at
    // least 72 bytes here.
    if (nt->size() < 16 + 28 + targetInfo.size()) return "NT response too short";
    const std::string blob = nt->substr(16);
    if (blob.compare(0, 2, "\x01\x01") != 0) return "blob header";
    if (blob.substr(8, 8) != timestamp) return "blob does not carry the server timestamp";
    if (blob.find(targetInfo) != 28) return "blob does not carry the target info";
    ntlm::Bytes8 server{}, client{};
    std::memcpy(server.data(), serverChallenge.data(), 8);
    // The client picks its own challenge, so it is taken from the blob. With it the whole response
    // can be computed again from the expected password and compared byte by byte.
    std::memcpy(client.data(), blob.data() + 16, 8);
    const auto key = ntlm::NTOWFv2(password, "user", "DOM");
    std::uint64_t ft = 0;
    std::memcpy(&ft, timestamp.data(), 8);
    if (ntlm::NTLMv2Response(key, server, ft, client, targetInfo) != *nt) return "NT proof";
    return "";
  };
  seen.why = check();
  seen.authenticateOk = seen.why.empty();
  if (!seen.authenticateOk) {
    co_await asio::async_write(s, asio::buffer("HTTP/1.1 403 Forbidden\r\n\r\n"s), kTuple);
    co_return;
  }
  // A std::string is sent rather than a plain literal, whose buffer would include the terminating
  // zero byte.
  co_await asio::async_write(s, asio::buffer("HTTP/1.1 200 Connection established\r\n\r\nHELLO\n"s),
                             kTuple);
  char echo[64];
  auto [rec, n] = co_await s.async_read_some(asio::buffer(echo), kTuple);
  if (!rec) co_await asio::async_write(s, asio::buffer(echo, n), kTuple);
}

TEST(NtlmProxy, NegotiateChallengeAuthenticateAndNoBytesLost) {
  for (const std::string password : {"secret", "wrong"}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      NtlmSeen seen;
      common::Spawn(io.get_executor(), NtlmProxy(acceptor, seen, "secret"));
      const std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
      auto conn = co_await DialVia("ntlm://DOM%5Cuser:" + password + "@" + proxy, "relay.test:443");
      // The stub fills these fields before it sends its final status, so they are complete once
      // the dial has returned.
      EXPECT_EQ(seen.target, "relay.test:443");
      EXPECT_EQ(seen.userAgent, "");
      EXPECT_TRUE(seen.negotiateOk);
      if (password == "wrong") {
        CO_ASSERT_FALSE(conn);
        EXPECT_EQ(seen.why, "NT proof");
        EXPECT_EQ(conn.error().text(), "DialTcpByNTLMHttpProxy error, StatusCode [403]");
        co_return;
      }
      CO_ASSERT_TRUE(conn);
      EXPECT_TRUE(seen.authenticateOk) << seen.why;
      EXPECT_EQ(co_await GreetingAndEcho(**conn), "HELLO\nping");
      (*conn)->Close();
    });
  }
}

// Answers one CONNECT with 200 and the target's first bytes in the same write, then echoes.
Task<void> AnswerWithGreeting(tcp::acceptor& acceptor, std::string& request) {
  auto [aec, s] = co_await acceptor.async_accept(kTuple);
  if (aec) co_return;
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  if (auto [ec, n] = co_await http::async_read(s, buf, req, kTuple); ec) co_return;
  // The parsed head is written back out as text, so the test can compare the request line and the
  // headers with their order. This happens before the answer is sent, so the text is ready when
  // the dial returns.
  std::ostringstream text;
  text << req;
  request = text.str();
  co_await asio::async_write(s, asio::buffer("HTTP/1.1 200 OK\r\n\r\nHELLO\n"s), kTuple);
  char echo[64];
  auto [rec, n] = co_await s.async_read_some(asio::buffer(echo), kTuple);
  if (!rec) co_await asio::async_write(s, asio::buffer(echo, n), kTuple);
}

// A plain HTTP proxy stub whose 200 answer and the target's first bytes share one write.
TEST(HttpProxy, BytesRightAfterTheAnswerReachTheNextLayer) {
  RunTask([](asio::io_context& io) -> Task<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string request;
    common::Spawn(io.get_executor(), AnswerWithGreeting(acceptor, request));
    const std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto conn = co_await DialVia("http://u:p@" + proxy, "relay.test:8443");
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(co_await GreetingAndEcho(**conn), "HELLO\nping");
    EXPECT_EQ(request,
              "CONNECT relay.test:8443 HTTP/1.1\r\nHost: relay.test:8443\r\n"
              "User-Agent: Mozilla/5.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    (*conn)->Close();
  });
}

}  // namespace
}  // namespace trllib::net

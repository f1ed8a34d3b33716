// Plays a connector against the real devrelay program: TLS, the WebSocket at "/~!trl", yamux
// in the client role (or, on the edge's UDP port, TLS and yamux in a KCP session, or a QUIC
// connection and its streams), the login and the encrypted control stream, and work
// connections joined to a local origin; then sends public requests through the relay's public
// entry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <future>
#include <regex>
#include <thread>

#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "tools/devrelay/relay/login.h"
#include "tools/devrelay/testing.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/io/join.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"
#include "tunnel-lib/net/yamux/session.h"
#include "tunnel/pkg/msg/ctl.h"

namespace devrelay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace msg = trl::msg;
using asio::ip::tcp;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;
using nlohmann::json;
using testing::DevRelayProcess;
using testing::Fetch;
using testing::HttpRequest;

using common::kTuple;
// The tunnel the relay is started with; the tests derive the proxy name and the expected prefix of
// the run id from it.
constexpr char kTunnel[] = "0f4c8a2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kSecret[] = "s3cr3t";
constexpr char kHost[] = "app.example.test";

// Echoes what `conn` reads back into it until it ends.
Task<void> Echo(StreamPtr conn) {
  // One buffer serves the whole loop: each chunk is written out in full before the next read
  // overwrites it.
  std::vector<char> buf(16384);
  for (;;) {
    auto n = co_await common::ReadSome(*conn, asio::buffer(buf));
    if (!n || !co_await common::WriteAll(*conn, asio::buffer(buf.data(), *n))) break;
  }
  conn->Close();
}

// The local service behind the tunnel: answers with what it received (the request headers as
// JSON, or the body itself), and after an upgrade echoes raw bytes.
class Origin {
 public:
  // Port 0 lets the kernel pick a free port, which port() reports. Accept runs on `this`, so the
  // Origin must outlive it; closing the acceptor makes the pending accept fail and ends the loop.
  explicit Origin(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Close() { acceptor_.close(); }

 private:
  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Serve(common::TcpStream::Create(std::move(s))),
                     asio::detached);
    }
  }
  // Static and holding its connection by shared_ptr, so a connection can go on after the acceptor
  // is closed.
  static Task<void> Serve(std::shared_ptr<common::TcpStream> conn) {
    common::Stream& io = *conn;
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      // 64 << 20 is 64 MiB. Beast's default limit for a request body is 1 MiB, which the uploads
      // of 3 and 5 MiB would exceed.
      p.body_limit(64 << 20);
      auto [ec, n] = co_await http::async_read(io, buf, p, kTuple);
      if (ec) break;
      auto& req = p.get();
      if (req.count(http::field::upgrade) > 0) {
        http::response<http::empty_body> res(http::status::switching_protocols, 11);
        res.set(http::field::upgrade, req[http::field::upgrade]);
        res.set(http::field::connection, "Upgrade");
        co_await http::async_write(io, res, kTuple);
        // Reading the request may have taken bytes beyond its header into `buf`. They belong to
        // the upgraded stream and have to be echoed before Echo reads on, or the "early" in the
        // upgrade test would be lost.
        if (buf.size() > 0) co_await common::WriteAll(io, buf.data());
        co_await Echo(conn);
        co_return;
      }
      http::response<http::string_body> res(http::status::ok, 11);
      res.set("X-Origin", "1");
      // A request with a body gets that body back, which the upload tests compare. One without
      // gets a description of what arrived, which lets a test see the headers the relay set.
      if (!req.body().empty()) {
        res.body() = req.body();
      } else {
        json headers = json::object();
        for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
        res.body() = json{{"target", req.target()}, {"headers", headers}}.dump();
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(io, res, kTuple);
      // "/hang-up" answers as if it kept the connection, and then closes it.
      if (wec || !req.keep_alive() || req.target() == "/hang-up") break;
    }
    conn->Close();
  }

  tcp::acceptor acceptor_;
};

// How a TestConnector reaches the relay.
enum class Transport {
  kWss,   // TCP to the edge, TLS, the WebSocket, yamux
  kKcp,   // a KCP session to the edge's UDP port, TLS, yamux
  kQuic,  // a QUIC connection to the edge's UDP port, a stream per connection
};

// A minimal connector: one session over `transport`; work connections are joined to the
// origin. Its coroutines run on the test's network thread.
class TestConnector {
 public:
  TestConnector(asio::io_context& io, std::string edge, std::uint16_t origin_port,
                Transport transport = Transport::kWss)
      : io_(io),
        edge_(std::move(edge)),
        origin_port_(origin_port),
        transport_(transport),
        kick_(io) {}

  static msg::Login MakeLogin(const std::string& tunnel, const std::string& secret) {
    msg::Login l;
    l.Version = common::build::kTunnelClientVersion;
    l.Os = "linux";
    l.Arch = "amd64";
    // The key is made from this timestamp, so the two belong together: changing one afterwards
    // makes the token check fail.
    l.Timestamp = std::time(nullptr);
    l.PrivilegeKey = relay::PrivilegeKey(common::build::kLoginToken, l.Timestamp);
    l.Metas = {{"zf_tunnel", tunnel}, {"zf_secret", secret}};
    l.PoolCount = 1;
    return l;
  }

  // The session to the relay, without a stream yet.
  Task<Result<void>> Dial() {
    if (transport_ == Transport::kQuic) {
      trllib::net::quic::ClientTls tls;
      tls.server_name = "127.0.0.1";
      auto conn = co_await trllib::net::quic::Dial(edge_, std::move(tls));
      if (!conn) co_return conn.error();
      quic_ = *conn;
      co_return Result<void>{};
    }
    auto config = trllib::net::NewSystemTLSConfig("127.0.0.1");
    if (!config) co_return config.error();
    StreamPtr transport;
    if (transport_ == Transport::kKcp) {
      auto session = co_await trllib::net::kcp::Dial(edge_);
      if (!session) co_return session.error();
      transport = *session;
    } else {
      tcp::socket socket(io_);
      auto [cec] = co_await socket.async_connect(testing::ParseEndpoint(edge_), kTuple);
      if (cec) co_return Error("connect: " + cec.message());
      transport = common::TcpStream::Create(std::move(socket));
    }
    auto tls = trllib::net::TlsStream::Client(transport, *config);
    if (auto r = co_await tls->Handshake(); !r) co_return r.error();
    transport = tls;
    if (transport_ == Transport::kWss) {
      trllib::net::WebSocketStream::Request request{"127.0.0.1", "/~!trl", "https://127.0.0.1"};
      auto ws = co_await trllib::net::WebSocketStream::Connect(tls, std::move(request));
      if (!ws) co_return ws.error();
      transport = *ws;
    }
    auto mux = trllib::yamux::Session::Client(transport);
    if (!mux) co_return mux.error();
    mux_ = *mux;
    co_return Result<void>{};
  }

  Task<Result<StreamPtr>> OpenStream() {
    // Dial sets either quic_ or mux_, so the one that exists tells which kind of stream to open.
    if (quic_) co_return co_await quic_->OpenStream();
    auto s = co_await mux_->OpenStream();
    if (!s) co_return s.error();
    co_return StreamPtr(*s);
  }

  // The first stream of the session becomes the control stream. A refused login is a value with
  // Error set, while an error result means that the exchange itself broke off. Only an accepted
  // login sets control_ and starts ReadLoop, so Send and Next need one first.
  Task<Result<msg::LoginResp>> Login(msg::Login login) {
    if (auto r = co_await Dial(); !r) co_return r.error();
    auto control = co_await OpenStream();
    if (!control) co_return control.error();
    if (auto r = co_await msg::WriteMsg(**control, login); !r) co_return r.error();
    msg::LoginResp resp;
    if (auto r = co_await msg::ReadMsgInto(**control, resp); !r) co_return r.error();
    if (resp.Error.empty()) {
      run_id_ = resp.RunID;
      // Encryption starts after the LoginResp, with the login token as the key on this side as on
      // the relay's.
      auto enc = trllib::crypto::NewCryptoReadWriter(*control, common::build::kLoginToken);
      if (!enc) co_return enc.error();
      control_ = *enc;
      asio::co_spawn(io_, ReadLoop(), asio::detached);
    }
    co_return resp;
  }

  Task<Result<void>> Send(const msg::Message& m) { return msg::WriteMsg(*control_, m); }

  // The next control message other than ReqWorkConn (those are served here), or an error when
  // the session ended or nothing came in time.
  Task<Result<msg::MessagePtr>> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // ReadLoop wakes this wait by cancelling kick_, for a message and for the end of the session
    // alike; the condition tells them apart. There is one timer, and arming it again cancels a
    // wait in progress, so one Next runs at a time.
    while (inbox_.empty() && !ended_ && std::chrono::steady_clock::now() < deadline) {
      kick_.expires_at(deadline);
      co_await kick_.async_wait(kTuple);
    }
    // Messages that came before the session ended are still handed out first.
    if (inbox_.empty()) co_return Error(ended_ ? "session ended" : "nothing in time");
    auto m = inbox_.front();
    inbox_.pop_front();
    co_return m;
  }

  void Close() {
    if (mux_) mux_->Close();
    if (quic_) quic_->Close();
  }
  bool IsClosed() const { return quic_ ? quic_->IsClosed() : mux_->IsClosed(); }
  const trllib::net::quic::ConnectionPtr& quic() const { return quic_; }
  const std::vector<msg::StartWorkConn>& starts() const { return starts_; }

 private:
  Task<void> ReadLoop() {
    for (;;) {
      auto m = co_await msg::ReadMsg(*control_);
      if (!m) break;
      // The work connection gets a coroutine of its own, as it lasts as long as the joined
      // connection and the control stream must be read meanwhile.
      if (dynamic_cast<msg::ReqWorkConn*>(m->get()) != nullptr) {
        asio::co_spawn(io_, ServeWorkConn(), asio::detached);
        continue;
      }
      inbox_.push_back(*m);
      kick_.cancel();
    }
    // Set before the cancel, so that a waiting Next finds it when it resumes.
    ended_ = true;
    kick_.cancel();
  }

  // Opens a stream, introduces it with the run id from the login and then waits until the relay
  // puts the stream to use with a StartWorkConn. From then on it carries raw bytes to and from the
  // origin.
  Task<void> ServeWorkConn() {
    auto work = co_await OpenStream();
    if (!work) co_return;
    StreamPtr w = *work;
    msg::NewWorkConn nwc;
    nwc.RunID = run_id_;
    if (!co_await msg::WriteMsg(*w, nwc)) co_return;
    msg::StartWorkConn start;
    if (!co_await msg::ReadMsgInto(*w, start)) co_return;
    // Recorded before the origin is dialled, so a test sees the message even if that fails.
    starts_.push_back(start);
    tcp::socket s(io_);
    auto [ec] =
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), origin_port_}, kTuple);
    if (ec) {
      w->Close();
      co_return;
    }
    StreamPtr local = common::TcpStream::Create(std::move(s));
    co_await trllib::io::Join(w, local);
  }

  asio::io_context& io_;
  std::string edge_;
  std::uint16_t origin_port_;
  Transport transport_;
  trllib::yamux::SessionPtr mux_;
  trllib::net::quic::ConnectionPtr quic_;
  StreamPtr control_;
  std::string run_id_;
  std::deque<msg::MessagePtr> inbox_;
  asio::steady_timer kick_;
  bool ended_ = false;
  std::vector<msg::StartWorkConn> starts_;
};

// Null both for a failed result and for a message of another type. The pointer leads into the
// message that `m` holds, so it must not be used after the result is gone.
template <class T>
T* As(const Result<msg::MessagePtr>& m) {
  return m ? dynamic_cast<T*>(m->get()) : nullptr;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = DevRelayProcess::Start(
        DEVRELAY_PATH,
        {"--tunnel", std::string(kTunnel) + "," + kSecret + "," + kHost + ",http://127.0.0.1:1"});
    ASSERT_TRUE(relay_);
    // OpenSSL takes its default trusted certificates from the file this variable names, so it is
    // set before a connector makes its TLS config.
    setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
    origin_ = std::make_unique<Origin>(io_);
    // Started last: from here on the origin and the connectors run on this thread, and the tests
    // reach them through Run.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Closing happens on the network thread, where the coroutines that use these objects run.
    // After that work_ is released, so io_.run() returns once the remaining handlers are done and
    // the thread can be joined.
    Run([this]() -> Task<int> {
      for (auto& c : connectors_) c->Close();
      if (origin_) origin_->Close();
      co_return 0;
    }());
    work_.reset();
    if (thread_.joinable()) thread_.join();
    // devrelay stops cleanly with sessions and connections still open.
    const int status = relay_->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Runs a coroutine on the network thread and waits for its result.
  template <class T>
  T Run(Task<T> task) {
    // Blocks the calling thread until the coroutine is done, so it must not be called from the
    // network thread, which would then wait for itself. An exception from the coroutine comes out
    // of get().
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  TestConnector& NewConnector(Transport transport = Transport::kWss) {
    // Held by pointer, so the references handed out stay valid when the vector grows.
    connectors_.push_back(
        std::make_unique<TestConnector>(io_, relay_->edge_listen(), origin_->port(), transport));
    return *connectors_.back();
  }
  // A connector logged in and with its proxy registered for `host`.
  TestConnector& Registered(const std::string& host = kHost,
                            Transport transport = Transport::kWss) {
    auto& c = NewConnector(transport);
    auto resp = Run(c.Login(TestConnector::MakeLogin(kTunnel, kSecret)));
    EXPECT_TRUE(resp && resp->Error.empty());
    auto answer = Run(RegisterProxy(c, host));
    EXPECT_TRUE(answer && answer->Error.empty()) << (answer ? answer->Error : "no answer");
    return c;
  }
  static Task<Result<msg::NewProxyResp>> RegisterProxy(TestConnector& c, std::string host) {
    msg::NewProxy np;
    np.ProxyName = std::string("zf-") + kTunnel;
    np.ProxyType = "http";
    np.CustomDomains = {host};
    np.Headers = {{"X-Forwarded-Proto", "https"}, {"Cf-Ray", "zorvel-farhop"}};
    np.ResponseHeaders = {{"X-Zorvel-Farhop", "1"}};
    if (auto r = co_await c.Send(np); !r) co_return r.error();
    // Takes the next message as the answer, so the inbox has to be empty before: an unread Pong,
    // for instance, would be reported as a missing NewProxyResp.
    auto m = co_await c.Next();
    if (auto* resp = As<msg::NewProxyResp>(m)) co_return *resp;
    co_return Error("no NewProxyResp");
  }
  testing::HttpAnswer Public(const std::string& host, std::string target = "/",
                             std::string body = "") {
    HttpRequest req;
    req.host = host;
    req.target = std::move(target);
    if (!body.empty()) {
      req.method = "POST";
      req.body = std::move(body);
    }
    return Fetch(relay_->public_address(), req);
  }

  std::unique_ptr<DevRelayProcess> relay_;
  // Declared before the work guard, the origin and the connectors, because members are destroyed
  // in reverse order and those hold on to io_.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<Origin> origin_;
  std::vector<std::unique_ptr<TestConnector>> connectors_;
  std::thread thread_;
};

TEST_F(RelayTest, LogsInRegistersAndForwardsPublicRequests) {
  auto& c = NewConnector();
  auto resp = Run(c.Login(TestConnector::MakeLogin(kTunnel, kSecret)));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Error, "");
  EXPECT_EQ(resp->Version, common::build::kTunnelClientVersion);
  EXPECT_TRUE(
      std::regex_match(resp->RunID, std::regex(std::string("zf-") + kTunnel + "-[0-9a-f]{20}")))
      << resp->RunID;
  auto login = relay_->Admin("GET", "/last/login").Json();
  EXPECT_EQ(login["count"], 1);
  EXPECT_EQ(login["body"]["metas"]["zf_tunnel"], kTunnel);
  EXPECT_EQ(login["body"]["client_spec"], json::object());

  // Registered in mixed case and requested below in lower case with a port, so the relay's match
  // has to ignore both.
  auto reg = Run(RegisterProxy(c, "App.Example.Test"));
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(reg->Error, "");
  EXPECT_EQ(reg->ProxyName, std::string("zf-") + kTunnel);
  EXPECT_EQ(reg->RemoteAddr, relay_->public_address());
  auto np = relay_->Admin("GET", "/last/newproxy").Json();
  EXPECT_EQ(np["body"]["response_headers"]["X-Zorvel-Farhop"], "1");

  // The relay applies both header sets; the client side only carries bytes.
  auto answer = Public("app.example.test:8080", "/path?q=1");
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_EQ(answer.headers["x-zorvel-farhop"], "1");
  EXPECT_EQ(answer.headers["x-origin"], "1");
  auto seen = answer.Json();
  EXPECT_EQ(seen["target"], "/path?q=1");
  EXPECT_EQ(seen["headers"]["X-Forwarded-Proto"], "https");
  EXPECT_EQ(seen["headers"]["Cf-Ray"], "zorvel-farhop");
  EXPECT_EQ(seen["headers"]["Host"], "app.example.test:8080");

  // The vector is filled on the network thread, so the copy is made there as well.
  const auto starts =
      Run([&]() -> Task<std::vector<msg::StartWorkConn>> { co_return c.starts(); }());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ProxyName, std::string("zf-") + kTunnel);
  EXPECT_EQ(starts[0].SrcAddr, "127.0.0.1");
  EXPECT_NE(starts[0].SrcPort, 0);
  EXPECT_EQ(starts[0].DstAddr + ":" + std::to_string(starts[0].DstPort), relay_->public_address());

  // A host that is neither configured nor registered gives 404. The configured host without a live
  // proxy gives 502, as later tests check.
  EXPECT_EQ(Public("other.test").status, 404);
}

TEST_F(RelayTest, LargeBodiesAndParallelRequestsPassThrough) {
  Registered();
  std::string big(5 << 20, '\0');
  // The low byte of i * 7 repeats after 256 bytes; adding i >> 12 raises the pattern by one per
  // 4096-byte block. Byte 0 is 0, and byte 4096 is 28672 + 1, which the cast makes 1, so two
  // neighbouring blocks that changed places would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  auto echoed = Public(kHost, "/upload", big);
  ASSERT_EQ(echoed.status, 200) << echoed.error;
  EXPECT_TRUE(echoed.body == big) << echoed.body.size();

  std::vector<std::future<int>> parallel;
  for (int i = 0; i < 6; ++i) {
    parallel.push_back(std::async(std::launch::async, [&] { return Public(kHost).status; }));
  }
  for (auto& f : parallel) EXPECT_EQ(f.get(), 200);
  // One work connection for the upload and one for each of the six parallel requests: 1 + 6 = 7.
  EXPECT_EQ(relay_->Admin("GET", "/counters").Json()["workConns"], 7);
}

// Requests on one public connection share its work connection; one the origin has closed since
// is replaced for a request that can go again.
TEST_F(RelayTest, KeepAliveRequestsReuseTheirWorkConnection) {
  Registered();
  asio::io_context sync;
  tcp::socket conn(sync);
  conn.connect(testing::ParseEndpoint(relay_->public_address()));
  auto get = [&](const std::string& target) {
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, kHost);
    http::write(conn, req);
    // A fresh buffer per call loses nothing, as the next request is sent only after this response
    // has been read whole.
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(conn, buf, res, ec);
    EXPECT_FALSE(ec) << target << ": " << ec.message();
    return res;
  };
  auto work_conns = [&] { return relay_->Admin("GET", "/counters").Json()["workConns"]; };
  for (const char* target : {"/a", "/b", "/hang-up"}) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 200) << target;
    EXPECT_EQ(json::parse(res.body(), nullptr, false)["target"], target);
  }
  EXPECT_EQ(work_conns(), 1);
  // The origin closed its connection after "/hang-up", while the public one is still open. The
  // relay has to carry "/c" over a new work connection, and the count goes from 1 to 2.
  auto after = get("/c");
  EXPECT_EQ(after.result_int(), 200);
  EXPECT_EQ(json::parse(after.body(), nullptr, false)["target"], "/c");
  EXPECT_EQ(work_conns(), 2);
}

TEST_F(RelayTest, UpgradedConnectionsAreJoined) {
  Registered();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const auto ep = testing::ParseEndpoint(relay_->public_address());
  ASSERT_EQ(connect(fd, ep.data(), static_cast<socklen_t>(ep.size())), 0);
  // "early" follows the blank line in the same write, so it is sent before the client has seen the
  // 101 answer and must be carried over the switch.
  const std::string req = std::string("GET /ws HTTP/1.1\r\nHost: ") + kHost +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // TCP may deliver the answer and the echo in pieces, so reads add up until the echo is seen.
  while (got.find("early") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  EXPECT_NE(got.find("X-Zorvel-Farhop: 1"), std::string::npos) << got;
  ASSERT_EQ(write(fd, "more", 4), 4);
  got.clear();
  while (got.size() < 4) {
    const ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "more");
  close(fd);
}

TEST_F(RelayTest, RefusedLoginCarriesTheReasonVerbatim) {
  // A null fault scripts nothing, so the first case is refused by the relay's real check. The
  // second has the right secret, so its refusal can only come from the script.
  const struct {
    const char* name;
    msg::Login login;
    json fault;
    std::string error;
  } cases[] = {
      {"wrong secret", TestConnector::MakeLogin(kTunnel, "nope"), nullptr,
       "Unauthorized: Invalid tunnel secret"},
      {"scripted",
       TestConnector::MakeLogin(kTunnel, kSecret),
       {{"error", "relay says no"}},
       "relay says no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      ASSERT_EQ(relay_->Admin("POST", "/faults/login", c.fault).status, 200);
    }
    auto resp = Run(NewConnector().Login(c.login));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->Error, c.error);
    EXPECT_EQ(resp->RunID, "");
  }
  EXPECT_EQ(relay_->Admin("GET", "/counters").Json()["loginsRefused"], 2);
}

TEST_F(RelayTest, ScriptedSessionFaults) {
  // A delayed answer.
  ASSERT_EQ(relay_->Admin("POST", "/faults/login-delay", {{"delayMs", 300}, {"count", 1}}).status,
            200);
  const auto start = std::chrono::steady_clock::now();
  auto delayed = Run(NewConnector().Login(TestConnector::MakeLogin(kTunnel, kSecret)));
  ASSERT_TRUE(delayed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // Closed right after a successful login.
  ASSERT_EQ(relay_->Admin("POST", "/faults/close-after-login", {{"count", 1}}).status, 200);
  auto& closed = NewConnector();
  auto resp = Run(closed.Login(TestConnector::MakeLogin(kTunnel, kSecret)));
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->RunID, "");
  EXPECT_FALSE(Run(closed.Next()));  // the session ends, nothing arrives

  // A login that is never answered holds until the client gives up.
  ASSERT_EQ(relay_->Admin("POST", "/faults/login-delay", {{"delayMs", -1}, {"count", 1}}).status,
            200);
  auto& silent = NewConnector();
  // Run blocks until the login ends, so it waits on another thread while the test watches the
  // relay.
  auto never = std::async(std::launch::async, [&] {
    return Run(silent.Login(TestConnector::MakeLogin(kTunnel, kSecret)));
  });
  // The two logins above are already counted, so the third has to push the counter past 2. Only
  // then does the 200 ms check say something about an unanswered login and not about a slow dial.
  relay_->WaitCounter("logins", 2);
  EXPECT_EQ(never.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Run([&]() -> Task<int> {
    silent.Close();
    co_return 0;
  }());
  // Closing the session breaks off the read of the LoginResp, so Login returns an error.
  EXPECT_FALSE(never.get());
  // The closed and the unanswered session ended; the delayed one lives on.
  EXPECT_EQ(relay_->WaitCounter("sessionsEnded", 1), 2);
}

TEST_F(RelayTest, ProxyFaultsPingAndClose) {
  auto& c = NewConnector();
  ASSERT_TRUE(Run(c.Login(TestConnector::MakeLogin(kTunnel, kSecret))));

  ASSERT_EQ(relay_
                ->Admin("POST", "/faults/newproxy",
                        {{"error", "Unauthorized: Invalid tunnel secret"}, {"count", 1}})
                .status,
            200);
  auto refused = Run(RegisterProxy(c, kHost));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error, "Unauthorized: Invalid tunnel secret");
  EXPECT_EQ(Public(kHost).status, 502);

  // A silent relay answers the next NewProxy only.
  ASSERT_EQ(relay_->Admin("POST", "/faults/newproxy", {{"silent", true}, {"count", 1}}).status,
            200);
  msg::NewProxy np;
  np.ProxyName = "first";
  np.ProxyType = "http";
  np.CustomDomains = {"first.test"};
  ASSERT_TRUE(Run(c.Send(np)));
  // If the relay had answered "first" after all, RegisterProxy would read that answer here and the
  // name below would differ.
  auto second = Run(RegisterProxy(c, kHost));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ProxyName, std::string("zf-") + kTunnel);
  // The refused, the unanswered and the accepted NewProxy are all recorded, which makes 3.
  EXPECT_EQ(relay_->Admin("GET", "/last/newproxy").Json()["count"], 3);
  EXPECT_EQ(Public("first.test").status, 404);
  EXPECT_EQ(Public(kHost).status, 200);

  ASSERT_TRUE(Run(c.Send(msg::Ping{})));
  EXPECT_TRUE(As<msg::Pong>(Run(c.Next())));

  msg::CloseProxy cp;
  cp.ProxyName = std::string("zf-") + kTunnel;
  ASSERT_TRUE(Run(c.Send(cp)));
  // CloseProxy has no answer, so the counter shows that the relay has read it before the public
  // request is made.
  relay_->WaitCounter("closeProxies", 0);
  EXPECT_EQ(Public(kHost).status, 502);
}

TEST_F(RelayTest, KilledSessionsEndAndTheirDomainsAreFreed) {
  auto& first = Registered();
  // Another session cannot take a domain that is in use.
  auto& second = NewConnector();
  ASSERT_TRUE(Run(second.Login(TestConnector::MakeLogin(kTunnel, kSecret))));
  // The proxy name and the domain are the same as before, so only the other session makes this a
  // conflict.
  auto conflict = Run(RegisterProxy(second, kHost));
  ASSERT_TRUE(conflict);
  EXPECT_NE(conflict->Error, "");

  auto killed = relay_->Admin("POST", "/sessions/kill").Json();
  // The second session counts too: a refused proxy does not end its session.
  EXPECT_EQ(killed["killed"], 2);
  EXPECT_FALSE(Run(first.Next()));
  EXPECT_TRUE(Run([&]() -> Task<bool> { co_return first.IsClosed(); }()));
  EXPECT_EQ(Public(kHost).status, 502);

  Registered();
  EXPECT_EQ(Public(kHost).status, 200);
}

// The edge's UDP port carries QUIC and KCP at once: a session over each, with its own domain,
// both forwarding; a killed session closes its QUIC connection with application error 0, which
// the client hears at once.
TEST_F(RelayTest, QuicAndKcpShareTheEdgesUdpPort) {
  const std::string kcp_host = "kcp.example.test";
  auto& quic = Registered(kHost, Transport::kQuic);
  Registered(kcp_host, Transport::kKcp);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 10));
  for (const std::string& host : {std::string(kHost), kcp_host}) {
    SCOPED_TRACE(host);
    auto echoed = Public(host, "/upload", big);
    ASSERT_EQ(echoed.status, 200) << echoed.error;
    EXPECT_TRUE(echoed.body == big) << echoed.body.size();
  }
  const json counters = relay_->Admin("GET", "/counters").Json();
  // value() with a default reads a counter that is absent as 0 instead of failing the lookup.
  EXPECT_EQ(counters.value("quicConnections", 0), 1);
  EXPECT_EQ(counters.value("kcpSessions", 0), 1);
  EXPECT_EQ(counters.value("workConns", 0), 2);
  EXPECT_EQ(counters.value("edgeConnections", 0), 0);

  EXPECT_EQ(relay_->Admin("POST", "/sessions/kill").Json()["killed"], 2);
  EXPECT_FALSE(Run(quic.Next()));
  const auto failure = Run([&]() -> Task<std::string> {
    co_await quic.quic()->CloseSignal().AsyncWait(kTuple);
    auto f = quic.quic()->Failure();
    co_return f ? f->text() : "";
  }());
  EXPECT_EQ(failure, "Application error 0x0 (remote)");
  EXPECT_EQ(Public(kHost).status, 502);

  // A new QUIC connection after the old one ended is served as before.
  Registered(kHost, Transport::kQuic);
  EXPECT_EQ(Public(kHost).status, 200);
  // Connections are counted over the relay's whole run, so the ended one and the new one make 2.
  EXPECT_EQ(relay_->Admin("GET", "/counters").Json().value("quicConnections", 0), 2);
}

}  // namespace
}  // namespace devrelay

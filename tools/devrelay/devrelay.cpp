/*
 * Runs a loopback relay for tests, with three TCP ports (edge, public, admin) and one UDP port,
 * numbered like the edge port, that carries QUIC and KCP. Create makes the certificates and binds
 * the ports, Start spawns an accept loop for each way in, and Stop closes them all and ends the
 * connections. An edge client asks for its route over HTTPS, then opens a relay session by
 * WebSocket, KCP or QUIC, and all three end in relay_->Serve. Admin requests change the tunnels,
 * the edge script, the modes and the relay's faults, which the other handlers read on their next
 * step. That state is used without locks, so the handlers count on not running at the same time.
 */
#include "tools/devrelay/devrelay.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>
#include <fstream>
#include <tuple>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "common/host_port.h"
#include "internal/token/token.h"
#include "tools/devrelay/frame_split.h"
#include "tools/devrelay/relay/session.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/prefix_stream.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"

namespace devrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;
using common::Task;
using nlohmann::json;

namespace {

using common::kTuple;
constexpr std::string_view kRoutePath = "/zorvel-farhop/v1/connector";
// Leads to the relay only together with a WebSocket upgrade; a plain request for this path gets
// RouteAnswer's 404.
constexpr std::string_view kRelayPath = "/~!trl";
// Bounds the TLS handshake on the edge port, the WebSocket accept, and the first byte plus TLS
// handshake of a KCP session.
constexpr auto kHandshakeTime = std::chrono::seconds(30);
// Set anew for each request on an edge connection, so it covers waiting for the request, reading
// it and writing the answer.
constexpr auto kIdleTime = std::chrono::seconds(120);

// A version 4 UUID in lower case.
std::string RandomTunnelId() {
  std::string h = RandomHex(16);
  h[12] = '4';
  // The first digit of the fourth group must be 8, 9, a or b. The character code picks it: '7' is
  // 55, 55 % 4 is 3, which gives 'b'.
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both strings, so the sizes must be compared first.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "ID,SECRET,HOSTNAME,ORIGIN"; missing or empty id and secret are made up.
Tunnel ParseTunnel(std::string_view spec) {
  std::vector<std::string> parts;
  for (;;) {
    const auto comma = spec.find(',');
    parts.emplace_back(spec.substr(0, comma));
    // Ends at the last field or at the fourth, whichever comes first. The fourth is cut at its own
    // comma too: "a,b,c,d,e" gives a, b, c and d.
    if (comma == std::string_view::npos || parts.size() == 4) break;
    spec = spec.substr(comma + 1);
  }
  // Fills missing fields with empty strings, so "a,b" is an id and a secret with no hostname and
  // no origin. AddTunnel later makes up an empty id or secret.
  parts.resize(4);
  return Tunnel{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

const char kUsage[] =
    "usage: devrelay --state DIR [--edge ADDR] [--public ADDR] [--admin ADDR] [--host NAME]\n"
    "                [--tunnel ID,SECRET,HOSTNAME,ORIGIN]... [--work-conn kept|per-request]\n"
    "                [--split-frames]\n"
    "  ADDR is a loopback IP and port (port 0: any free port); default 127.0.0.1:0.\n"
    "  --host names the edge in minted tokens and the certificate (default 127.0.0.1).\n"
    "  An empty ID or SECRET in --tunnel is made up; an empty HOSTNAME means no route yet.\n"
    "  Prints one JSON line with the actual addresses and tunnels, also kept in\n"
    "  DIR/devrelay.json.\n"
    "  --work-conn per-request: a new work connection for every public request (default kept:\n"
    "  kept for the public connection's next request); --split-frames: each yamux frame's\n"
    "  header and payload as separate WebSocket messages. PUT /modes changes both later.\n";

// Accepts "--flag value" and "--flag=value" and stops at the first error. A repeated flag
// overwrites the earlier value, except --tunnel, which adds one more tunnel each time.
Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first '=', so the value may hold more of them: "--host=a=b" gives the name
    // "--host" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Prefers the value after '='; otherwise it takes the following argument and moves i past it.
    // A branch must therefore call it just once per flag.
    auto next = [&]() -> Result<std::string> {
      if (value) return Result<std::string>(boost::system::in_place_value, *value);
      if (i + 1 >= args.size()) return Error("flag needs an argument: " + name);
      return Result<std::string>(boost::system::in_place_value, args[++i]);
    };
    // The flags that only store a string share one path: target points at the option to fill, and
    // null means that the name is none of these.
    std::string* target = nullptr;
    if (name == "--state") target = &o.state_dir;
    if (name == "--edge") target = &o.edge_listen;
    if (name == "--public") target = &o.public_listen;
    if (name == "--admin") target = &o.admin_listen;
    if (name == "--host") target = &o.host;
    if (target != nullptr) {
      auto v = next();
      if (!v) return v.error();
      *target = *v;
    } else if (name == "--work-conn") {
      auto v = next();
      if (!v) return v.error();
      if (*v != "kept" && *v != "per-request") {
        return Error("--work-conn is kept or per-request, not " + *v);
      }
      o.modes.work_conn_per_request = *v == "per-request";
    } else if (name == "--split-frames" && !value) {
      // Reached only without a value. "--split-frames=1" fails the test above and is reported as
      // an unknown argument.
      o.modes.split_frames = true;
    } else if (name == "--tunnel") {
      auto v = next();
      if (!v) return v.error();
      o.tunnels.push_back(ParseTunnel(*v));
    } else {
      return Error("unknown argument: " + args[i]);
    }
  }
  // Checked after the loop because the flags may come in any order.
  if (o.state_dir.empty()) return Error("--state is required");
  if (o.host.empty()) return Error("--host must not be empty");
  return o;
}

// Does all the work that can fail, so a caller gets either a relay with every port bound or an
// error. On an early return the unique_ptr destroys the half-built relay and its acceptors close.
// Nothing is accepted before Start.
Result<std::unique_ptr<DevRelay>> DevRelay::Create(asio::io_context& io, Options options) {
  auto certs = WriteTestCertificates(options.state_dir, options.host);
  if (!certs) return certs.error();
  ssl::context tls(ssl::context::tls_server);
  boost::system::error_code ec;
  // Leaves TLS 1.2 and newer. Each later step runs only while ec is clear, so the error reported
  // below is that of the first step that failed.
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) tls.use_certificate_chain_file(certs->server_cert, ec);
  if (!ec) tls.use_private_key_file(certs->server_key, ssl::context::pem, ec);
  if (ec) return Error::FromCode(ec, "devrelay TLS: " + ec.message());
  // options and certs are moved from here on; the code below reads relay->options_ and
  // relay->certs_ instead.
  auto relay = std::make_unique<DevRelay>(Private{}, io, std::move(options), std::move(*certs),
                                          std::move(tls));
  // Pairs each address with the acceptor member it fills, so the three ports are bound in the same
  // way and the first failure ends Create.
  for (const auto& [addr, acceptor] : {std::pair{&relay->options_.edge_listen, &relay->edge_},
                                       std::pair{&relay->options_.public_listen, &relay->public_},
                                       std::pair{&relay->options_.admin_listen, &relay->admin_}}) {
    auto a = ListenLoopback(io.get_executor(), *addr);
    if (!a) return a.error();
    *acceptor = std::move(*a);
  }
  // QUIC and KCP share the edge's UDP port. A port picked by the system for TCP may be taken
  // for UDP: then pick again.
  for (int attempt = 0;; ++attempt) {
    // Uses the endpoint the TCP acceptor really got, not the edge_listen text, which may ask for
    // port 0.
    auto port = trllib::net::udp::SharedPort::Bind(
        io.get_executor(), asio::ip::udp::endpoint(relay->edge_.local_endpoint().address(),
                                                   relay->edge_.local_endpoint().port()));
    if (port) {
      relay->udp_ = *port;
      break;
    }
    // A fixed port fails at once, since asking again would give the same port. With ":0", attempts
    // 0 to 9 may each move to a new port and attempt 10 returns the error, so there are at most
    // eleven binds.
    if (attempt == 10 || !relay->options_.edge_listen.ends_with(":0")) return port.error();
    // The old acceptor stays open until the new one is bound, so the system cannot hand out the
    // same port again.
    auto a = ListenLoopback(io.get_executor(), relay->options_.edge_listen);
    if (!a) return a.error();
    relay->edge_ = std::move(*a);
  }
  // QUIC does its own TLS and gets the certificate and key by file name, so it presents the same
  // certificate as the edge's TCP port.
  auto quic = trllib::net::quic::ServeOn(relay->udp_->socket(),
                                         {relay->certs_.server_cert, relay->certs_.server_key});
  if (!quic) return quic.error();
  relay->quic_ = *quic;
  relay->kcp_ = trllib::net::kcp::Listener::ServeOn(relay->udp_->socket());
  // QUIC first: it takes the datagrams of its connections and the long-header packets that
  // start one; a KCP datagram is neither, and KCP takes whatever is left.
  relay->udp_->AddConsumer(
      {[weak = std::weak_ptr(relay->quic_)](std::span<const std::uint8_t> d,
                                            const asio::ip::udp::endpoint& from) {
         // The consumers hold weak pointers, so they do not keep a listener alive. Once the QUIC
         // listener is gone this returns false and the datagram passes on to KCP.
         auto q = weak.lock();
         return q && q->Input(d, from);
       },
       [weak = std::weak_ptr(relay->quic_)] {
         if (auto q = weak.lock()) q->FinishInput();
       }});
  relay->udp_->AddConsumer(
      {[weak = std::weak_ptr(relay->kcp_)](std::span<const std::uint8_t> d,
                                           const asio::ip::udp::endpoint& from) {
         if (auto l = weak.lock()) l->Input(d, from);
         // KCP is the last consumer, so it reports a datagram as taken even when its listener is
         // gone.
         return true;
       },
       [weak = std::weak_ptr(relay->kcp_)] {
         if (auto l = weak.lock()) l->FinishInput();
       }});
  for (auto t : relay->options_.tunnels) {
    // An empty id is let through because AddTunnel makes one up. Two --tunnel flags with the same
    // id do not clash: the second updates the first.
    if (!t.id.empty() && !token::ValidTunnelID(t.id)) {
      return Error("--tunnel: " + t.id + " is not a lower-case UUID");
    }
    relay->AddTunnel(std::move(t));
  }
  return relay;
}

// The parameter options is moved into options_, so the modes are read from the member. The three
// acceptors are only constructed here; Create binds them afterwards. split_frames_ is a shared
// pointer because each WebSocket session's FrameSplitStream is handed it too.
DevRelay::DevRelay(Private, asio::io_context& io, Options options, CertFiles certs,
                   ssl::context tls)
    : io_(io),
      options_(std::move(options)),
      certs_(std::move(certs)),
      tls_(std::make_shared<ssl::context>(std::move(tls))),
      edge_(io),
      public_(io),
      admin_(io),
      state_(io.get_executor()),
      work_conn_per_request_(options_.modes.work_conn_per_request),
      split_frames_(std::make_shared<bool>(options_.modes.split_frames)) {
  relay::Options o;
  o.login_token = common::build::kLoginToken;
  // Reads state_.tunnels at each login, so a tunnel added through the admin port counts from the
  // next login on. This and the callbacks below capture this, so they must not be called after the
  // DevRelay is destroyed.
  o.check_login = [this](const trl::msg::Login& login) {
    return relay::CheckLogin(login, state_.tunnels, common::build::kLoginToken);
  };
  // Asks for the address when it is needed: public_ is not bound yet while the constructor runs,
  // and local_endpoint would throw.
  o.remote_addr = [this] { return PublicAddress(); };
  o.on_event = [this](relay::Event e, relay::RelaySession&, std::string_view body) {
    OnRelayEvent(e, body);
  };
  relay_ = relay::Relay::New(std::move(o));
}

DevRelay::~DevRelay() = default;

// Needs a relay that Create returned, with all ports bound. Each TCP port is paired with the
// member function that serves one of its connections, and each accepted connection runs as its own
// task, so a slow client does not hold up the accept loop.
void DevRelay::Start() {
  auto spawn = [this](tcp::acceptor& acceptor, Task<void> (DevRelay::*serve)(tcp::socket)) {
    common::Spawn(io_.get_executor(), AcceptLoop(acceptor, [this, serve](tcp::socket s) {
                    // A socket accepted after Stop is not served; its destructor closes it.
                    if (!stopped_) common::Spawn(io_.get_executor(), (this->*serve)(std::move(s)));
                  }));
  };
  spawn(edge_, &DevRelay::ServeEdge);
  udp_->Start();
  common::Spawn(io_.get_executor(), AcceptQuic());
  common::Spawn(io_.get_executor(), AcceptKcp());
  spawn(public_, &DevRelay::ServePublic);
  spawn(admin_, &DevRelay::ServeAdmin);
}

void DevRelay::Stop() {
  if (stopped_) return;
  // Set before anything is closed, so connections that the accept loops still deliver are turned
  // away. It also makes a second Stop do nothing.
  stopped_ = true;
  boost::system::error_code ec;
  edge_.close(ec);
  public_.close(ec);
  admin_.close(ec);
  quic_->Close();
  kcp_->Close();
  udp_->Close();
  state_.counters.Stop();
  KillSessions();
  // Loops over a copy, because a close function may end a connection and so change closers_ during
  // the loop.
  const auto closers = closers_;
  for (const auto& [id, close] : closers) close();
}

// Joins the configured host name with the port really bound: host "relay.test" and port 4443 give
// "relay.test:4443", whatever address the port listens on. Clients find this in their tokens, so
// the name must be one they can reach and one the certificate covers.
std::string DevRelay::Edge() const {
  return common::JoinHostPort(options_.host, std::to_string(edge_.local_endpoint().port()));
}

// The token is made anew on each call, so after a change of secret the next answer already carries
// a matching one.
json DevRelay::TunnelInfo(const Tunnel& t) const {
  json j = TunnelJson(t);
  j["token"] = token::Encode(t.id, t.secret, Edge());
  return j;
}

// Serves both GET /info and devrelay.json. It can be used only between Create and Stop, because
// local_endpoint throws on an acceptor that is not open.
json DevRelay::Info() const {
  json tunnels = json::array();
  for (const auto& [id, t] : state_.tunnels) tunnels.push_back(TunnelInfo(t));
  return {{"edge", Edge()},
          {"edgeListen", common::EndpointText(edge_.local_endpoint())},
          {"kcpListen", trllib::net::udp::EndpointText(kcp_->LocalEndpoint())},
          {"quicListen", trllib::net::udp::EndpointText(quic_->LocalEndpoint())},
          {"public", common::EndpointText(public_.local_endpoint())},
          {"admin", common::EndpointText(admin_.local_endpoint())},
          {"host", options_.host},
          {"stateDir", options_.state_dir},
          {"caFile", certs_.ca_cert},
          {"tunnels", tunnels}};
}

Result<void> DevRelay::WriteInfoFile() const {
  const std::string path = options_.state_dir + "/devrelay.json";
  // Writes a temporary file and renames it over the real one, so a reader finds either the old
  // content or the new, never half a line. The inner block ends before the rename, which closes
  // the stream and flushes it.
  const std::string tmp = path + ".tmp";
  {
    // It holds the tunnels' secrets and tokens: for the owner only.
    const mode_t old = umask(077);
    std::ofstream out(tmp, std::ios::trunc);
    // The mask belongs to the whole process and matters only while the file is created, so it is
    // put back right after the open.
    umask(old);
    out << Info().dump() << "\n";
    if (!out) return Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Error("cannot write " + path);
  return {};
}

// Inserts a tunnel or, when the id is known, updates it. The reference returned points into
// state_.tunnels.
Tunnel& DevRelay::AddTunnel(Tunnel t) {
  if (t.id.empty()) t.id = RandomTunnelId();
  // For a known id this inserts nothing, and the update below takes its fields from t.
  auto [it, added] = state_.tunnels.try_emplace(t.id, t);
  if (!added) {
    // An update changes only what it names, so a test can move a route alone.
    if (!t.secret.empty()) it->second.secret = t.secret;
    // Both are taken as given, even when empty: an update with only an id clears the route, and
    // RouteAnswer then answers 409.
    it->second.hostname = t.hostname;
    it->second.origin = t.origin;
    // Naming a deleted tunnel again brings it back. Without a new secret it keeps the old one, so
    // tokens minted earlier match again.
    it->second.gone = false;
  } else if (it->second.secret.empty()) {
    it->second.secret = RandomHex(16);
  }
  return it->second;
}

// ---- edge port: route API and relay ----

Task<void> DevRelay::ServeEdge(tcp::socket socket) {
  auto tcp_stream = common::TcpStream::Create(std::move(socket));
  auto tls = trllib::net::TlsStream::Server(tcp_stream, tls_);
  // Gives closers_ a function that Stop calls to close this stream, which ends a read or write
  // that is still waiting. The lambda's copy of tls keeps the stream alive for that call.
  Tracked tracked(closers_, next_closer_, [tls] { tls->Close(); });
  common::Stream& io = *tls;
  state_.counters.Bump("edgeConnections");
  auto after = [](auto d) { return std::chrono::steady_clock::now() + d; };
  tls->SetDeadline(after(kHandshakeTime));
  if (!co_await tls->Handshake()) co_return;
  // Lives across the requests of one connection: bytes read beyond one request are the start of
  // the next.
  beast::flat_buffer buffer;
  for (;;) {
    tls->SetDeadline(after(kIdleTime));
    http::request_parser<http::string_body> parser;
    // A parser handles one message, so each round makes a new one. A body over 1 MiB fails the
    // read and ends the connection without an answer.
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(io, buffer, parser, kTuple);
    if (rec) co_return;
    Request req = parser.release();
    if (PathOf(req.target()) == kRelayPath && beast::websocket::is_upgrade(req)) {
      // ServeRelay sets its own limit for the WebSocket accept; the idle limit must not cut a
      // quiet relay session.
      tls->SetDeadline({});
      co_await ServeRelay(tls, std::move(req));
      co_return;
    }
    EdgeAnswer answer = RouteAnswer(req);
    if (answer.cut_after) {
      // The header promises the whole body; the connection ends inside it.
      http::response_serializer<http::string_body> sr(answer.res);
      // Makes the serializer stop after the header, so the body can be cut by hand. With a body of
      // 50 bytes and cut_after 10, the client reads Content-Length 50, gets 10 bytes and then the
      // end. A cut beyond the body's size sends all of it.
      sr.split(true);
      co_await http::async_write_header(io, sr, kTuple);
      const auto& body = answer.res.body();
      co_await asio::async_write(
          io, asio::buffer(body.data(), std::min(*answer.cut_after, body.size())), kTuple);
      break;
    }
    const bool keep = answer.res.keep_alive();
    auto [wec, wn] = co_await http::async_write(io, answer.res, kTuple);
    if (wec || !keep) break;
  }
  // Gives the TLS shutdown five seconds of its own, so a client that does not respond cannot hold
  // the connection open.
  tls->SetDeadline(after(std::chrono::seconds(5)));
  co_await tls->Shutdown();
  tls->Close();
}

// Works out the true answer from the token and the tunnels first, then lets a scripted answer
// change it. Requests with another path or method return before that: they are not counted and use
// up no script.
DevRelay::EdgeAnswer DevRelay::RouteAnswer(const Request& req) {
  if (PathOf(req.target()) != kRoutePath) {
    return {ErrorResponse(req, http::status::not_found, "not found"), {}};
  }
  if (req.method() != http::verb::get) {
    return {ErrorResponse(req, http::status::method_not_allowed, "method not allowed"), {}};
  }
  state_.counters.Bump("edgeRequests");
  const std::string_view auth = req[http::field::authorization];
  // Copied because auth points into the request. It is kept before the token is checked, so tests
  // can also see a header that was refused.
  state_.last_authorization = std::string(auth);

  std::optional<token::Token> token;
  // The prefix must match exactly, with its capital B and one space. A missing header gives an
  // empty string, which leaves token unset and leads to 401.
  if (auth.substr(0, 7) == "Bearer ") {
    if (auto parsed = token::Parse(auth.substr(7))) token = *parsed;
  }
  const Tunnel* tunnel = nullptr;
  if (token) {
    auto it = state_.tunnels.find(token->TunnelID);
    if (it != state_.tunnels.end()) tunnel = &it->second;
  }
  int status = 200;
  json body;
  // The order decides which error wins. A deleted tunnel answers 410 even for a wrong secret, and
  // a wrong secret answers 403 even when the tunnel has no route yet.
  if (!token) {
    status = 401, body = {{"error", "missing or malformed connector token"}};
  } else if (tunnel == nullptr) {
    status = 404, body = {{"error", "Tunnel not found"}};
  } else if (tunnel->gone) {
    status = 410, body = {{"error", "Tunnel deleted"}};
  } else if (!SameSecret(tunnel->secret, token->Secret)) {
    status = 403, body = {{"error", "Invalid tunnel secret"}};
  } else if (tunnel->hostname.empty()) {
    status = 409, body = {{"error", "the tunnel has no route yet"}};
  } else {
    body = {{"tunnelId", tunnel->id}, {"hostname", tunnel->hostname}, {"origin", tunnel->origin}};
  }

  std::optional<std::size_t> cut_after;
  std::optional<std::string> raw;
  if (auto script = state_.edge.Take()) {
    if (script->status) status = *script->status;
    if (script->route) {
      body = *script->route;
    } else if (status == 200 && !body.contains("hostname")) {
      // The script turned a refusal into 200, so the error body is replaced by one with the
      // route's fields. Whatever is unknown stays empty: with no token at all, all three are "".
      body = {{"tunnelId", token ? token->TunnelID : ""},
              {"hostname", tunnel ? tunnel->hostname : ""},
              {"origin", tunnel ? tunnel->origin : ""}};
    }
    // A scripted route may be any JSON value, and setting a key on an array or a string would
    // throw.
    if (script->pad_bytes > 0 && body.is_object()) {
      body["padding"] = std::string(script->pad_bytes, 'x');
    }
    // A raw body takes the place of the whole JSON, with any scripted route or padding, when the
    // response is filled below.
    raw = script->body;
    cut_after = script->cut_after;
  }
  Response res(static_cast<http::status>(status), req.version());
  res.set(http::field::server, "devrelay");
  res.set(http::field::content_type, "application/json");
  // After a cut body the connection cannot be used again: the client would take the next answer
  // for the missing bytes.
  res.keep_alive(req.keep_alive() && !cut_after);
  res.body() = raw ? *raw : body.dump();
  // Sets Content-Length from the full body, so it must come after the body is filled in. The cut
  // is made only when ServeEdge writes the response.
  res.prepare_payload();
  return {std::move(res), cut_after};
}

// ---- admin API ----

Task<void> DevRelay::ServeAdmin(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Captures stream by reference, which holds because tracked is declared after it and so is
  // destroyed first. No expiry is set on the stream, so a long /wait is not cut off.
  Tracked tracked(closers_, next_closer_, [&stream] { stream.close(); });
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (rec) break;
    Request req = parser.release();
    // The next request is read only after this answer is written, so a /wait holds up its own
    // connection but no other.
    Response res = co_await AdminAnswer(req);
    const bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keep) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

namespace {

// A missing count is 0; nullopt means a wrong type, such as 1.5 or "3", which the callers answer
// with 400.
std::optional<int> CountOf(const json& body) {
  if (!body.contains("count")) return 0;
  if (!body["count"].is_number_integer()) return std::nullopt;
  return body["count"].get<int>();
}

json RecordedJson(const Recorded& r) {
  json out = {{"count", r.count}, {"atMs", r.at_ms}};
  // Parses without exceptions. A body that is JSON is nested as such, and anything else is given
  // as a plain string.
  auto parsed = json::parse(r.body, nullptr, false);
  out["body"] = parsed.is_discarded() ? json(r.body) : parsed;
  return out;
}

}  // namespace

// Tries the endpoints one after the other; whatever matches none, including a known path with the
// wrong method, ends at the 404 at the bottom. The body is parsed first for every endpoint, and an
// empty one counts as {}.
Task<Response> DevRelay::AdminAnswer(const Request& req) {
  const std::string path(PathOf(req.target()));
  const auto method = req.method();
  json body = json::object();
  if (!req.body().empty()) {
    body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      co_return ErrorResponse(req, http::status::bad_request, "body is not a JSON object");
    }
  }
  using V = http::verb;
  if (method == V::get && path == "/info") co_return JsonResponse(req, http::status::ok, Info());
  if (method == V::get && path == "/counters") {
    co_return JsonResponse(req, http::status::ok, state_.counters.All());
  }
  if (method == V::get && path == "/wait") {
    const auto name = QueryParam(req.target(), "counter");
    if (!name || name->empty()) {
      co_return ErrorResponse(req, http::status::bad_request, "counter is required");
    }
    // With the defaults, /wait asks for a counter above 0, that is, for the first event, and
    // allows ten seconds.
    std::int64_t above = 0;
    std::int64_t timeout_ms = 10000;
    try {
      if (auto a = QueryParam(req.target(), "above")) above = std::stoll(*a);
      if (auto t = QueryParam(req.target(), "timeoutMs")) timeout_ms = std::stoll(*t);
    } catch (const std::exception&) {
      co_return ErrorResponse(req, http::status::bad_request, "above and timeoutMs are numbers");
    }
    const auto value =
        co_await state_.counters.WaitAbove(*name, above, std::chrono::milliseconds(timeout_ms));
    // Answers with the value reached in both cases: for above=2 a value of 3 gives 200, and a
    // value still at 2 gives 408.
    co_return JsonResponse(req, value > above ? http::status::ok : http::status::request_timeout,
                           {{"counter", *name}, {"value", value}});
  }
  if (path == "/tunnels" && method == V::get) {
    json out = json::array();
    for (const auto& [id, t] : state_.tunnels) out.push_back(TunnelInfo(t));
    co_return JsonResponse(req, http::status::ok, out);
  }
  if (path == "/tunnels" && method == V::post) {
    Tunnel t;
    for (auto [key, field] : {std::pair{"tunnelId", &t.id}, std::pair{"secret", &t.secret},
                              std::pair{"hostname", &t.hostname}, std::pair{"origin", &t.origin}}) {
      // A key left out stays empty, which AddTunnel reads as "make one up" for an id, and for a
      // secret as "keep the old one, or make one up if the tunnel is new".
      if (!body.contains(key)) continue;
      if (!body[key].is_string()) {
        co_return ErrorResponse(req, http::status::bad_request,
                                std::string(key) + " must be a string");
      }
      *field = body[key].get<std::string>();
    }
    if (!t.id.empty() && !token::ValidTunnelID(t.id)) {
      co_return ErrorResponse(req, http::status::bad_request, "tunnelId is not a lower-case UUID");
    }
    // The tunnel is in force from here on; whether devrelay.json can be rewritten does not change
    // the answer.
    const Tunnel& added = AddTunnel(std::move(t));
    (void)WriteInfoFile();
    co_return JsonResponse(req, http::status::ok, TunnelInfo(added));
  }
  if (path.rfind("/tunnels/", 0) == 0 && method == V::delete_) {
    auto it = state_.tunnels.find(path.substr(9));
    if (it == state_.tunnels.end()) {
      co_return ErrorResponse(req, http::status::not_found, "no such tunnel");
    }
    // Only marked, not erased, so that RouteAnswer can tell a deleted tunnel (410) from an unknown
    // one (404).
    it->second.gone = true;
    co_return JsonResponse(req, http::status::ok, TunnelInfo(it->second));
  }
  if (path == "/edge" && method == V::get) {
    co_return JsonResponse(req, http::status::ok,
                           {{"requests", state_.counters.Get("edgeRequests")},
                            {"lastAuthorization", state_.last_authorization},
                            {"scripted", state_.edge.remaining != 0}});
  }
  if (path == "/edge" && method == V::delete_) {
    state_.edge.Clear();
    co_return JsonResponse(req, http::status::ok, json::object());
  }
  if (path == "/edge" && (method == V::put || method == V::post)) {
    EdgeScript s;
    const auto count = CountOf(body);
    if (!count) co_return ErrorResponse(req, http::status::bad_request, "count is a number");
    // get throws when a value has the wrong type, and the library's text becomes the 400 answer.
    // The script is set only after all checks, so a bad request leaves the earlier one in place.
    try {
      if (body.contains("status")) s.status = body["status"].get<int>();
      if (body.contains("route")) s.route = body["route"];
      if (body.contains("body")) s.body = body["body"].get<std::string>();
      if (body.contains("padBytes")) s.pad_bytes = body["padBytes"].get<std::size_t>();
      if (body.contains("cutAfter")) s.cut_after = body["cutAfter"].get<std::size_t>();
    } catch (const json::exception& e) {
      co_return ErrorResponse(req, http::status::bad_request, e.what());
    }
    if (s.status && (*s.status < 100 || *s.status > 999)) {
      co_return ErrorResponse(req, http::status::bad_request, "status out of range");
    }
    state_.edge.Set(std::move(s), *count);
    co_return JsonResponse(req, http::status::ok, json::object());
  }
  if (path.rfind("/faults", 0) == 0) {
    if (method == V::delete_ && path == "/faults") {
      relay_->faults.Clear();
      co_return JsonResponse(req, http::status::ok, json::object());
    }
    // Passes on what follows "/faults": "/faults/login" becomes "/login". A POST to "/faults"
    // itself passes an empty name and gets "no such fault".
    if (method == V::post) co_return AdminFault(req, path.substr(7), body);
  }
  if (path == "/modes" && method == V::get) {
    co_return JsonResponse(req, http::status::ok, ModesJson());
  }
  if (path == "/modes" && method == V::put) {
    // SetModes returns the error text, so a value here means failure.
    if (auto bad = SetModes(body)) co_return ErrorResponse(req, http::status::bad_request, *bad);
    co_return JsonResponse(req, http::status::ok, ModesJson());
  }
  if (path == "/sessions/kill" && method == V::post) {
    co_return JsonResponse(req, http::status::ok, {{"killed", KillSessions()}});
  }
  if (method == V::get) {
    for (const auto& [target, recorded, none] :
         {std::tuple{"/last/login", &state_.last_login, "no Login received"},
          std::tuple{"/last/newproxy", &state_.last_newproxy, "no NewProxy received"},
          std::tuple{"/last/client-hello", &state_.last_client_hello, "no client hello received"},
          std::tuple{"/last/server-hello", &state_.last_server_hello, "no server hello sent"}}) {
      if (path != target) continue;
      // A count of 0 means that nothing was recorded yet; each entry carries its own text for that
      // case.
      if (recorded->count == 0) co_return ErrorResponse(req, http::status::not_found, none);
      co_return JsonResponse(req, http::status::ok, RecordedJson(*recorded));
    }
  }
  co_return ErrorResponse(req, http::status::not_found, "no such admin endpoint");
}

json DevRelay::ModesJson() const {
  return {{"workConn", work_conn_per_request_ ? "per-request" : "kept"},
          {"splitFrames", *split_frames_}};
}

std::optional<std::string> DevRelay::SetModes(const json& body) {
  // Values are collected first and applied after every key has passed, so one bad key leaves both
  // modes as they were. A mode that is not named keeps its value.
  std::optional<bool> per_request, split;
  for (const auto& [key, value] : body.items()) {
    if (key == "workConn") {
      if (value != "kept" && value != "per-request") return "workConn is kept or per-request";
      per_request = value == "per-request";
    } else if (key == "splitFrames") {
      if (!value.is_boolean()) return "splitFrames is a boolean";
      split = value.get<bool>();
    } else {
      return "unknown mode " + key;
    }
  }
  if (per_request) work_conn_per_request_ = *per_request;
  // Writes through the pointer rather than replacing it, so streams that were given the same
  // pointer refer to the new value.
  if (split) *split_frames_ = *split;
  return std::nullopt;
}

// Checks the body for the named fault, then sets it in relay_->faults with its count. Each branch
// returns on a bad value before its Set, so a refused request leaves the earlier fault as it was.
Response DevRelay::AdminFault(const Request& req, std::string_view name, const json& body) {
  const auto count = CountOf(body);
  if (!count) return ErrorResponse(req, http::status::bad_request, "count is a number");
  // Gives nullopt both for a missing key and for a value that is not a string, so callers cannot
  // tell the two apart.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  if (name == "/login") {
    auto error = text("error");
    if (!error || error->empty()) {
      return ErrorResponse(req, http::status::bad_request, "error is a non-empty string");
    }
    relay_->faults.login_refusal.Set(*error, *count);
  } else if (name == "/login-delay") {
    if (!body.contains("delayMs") || !body["delayMs"].is_number_integer()) {
      return ErrorResponse(req, http::status::bad_request, "delayMs is a number");
    }
    relay_->faults.login_delay_ms.Set(body["delayMs"].get<std::int64_t>(), *count);
  } else if (name == "/close-after-login") {
    relay_->faults.close_after_login.Set(true, *count);
  } else if (name == "/v2-hello") {
    relay::V2Hello h;
    for (auto [key, field] :
         {std::pair{"codec", &h.codec}, std::pair{"udpPacketCodec", &h.udp_packet_codec},
          std::pair{"algorithm", &h.algorithm}}) {
      // A key left out keeps the default that V2Hello gives the field.
      if (!body.contains(key)) continue;
      if (!body[key].is_string()) {
        return ErrorResponse(req, http::status::bad_request, std::string(key) + " is a string");
      }
      *field = body[key].get<std::string>();
    }
    if (body.contains("error")) {
      if (!body["error"].is_string()) {
        return ErrorResponse(req, http::status::bad_request, "error is a string");
      }
      h.error = body["error"].get<std::string>();
    }
    if (body.contains("serverRandomBytes")) {
      const json& n = body["serverRandomBytes"];
      // The parser stores whole numbers from 0 up as unsigned, so this test turns away negative
      // numbers and fractions. The limit is checked in 64 bits, before the value is narrowed to
      // size_t.
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 1024) {
        return ErrorResponse(req, http::status::bad_request,
                             "serverRandomBytes is a number from 0 to 1024");
      }
      h.server_random_bytes = n.get<std::size_t>();
    }
    for (auto [key, field] : {std::pair{"omitHello", &h.omit_hello},
                              std::pair{"pongForLoginResp", &h.pong_for_login_resp}}) {
      if (!body.contains(key)) continue;
      if (!body[key].is_boolean()) {
        return ErrorResponse(req, http::status::bad_request, std::string(key) + " is a boolean");
      }
      *field = body[key].get<bool>();
    }
    relay_->faults.v2_hello.Set(std::move(h), *count);
  } else if (name == "/newproxy") {
    relay::NewProxyFault f;
    f.silent = body.value("silent", false);
    f.error = text("error").value_or("");
    // One of the two must be given. An error that is not a string counts as missing, so {"error":
    // 5} alone is refused.
    if (!f.silent && f.error.empty()) {
      return ErrorResponse(req, http::status::bad_request, "give an error text or silent");
    }
    relay_->faults.newproxy_fault.Set(std::move(f), *count);
  } else {
    return ErrorResponse(req, http::status::not_found, "no such fault");
  }
  return JsonResponse(req, http::status::ok, json::object());
}

// ---- the relay over KCP ----

Task<void> DevRelay::AcceptKcp() {
  // The local copy keeps the listener alive while the loop waits in Accept.
  auto listener = kcp_;
  for (;;) {
    auto session = co_await listener->Accept();
    if (!session) co_return;
    if (stopped_) {
      (*session)->Close();
      // Goes on after Stop, closing sessions that were already waiting, until Accept fails and
      // ends the loop.
      continue;
    }
    common::Spawn(io_.get_executor(), ServeKcp(std::move(*session)));
  }
}

// The first byte tells the layers: the custom first byte (dropped) or a TLS record (kept) start
// TLS; anything else is yamux in plain.
Task<void> DevRelay::ServeKcp(trllib::net::kcp::SessionPtr session) {
  Tracked tracked(closers_, next_closer_, [session] { session->Close(); });
  state_.counters.Bump("kcpSessions");
  // One limit for both the first byte and the TLS handshake; it is lifted only when the layers are
  // in place.
  session->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTime);
  char first = 0;
  if (!co_await common::ReadFull(*session, asio::buffer(&first, 1))) {
    session->Close();
    co_return;
  }
  common::StreamPtr conn = session;
  if (first == static_cast<char>(trllib::net::kCustomTLSHeadByte) || first == 0x16) {
    // The byte was already read from the session. 0x16 is part of the client's first TLS record,
    // so it is put back in front, whereas the custom byte is only a marker and the handshake
    // starts after it.
    if (first == 0x16) conn = trllib::net::PrefixStream::Wrap(conn, std::string(1, first));
    auto tls = trllib::net::TlsStream::Server(conn, tls_);
    if (!co_await tls->Handshake()) {
      tls->Close();
      co_return;
    }
    conn = tls;
  } else {
    // Here the byte is the start of the first yamux frame, which could not be read without it.
    conn = trllib::net::PrefixStream::Wrap(conn, std::string(1, first));
  }
  conn->SetDeadline({});
  auto link = relay::YamuxLink(conn);
  if (!link) {
    conn->Close();
    co_return;
  }
  // Waits for the session to end, which keeps tracked in place and lets Stop close the session
  // until then.
  co_await relay_->Serve(*link);
}

// ---- the relay over QUIC ----

Task<void> DevRelay::AcceptQuic() {
  // Works like AcceptKcp: a copy holds the listener, and connections that arrive after Stop are
  // closed until Accept fails.
  auto server = quic_;
  for (;;) {
    auto conn = co_await server->Accept();
    if (!conn) co_return;
    if (stopped_) {
      (*conn)->Close();
      continue;
    }
    common::Spawn(io_.get_executor(), ServeQuic(std::move(*conn)));
  }
}

// The handshake is done (TLS 1.3, ALPN "trl"): the client's streams are the session's control
// stream and work connections, with nothing between.
Task<void> DevRelay::ServeQuic(trllib::net::quic::ConnectionPtr conn) {
  Tracked tracked(closers_, next_closer_, [conn] { conn->Close(); });
  state_.counters.Bump("quicConnections");
  co_await relay_->Serve(relay::QuicLink(conn));
}

// Runs inside ServeEdge, whose tracked entry still covers the stream, so it adds none of its own.
// The request is handed over because ServeEdge has already read it from the stream.
Task<void> DevRelay::ServeRelay(common::StreamPtr tls, Request req) {
  tls->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTime);
  auto ws = co_await trllib::net::WebSocketStream::Accept(tls, req, "devrelay");
  if (!ws) co_return;
  tls->SetDeadline({});
  // FrameSplitStream sits between yamux and the WebSocket, so the split-frames mode has no effect
  // on KCP and QUIC sessions.
  auto link = relay::YamuxLink(std::make_shared<FrameSplitStream>(*ws, split_frames_));
  if (!link) co_return;
  co_await relay_->Serve(*link);
}

std::string DevRelay::PublicAddress() const {
  return common::EndpointText(public_.local_endpoint());
}

void DevRelay::OnRelayEvent(relay::Event e, std::string_view body) {
  using E = relay::Event;
  // These are the names that /counters lists and /wait takes, so tests depend on their spelling.
  static const std::map<E, std::string> kCounters = {
      {E::kSession, "sessions"},
      {E::kClientHello, "clientHellos"},
      {E::kLogin, "logins"},
      {E::kServerHello, "serverHellos"},
      {E::kLoginRefused, "loginsRefused"},
      {E::kClosedAfterLogin, "closedAfterLogin"},
      {E::kLoginAccepted, "loginsAccepted"},
      {E::kSessionEnded, "sessionsEnded"},
      {E::kNewProxy, "newProxies"},
      {E::kProxyRegistered, "proxiesRegistered"},
      {E::kProxyRefused, "proxiesRefused"},
      {E::kCloseProxy, "closeProxies"},
      {E::kPing, "pings"},
      {E::kWorkConnRequest, "workConnRequests"},
      {E::kWorkConn, "workConns"},
      {E::kWorkConnRefused, "workConnsRefused"},
  };
  auto counter = kCounters.find(e);
  // An event without a counter name is dropped here, before anything is recorded.
  if (counter == kCounters.end()) return;
  if (e == E::kLogin) state_.Record(state_.last_login, std::string(body));
  if (e == E::kNewProxy) state_.Record(state_.last_newproxy, std::string(body));
  if (e == E::kClientHello) state_.Record(state_.last_client_hello, std::string(body));
  if (e == E::kServerHello) state_.Record(state_.last_server_hello, std::string(body));
  // Counted only after the message is recorded, so a test that /wait wakes up finds the message
  // under /last/ already.
  state_.counters.Bump(counter->second);
}

// Returns the number that POST /sessions/kill reports as "killed"; Stop uses it too and ignores
// the number.
int DevRelay::KillSessions() { return relay_->KillSessions(); }

}  // namespace devrelay

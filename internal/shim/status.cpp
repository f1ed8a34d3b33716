/*
 * Keeps a mutex-guarded status record and answers HTTP requests about it from coroutines that
 * share one strand. serveMetrics parses the address, binds a listener and starts a Server, whose
 * accept loop spawns one Serve coroutine per connection. Serve reads a request, passes it to the
 * closure made by state::handler and writes back what that returns. setLive and setRoute change
 * the record from other threads, and the endpoint methods copy it at answer time, so a poll sees
 * the values of that moment. The closure owns a reference to the state, and the server's
 * coroutines own the server until Close ends them.
 */
#include "internal/shim/status.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/async/stream.h"
#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "common/host_port.h"
#include "common/json_writer.h"
#include "common/quote.h"
#include "internal/shim/cli.h"

namespace shim {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using common::kTuple;

StatusResponse Text(unsigned status, std::string_view contentType, std::string body,
                    unsigned version) {
  StatusResponse r(static_cast<http::status>(status), version);
  r.set(http::field::content_type, contentType);
  r.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  r.prepare_payload();
  return r;
}

// The JSON responder: `json` is compact with its object members in ascending key order.
StatusResponse writeJSON(unsigned status, std::string json, unsigned version) {
  // Added before Text builds the response, so that Content-Length counts the newline.
  json.push_back('\n');
  return Text(status, "application/json", std::move(json), version);
}

// Writes two digits per byte, high half first: 0x4C gives "4c", from 0x4C >> 4 = 4 and 0x4C & 15 =
// 12. A byte below 16 keeps its leading zero, so newID gets fields of fixed width.
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// The server: an acceptor and the open connections, all used on one strand.
class Server final : public StatusServer, public std::enable_shared_from_this<Server> {
 public:
  // The address is read from the bound acceptor, so a requested port 0 shows as the real port. It
  // is read through acceptor_, not the moved-from parameter, which requires acceptor_ to be
  // declared before address_.
  Server(asio::strand<asio::any_io_executor> strand, tcp::acceptor acceptor,
         std::function<StatusResponse(const StatusRequest&)> handler,
         std::chrono::milliseconds headerLimit)
      : strand_(std::move(strand)),
        acceptor_(std::move(acceptor)),
        handler_(std::move(handler)),
        headerLimit_(headerLimit),
        address_(common::EndpointText(acceptor_.local_endpoint())) {}

  std::string Address() const override { return address_; }

  // Dispatched to the strand because the caller may be on another thread; the call can therefore
  // return before anything is closed. Closing the acceptor ends the pending accept, and closing a
  // socket makes the pending operation in its Serve fail.
  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      for (auto& [id, weak] : self->conns_) {
        if (auto s = weak.lock()) s->close(ignored);
      }
      self->conns_.clear();
    });
  }

  // Kept out of the constructor because shared_from_this needs a shared_ptr that already owns the
  // object. The coroutine holds that pointer, so dropping the caller's copy does not stop the
  // server.
  void Start() {
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->AcceptLoop(); }, asio::detached);
  }

 private:
  common::Task<void> AcceptLoop() {
    while (!closed_) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) {
        if (closed_ || ec == asio::error::operation_aborted) co_return;
        continue;  // a failed accept (no descriptors left, say) does not end the server
      }
      // Close may have run between the accept completing and this coroutine resuming. The socket
      // is not in conns_ yet, so Close could not reach it; returning destroys it, which closes it.
      if (closed_) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      const std::uint64_t id = nextID_++;
      conns_[id] = s;
      asio::co_spawn(
          strand_, [self = shared_from_this(), s, id] { return self->Serve(s, id); },
          asio::detached);
    }
  }

  common::Task<void> Serve(std::shared_ptr<tcp::socket> sock, std::uint64_t id) {
    boost::beast::flat_buffer buf;
    for (;;) {
      // An idle keep-alive connection may wait for its next request without limit; the limit
      // runs from the request's first byte.
      if (buf.size() == 0) {
        // Waits for readability without consuming bytes, so the timer below starts when a request
        // begins. The wait is skipped when the previous read left bytes of a further request in
        // buf, since the socket might not become readable again.
        auto [wec] = co_await sock->async_wait(tcp::socket::wait_read, kTuple);
        if (wec) break;
      }
      http::request_parser<http::string_body> parser;
      // Shared with the timer handler, which can run after this pass of the loop. If the limit
      // expires just as the header completes, the handler may already be queued with a success
      // code, and cancel cannot recall it; the flag then keeps it from closing the socket.
      auto done = std::make_shared<bool>(false);
      asio::steady_timer timer(strand_, headerLimit_);
      timer.async_wait([sock, done](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec && !*done) sock->close(ignored);
      });
      auto [hec, hn] = co_await http::async_read_header(*sock, buf, parser, kTuple);
      *done = true;
      timer.cancel();
      if (hec) break;
      // A plain GET is complete once its header is read. A request with a body is read on here,
      // with the timer already cancelled, so headerLimit_ does not cover the body.
      if (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(*sock, buf, parser, kTuple);
        if (bec) break;
      }
      StatusRequest req = parser.release();
      StatusResponse resp = handler_(req);
      resp.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(*sock, resp, kTuple);
      if (wec || !req.keep_alive()) break;
    }
    // Errors are ignored because the timer or Close may have closed the socket already. After
    // Close has cleared conns_, the erase finds no entry and does nothing.
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_send, ignored);
    sock->close(ignored);
    conns_.erase(id);
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  const std::function<StatusResponse(const StatusRequest&)> handler_;
  const std::chrono::milliseconds headerLimit_;
  const std::string address_;
  bool closed_ = false;
  std::uint64_t nextID_ = 1;
  // Weak pointers let Close reach the sockets while each Serve coroutine keeps ownership of its
  // own.
  std::map<std::uint64_t, std::weak_ptr<tcp::socket>> conns_;
};

}  // namespace

std::string newID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // No randomness means no safe id; this is a broken machine, not a run-time condition.
    std::fprintf(stderr, "crypto/rand: RAND_bytes failed\n");
    std::abort();
  }
  // Sets the UUID version and variant bits and leaves the rest random. For example 0xB7 in byte 6
  // becomes 0x47, so the third group starts with 4, and 0xFF in byte 8 becomes 0xBF, so the fourth
  // group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return Hex(b, 4) + "-" + Hex(b + 4, 2) + "-" + Hex(b + 6, 2) + "-" + Hex(b + 8, 2) + "-" +
         Hex(b + 10, 6);
}

state::state(std::shared_ptr<Logger> log, std::string edge,
             std::chrono::system_clock::time_point started, std::string connectorID)
    : log_(std::move(log)),
      connectorID_(std::move(connectorID)),
      edge_(std::move(edge)),
      started_(started) {}

// The comparison and the write share one lock, so of several threads setting the same value just
// one sees a change and logs it. registered_ counts changes from false to true: true, true, false,
// true adds 2.
void state::setLive(bool value) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = live_ != value;
    live_ = value;
    if (changed && value) ++registered_;
  }
  if (!changed) return;
  if (value) {
    log_->Registered(connectorID_, edge_);
  } else {
    log_->Unregistered(edge_);
  }
}

// An unchanged pair returns early and leaves version_ alone, so the version in /config moves only
// when the route does.
bool state::setRoute(std::string hostname, std::string origin) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hostname == hostname_ && origin == origin_) return false;
  hostname_ = std::move(hostname);
  origin_ = std::move(origin);
  ++version_;
  return true;
}

bool state::isLive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

StatusResponse state::Ready(unsigned version) const {
  bool live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    live = live_;
  }
  const unsigned status = live ? 200 : 503;
  common::JsonWriter w;
  // Both the HTTP status and the body come from the single copy of live_, so they cannot disagree.
  // The keys are written by hand in the ascending order that writeJSON expects.
  w.BeginObject().Key("connectorId").String(connectorID_);
  w.Key("readyConnections").Int(live ? 1 : 0).Key("status").Int(status).EndObject();
  return writeJSON(status, w.Take(), version);
}

StatusResponse state::Config(unsigned version) const {
  // Copied under one lock, so the version belongs to the hostname and origin sent with it.
  std::string hostname, origin;
  int routeVersion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hostname = hostname_;
    origin = origin_;
    routeVersion = version_;
  }
  common::JsonWriter w;
  w.BeginObject().Key("config").BeginObject().Key("ingress");
  // An empty hostname means no route, and ingress is null rather than an empty array. With a
  // route, a second entry without a hostname follows as the catch-all that answers 404.
  if (hostname.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    w.BeginObject().Key("hostname").String(hostname).Key("service").String(origin).EndObject();
    w.BeginObject().Key("service").String("http_status:404").EndObject();
    w.EndArray();
  }
  w.Key("warp-routing").BeginObject().Key("enabled").Bool(false).EndObject();
  w.EndObject().Key("version").Int(routeVersion).EndObject();
  return writeJSON(200, w.Take(), version);
}

StatusResponse state::Metrics(unsigned version) const {
  bool live;
  int registered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    live = live_;
    registered = registered_;
  }
  // Rounds down to whole seconds. started_ is const, so it needs no lock.
  const auto started =
      std::chrono::floor<std::chrono::seconds>(started_).time_since_epoch().count();
  std::string body;
  body += "# HELP zorvel_farhop_ready_connections Connections to the edge that carry traffic.\n";
  body += fmt::format(
      "# TYPE zorvel_farhop_ready_connections gauge\nzorvel_farhop_ready_connections {}\n",
      live ? 1 : 0);
  body += "# HELP zorvel_farhop_registrations_total Times the tunnel connection came up.\n";
  body += fmt::format(
      "# TYPE zorvel_farhop_registrations_total counter\nzorvel_farhop_registrations_total {}\n",
      registered);
  body +=
      "# HELP zorvel_farhop_build_info The connector's versions.\n"
      "# TYPE zorvel_farhop_build_info gauge\n";
  // Doubled braces come out as single ones, and GoQuote supplies the quotes around the label
  // values.
  body += fmt::format("zorvel_farhop_build_info{{version={},trl={}}} 1\n",
                      common::GoQuote(common::build::kConnectorVersion),
                      common::GoQuote(common::build::kTunnelClientVersion));
  body +=
      "# HELP zorvel_farhop_start_time_seconds When the connector started.\n"
      "# TYPE zorvel_farhop_start_time_seconds gauge\n";
  body += fmt::format("zorvel_farhop_start_time_seconds {}\n", started);
  return Text(200, "text/plain; version=0.0.4; charset=utf-8", std::move(body), version);
}

// The closure holds a shared pointer to the state, so the state has to be owned by a shared_ptr
// before this is called.
std::function<StatusResponse(const StatusRequest&)> state::handler() {
  return [self = shared_from_this()](const StatusRequest& req) {
    std::string_view path = req.target();
    // Drops the query, so "/ready?probe=1" matches "/ready". The match is otherwise exact:
    // "/ready/" gets 404. The path is tested before the method, so a POST to an unknown path is
    // 404, not 405.
    if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    const unsigned v = req.version();
    StatusResponse resp;
    if (path != "/ready" && path != "/config" && path != "/healthcheck" && path != "/metrics") {
      resp = Text(404, "text/plain; charset=utf-8", "404 page not found\n", v);
      resp.set("X-Content-Type-Options", "nosniff");
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      resp = Text(405, "text/plain; charset=utf-8", "Method Not Allowed\n", v);
      resp.set(http::field::allow, "GET, HEAD");
      resp.set("X-Content-Type-Options", "nosniff");
    } else if (path == "/ready") {
      resp = self->Ready(v);
    } else if (path == "/config") {
      resp = self->Config(v);
    } else if (path == "/healthcheck") {
      resp = Text(200, "text/plain; charset=utf-8", "OK\n", v);
    } else {
      resp = self->Metrics(v);
    }
    if (req.method() == http::verb::head) {
      // The GET answer's length, without its body.
      const std::size_t n = resp.body().size();
      resp.body().clear();
      resp.content_length(n);
    }
    return resp;
  };
}

// Address, port and socket errors come back as a Result before any coroutine starts. On success
// the server is already listening, and connections are served once the executor runs.
common::Result<std::shared_ptr<StatusServer>> serveMetrics(const asio::any_io_executor& ex,
                                                           std::shared_ptr<state> st,
                                                           const std::string& address,
                                                           std::chrono::milliseconds headerLimit) {
  auto listenError = [&](std::string why) {
    return common::Error("listen tcp " + address + ": " + why);
  };
  auto hp = common::SplitHostPort(address);
  if (!hp) return listenError(hp.error().text());
  // --metrics allows only "localhost" or an IP literal, so no name lookup is needed.
  boost::system::error_code ec;
  const auto ip = hp->host == "localhost" ? asio::ip::make_address_v4("127.0.0.1")
                                          : asio::ip::make_address(hp->host, ec);
  if (ec) return listenError("invalid address");
  unsigned port = 0;
  // An empty port stays 0, which lets the system pick one. The whole text must be digits up to
  // 65535: "http" fails at once, "80x" stops before the end and "70000" is out of range.
  if (!hp->port.empty()) {
    const auto [end, perr] =
        std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (perr != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
      return listenError("invalid port " + common::GoQuote(hp->port));
    }
  }
  // The acceptor is built on the strand, so the sockets it accepts use the strand as well.
  auto strand = asio::make_strand(ex);
  tcp::acceptor acceptor(strand);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  // Reads the ec captured by reference, so it has to be called right after the failing step. The
  // first letter is lowered, turning "Address already in use" into "address already in use".
  auto fail = [&](const char* op) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return common::Error::FromCode(ec, "listen tcp " + address + ": " + op + ": " + msg);
  };
  if (acceptor.open(ep.protocol(), ec)) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(ep, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");

  auto server = std::make_shared<Server>(strand, std::move(acceptor), st->handler(), headerLimit);
  server->Start();
  st->log()->MetricsServer(server->Address());
  return std::shared_ptr<StatusServer>(server);
}

}  // namespace shim

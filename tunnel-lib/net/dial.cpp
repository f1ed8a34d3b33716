/*
 * Opens an outgoing connection and lets hooks wrap it layer by layer. DialContext applies the
 * options to one dialOptions, runs the before hooks on the context, connects through a custom
 * dialer, TCP or KCP, then passes the stream through the after hooks by rising priority, each
 * getting the stream the previous one returned. Hooks share values through the DialMetas stored in
 * the context. The built-in dialers race against timeout and context, and CloseOnCancel cuts the
 * hook phase short by closing the current stream.
 */
#include "tunnel-lib/net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/host_port.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/websocket_stream.h"

namespace trllib::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using common::ContextPtr;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

using common::kTuple;
// The address of this constant is the context key; its value is not used.
const int kDialMetasKey = 0;
constexpr Duration kDefaultKeepAlive = std::chrono::seconds(15);

Error DialError(const std::string& addr, const std::string& what) {
  return Error("dial tcp " + addr + ": " + what);
}

Error DialError(const std::string& addr, const std::string& op, const error_code& ec) {
  return Error::FromCode(ec, "dial tcp " + addr + ": " + op + ": " + ec.message());
}

// A negative period leaves the socket as it is, and zero means 15 seconds. Errors are ignored, so
// a refused option does not fail the dial.
void SetKeepAlive(tcp::socket& s, Duration period) {
  error_code ec;
  if (period < Duration::zero()) return;
  if (period == Duration::zero()) period = kDefaultKeepAlive;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // The options take whole seconds: 2500 ms becomes 2, and 400 ms would round down to 0, so it is
  // raised to 1.
  int secs = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Tries each endpoint in turn, as Go's dialer does; the last error wins.
Task<Result<tcp::socket>> ConnectEndpoints(std::string addr, std::vector<tcp::endpoint> endpoints,
                                           std::optional<asio::ip::address> local) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const tcp::endpoint& ep : endpoints) {
    if (local && local->is_v4() != ep.address().is_v4()) {
      last = DialError(addr, "connect: local address of another family");
      continue;
    }
    tcp::socket s(ex);
    error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) {
      last = DialError(addr, "socket", ec);
      continue;
    }
    if (local) {
      // Port 0 lets the system choose the local port.
      s.bind(tcp::endpoint(*local, 0), ec);
      if (ec) {
        last = DialError(addr, "bind", ec);
        continue;
      }
    }
    auto [cec] = co_await s.async_connect(ep, kTuple);
    if (!cec) co_return std::move(s);
    last = DialError(addr, "connect", cec);
    // Aborted means the dial was cancelled, so the remaining endpoints are not tried.
    if (cec == asio::error::operation_aborted) break;
  }
  if (!last) last = DialError(addr, "no address to connect to");
  co_return *last;
}

Task<Result<std::vector<tcp::endpoint>>> Resolve(std::string addr) {
  auto hp = common::SplitHostPort(addr);
  if (!hp) co_return DialError(addr, hp.error().text());
  auto [host, port] = *hp;
  if (host.empty()) host = "localhost";
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  // A literal IP with a numeric port needs no lookup. The length test comes before stoi to keep it
  // from overflowing; 70000 or a service name such as http goes to the resolver.
  if (!ec && !port.empty() && std::all_of(port.begin(), port.end(), ::isdigit) &&
      port.size() <= 5 && std::stoi(port) <= 65535) {
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port)))};
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec)
    co_return Error::FromCode(rec, "dial tcp " + addr + ": lookup " + host + ": " + rec.message());
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  co_return eps;
}

Task<Result<StreamPtr>> DialTCP(ContextPtr ctx, const dialOptions& o, std::string addr) {
  std::optional<asio::ip::address> local;
  if (!o.laddr.empty()) {
    error_code ec;
    local = asio::ip::make_address(o.laddr, ec);
    if (ec) co_return DialError(addr, "invalid local address " + o.laddr);
  }
  auto ex = co_await asio::this_coro::executor;
  auto connect = [](std::string addr,
                    std::optional<asio::ip::address> local) -> Task<Result<tcp::socket>> {
    auto eps = co_await Resolve(addr);
    if (!eps) co_return eps.error();
    co_return co_await ConnectEndpoints(addr, std::move(*eps), local);
  };
  asio::steady_timer timer(ex);
  if (o.timeout > Duration::zero()) {
    timer.expires_after(o.timeout);
  } else {
    // Without a timeout the timer is set to never fire, so the race below keeps its three arms and
    // their indexes.
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  // The first arm to finish cancels the other two. A failed connect also ends the race, as its
  // error is an ordinary value. Index 0 is the connect, 1 the timer and 2 the context.
  auto won = co_await (connect(addr, local) || timer.async_wait(kTuple) || ctx->AsyncWait(kTuple));
  if (won.index() == 1) co_return Error("dial tcp " + addr + ": i/o timeout", &common::kErrTimeout);
  if (won.index() == 2) co_return *ctx->Err();
  auto sock = std::move(std::get<0>(won));
  if (!sock) co_return sock.error();
  SetKeepAlive(*sock, o.keepAlive);
  co_return StreamPtr(common::TcpStream::Create(std::move(*sock)));
}

// A KCP session with the transport's settings (kcp::SessionConfig's defaults). There is no
// handshake, so the timeout and the context bound only the name lookup.
Task<Result<StreamPtr>> DialKCP(ContextPtr ctx, const dialOptions& o, std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if (o.timeout > Duration::zero()) {
    timer.expires_after(o.timeout);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  auto won =
      co_await (kcp::Dial(addr, o.laddr) || timer.async_wait(kTuple) || ctx->AsyncWait(kTuple));
  if (won.index() == 1) co_return Error("dial udp " + addr + ": i/o timeout", &common::kErrTimeout);
  if (won.index() == 2) co_return *ctx->Err();
  auto session = std::move(std::get<0>(won));
  if (!session) co_return session.error();
  co_return StreamPtr(*session);
}

// Closes the stream that the dial holds when the context ends, from the dial's executor.
class CloseOnCancel {
 public:
  // The callback just posts, so Close runs on the dial's executor and not where the context is
  // ended. It holds the slot weakly: once the dial is over, a close still in the queue finds no
  // slot and leaves the returned stream alone.
  CloseOnCancel(ContextPtr ctx, asio::any_io_executor ex) : ctx_(std::move(ctx)) {
    id_ = ctx_->DoneSignal().OnClose([weak = std::weak_ptr<Slot>(slot_), ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->conn) s->conn->Close();
      });
    });
  }
  ~CloseOnCancel() {
    if (id_ != 0) ctx_->DoneSignal().RemoveOnClose(id_);
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

  // Called again after each successful hook, so a cancel closes the outermost wrapper. The check
  // covers a context that ended while the slot was empty or held the previous stream.
  void Hold(StreamPtr conn) {
    slot_->conn = std::move(conn);
    if (ctx_->Done()) slot_->conn->Close();
  }

 private:
  struct Slot {
    StreamPtr conn;
  };
  ContextPtr ctx_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::uint64_t id_ = 0;
};

Task<Result<HookResult>> TLSHook(TLSConfigPtr config, ContextPtr ctx, StreamPtr conn) {
  co_return HookResult{std::move(ctx), TlsStream::Client(std::move(conn), std::move(config))};
}

Task<Result<HookResult>> WebsocketHook(std::string host, ContextPtr ctx, StreamPtr conn,
                                       std::string addr) {
  // addr is the dial's target, even when the connection itself went to a proxy address.
  if (host.empty()) host = addr;
  // A named request: GCC 12 mishandles braced temporaries passed to a coroutine.
  WebSocketStream::Request request{host, "/~!trl", "http://" + host};
  auto ws = co_await WebSocketStream::Connect(conn, std::move(request));
  if (!ws) {
    // A refused certificate surfaces here, as the first write starts the TLS handshake.
    if (auto tls = std::dynamic_pointer_cast<TlsStream>(conn)) {
      if (auto detail = tls->HandshakeError()) co_return *detail;
    }
    co_return ws.error();
  }
  co_return HookResult{std::move(ctx), std::move(*ws)};
}

Task<Result<HookResult>> HeadByteHook(ContextPtr ctx, StreamPtr conn) {
  static const unsigned char byte = kCustomTLSHeadByte;
  auto w = co_await common::WriteAll(*conn, asio::buffer(&byte, 1));
  if (!w) co_return w.error();
  co_return HookResult{std::move(ctx), std::move(conn)};
}

}  // namespace

// Options copy out what they captured, so one option can serve several dials. The setters
// overwrite, so the last one given wins, while the hook options append.
DialOption WithProtocol(std::string protocol) {
  return [protocol = std::move(protocol)](dialOptions& o) { o.protocol = protocol; };
}
DialOption WithTimeout(Duration timeout) {
  return [timeout](dialOptions& o) { o.timeout = timeout; };
}
DialOption WithKeepAlive(Duration keepAlive) {
  return [keepAlive](dialOptions& o) { o.keepAlive = keepAlive; };
}
DialOption WithLocalAddr(std::string ip) {
  return [ip = std::move(ip)](dialOptions& o) { o.laddr = ip; };
}
DialOption WithDialer(DialerFunc dialer) {
  return [dialer = std::move(dialer)](dialOptions& o) { o.dialer = dialer; };
}
DialOption WithBeforeHook(BeforeHook hook) {
  return [hook = std::move(hook)](dialOptions& o) { o.beforeHooks.push_back(hook); };
}
DialOption WithAfterHook(AfterHook hook) {
  return [hook = std::move(hook)](dialOptions& o) { o.afterHooks.push_back(hook); };
}

DialOption WithProxyAuth(std::optional<ProxyAuth> auth) {
  return WithBeforeHook(BeforeHook{[auth](ContextPtr ctx, const std::string&) {
    // DialContext attaches the DialMetas before it runs the hooks. The value is stored as an
    // optional<ProxyAuth> even when empty, so a reader has to any_cast to that type.
    if (auto metas = GetDialMetas(ctx)) metas->Set(kProxyAuthKey, auth);
    return ctx;
  }});
}

DialOption WithTLSConfigAndPriority(TLSConfigPtr config, std::uint64_t priority) {
  if (!config) return [](dialOptions&) {};
  return WithAfterHook(AfterHook{priority, [config](ContextPtr ctx, StreamPtr conn, std::string) {
                                   return TLSHook(config, std::move(ctx), std::move(conn));
                                 }});
}

DialOption WithTLSConfig(TLSConfigPtr config) {
  // The highest priority value sorts last, so TLS wraps the stream after hooks with lower values,
  // such as one that has to write to the bare stream.
  return WithTLSConfigAndPriority(std::move(config), std::numeric_limits<std::uint64_t>::max());
}

void DialMetas::Set(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

// Returns a copy made under the lock; an unknown key gives an empty any.
std::any DialMetas::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

std::shared_ptr<DialMetas> GetDialMetas(const ContextPtr& ctx) {
  // Stored as non-const by DialContext; the context only hands out const views.
  return std::const_pointer_cast<DialMetas>(ctx->ValueAs<DialMetas>(&kDialMetasKey));
}

AfterHookFunc DialHookWebsocket(std::string host) {
  return [host = std::move(host)](ContextPtr ctx, StreamPtr conn, std::string addr) {
    return WebsocketHook(host, std::move(ctx), std::move(conn), std::move(addr));
  };
}

AfterHookFunc DialHookCustomTLSHeadByte(bool enableTLS, bool disableCustomTLSHeadByte) {
  const bool write = enableTLS && !disableCustomTLSHeadByte;
  return [write](ContextPtr ctx, StreamPtr conn, std::string) -> Task<Result<HookResult>> {
    if (!write) {
      // The enclosing lambda returns a task and is no coroutine itself, so the pass-through case
      // needs a small one of its own. It takes ctx and conn as parameters because captures would
      // die with the temporary lambda.
      return [](ContextPtr ctx, StreamPtr conn) -> Task<Result<HookResult>> {
        co_return HookResult{std::move(ctx), std::move(conn)};
      }(std::move(ctx), std::move(conn));
    }
    return HeadByteHook(std::move(ctx), std::move(conn));
  };
}

Task<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string addr,
                                    std::vector<DialOption> opts) {
  dialOptions o;
  for (const DialOption& opt : opts) opt(o);

  ctx = common::Context::WithValue(ctx, &kDialMetasKey, std::make_shared<DialMetas>());
  for (const BeforeHook& h : o.beforeHooks) ctx = h.Hook(ctx, addr);

  std::string connectAddr = addr;
  if (!o.proxyAddr.empty()) {
    static const char* const kTypes[] = {"http", "https", "socks5", "ntlm"};
    if (std::find(std::begin(kTypes), std::end(kTypes), o.proxyType) == std::end(kTypes)) {
      co_return Error("ProxyType must be http, https, socks5 or ntlm, not [" + o.proxyType + "]");
    }
    connectAddr = o.proxyAddr;
  }
  if (ctx->Done()) co_return *ctx->Err();

  Result<StreamPtr> dialed = Error("");
  // A custom dialer wins over the protocol name, so names other than tcp and kcp are accepted with
  // it.
  if (o.dialer) {
    dialed = co_await o.dialer(ctx, o.protocol, connectAddr);
  } else if (o.protocol == "tcp") {
    dialed = co_await DialTCP(ctx, o, connectAddr);
  } else if (o.protocol == "kcp") {
    dialed = co_await DialKCP(ctx, o, connectAddr);
  } else {
    co_return Error("unsupport protocol: " + o.protocol);
  }
  if (!dialed) co_return dialed.error();
  StreamPtr conn = std::move(*dialed);

  CloseOnCancel guard(ctx, conn->get_executor());
  guard.Hold(conn);
  // Stability keeps hooks of equal priority in the order their options were given: priorities 5,
  // 1, 5 run as 1, first 5, second 5.
  std::stable_sort(o.afterHooks.begin(), o.afterHooks.end(),
                   [](const AfterHook& a, const AfterHook& b) { return a.Priority < b.Priority; });
  for (const AfterHook& h : o.afterHooks) {
    auto r = co_await h.Hook(ctx, conn, addr);
    if (!r) {
      conn->Close();
      // A cancel closes the stream under a running hook, so the hook's error may be a mere
      // consequence; the context's error is reported instead.
      if (ctx->Done()) co_return *ctx->Err();
      co_return r.error();
    }
    ctx = std::move(r->ctx);
    conn = std::move(r->conn);
    guard.Hold(conn);
  }
  // The last hook may have succeeded although the context ended meanwhile; the caller then gets
  // the context's error and no stream.
  if (ctx->Done()) {
    conn->Close();
    co_return *ctx->Err();
  }
  // Leaving destroys the guard and its registration, so a later end of the context no longer
  // closes the stream through it.
  co_return conn;
}

}  // namespace trllib::net

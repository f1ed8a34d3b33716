// The run loop (see run.h).
#include "internal/shim/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/async/signal.h"
#include "common/async/task.h"
#include "common/build_config.h"
#include "common/host_port.h"
#include "common/open_files.h"
#include "common/quote.h"
#include "internal/shim/bridge.h"
#include "internal/shim/route.h"
#include "internal/shim/status.h"
#include "internal/token/token.h"

namespace shim {
namespace {

namespace asio = boost::asio;
namespace config = trl::config;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A decimal integer with an optional sign, with the texts of Go's strconv.Atoi.
common::Result<std::int64_t> atoi(std::string_view s) {
  // The message quotes the whole input, sign included, because it uses s and not the shortened
  // digits.
  auto fail = [&](std::string_view why) {
    return common::Error("strconv.Atoi: parsing " + common::GoQuote(s) + ": " + std::string(why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // This catches the empty text and a lone sign: "", "+" and "-" all count as bad syntax, not as
  // zero.
  if (digits.empty()) return fail("invalid syntax");
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Checked before multiplying so that v cannot wrap. 2^63 / 10 is 922337203685477580, so a
    // larger v times ten is already past 2^63, while the largest v let through gives at most
    // 9223372036854775809, which still fits the unsigned type. The scan stops at the first problem
    // from the left.
    if (v > (std::uint64_t{1} << 63) / 10) return fail("value out of range");
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  if (v > limit) return fail("value out of range");
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value. For "-5", ~5 + 1
  // is 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
}

// The service task's result: written once, then `done` closes. Shared with the task, so the
// task can always finish even after the run loop has returned.
struct serviceResult {
  common::Signal done;
  // Empty until the service has ended, so read it only after `done` has closed.
  std::optional<common::Result<void>> result;
};

// Both shared pointers are taken by value: the coroutine frame then keeps the service and the
// result alive while Run is suspended.
common::Task<void> runService(std::shared_ptr<tunnelService> svc, common::ContextPtr ctx,
                              std::shared_ptr<serviceResult> out) {
  auto r = co_await svc->Run(std::move(ctx));
  // The result must be stored before the signal closes, since the run loop dereferences it as soon
  // as it wakes.
  out->result = std::move(r);
  out->done.Close();
}

// Closes the status server and cancels the service's context whichever way Run returns.
struct runGuard {
  // Both fields start null and are filled in as start-up proceeds, so an early return undoes just
  // what has been started.
  std::shared_ptr<StatusServer> server;
  common::ContextPtr serviceCtx;
  ~runGuard() {
    if (serviceCtx) serviceCtx->Cancel();
    if (server) server->Close();
  }
};

// A timer that fires every `period`, like a ticker that drops the ticks it could not deliver.
class ticker {
 public:
  ticker(const asio::any_io_executor& ex, std::chrono::milliseconds period)
      : timer_(ex), period_(period), next_(Clock::now() + period) {}
  // Rearms the timer for the same deadline when an earlier wait was cancelled, because next_ moves
  // in Fired alone. Frequent polls therefore do not push the refresh back.
  auto Wait() {
    timer_.expires_at(next_);
    return timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Call it once after each tick that was delivered, before the next Wait; otherwise the old
  // deadline has passed and Wait completes at once.
  void Fired() {
    next_ += period_;
    // The next tick counts from the planned time, so small delays do not add up. With a 500 ms
    // period and a tick due at 1000, handling it at 1200 leaves 1500; handling it at 1700 finds
    // 1500 already past and moves on to 2200.
    if (const auto now = Clock::now(); next_ < now) next_ = now + period_;
  }

 private:
  asio::steady_timer timer_;
  const std::chrono::milliseconds period_;
  Clock::time_point next_;
};

// Hands the allocator's free pages back to the system. glibc returns free memory only from the
// top of the heap, so after start-up or a burst of connections the pages freed below live
// allocations would otherwise stay resident for the rest of the run.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// What refreshRoute needs from runWith. The client is a plain pointer owned by runWith's frame,
// which outlives the refresh because runWith awaits it.
struct runScope {
  std::string tunnelID;
  std::string edge;
  std::string credential;
  std::shared_ptr<Logger> log;
  std::shared_ptr<state> st;
  std::shared_ptr<tunnelService> svc;
  HTTPClient* client;
};

// Fetches the route once and applies it if it changed. Failures end up in the log and not in a
// return value, so the loop carries on with the proxy it has.
common::Task<void> refreshRoute(common::ContextPtr ctx, const runScope& run) {
  auto route = co_await fetchRoute(ctx, *run.client, run.edge, run.credential);
  if (!route) {
    // A refresh cut short by the stop is no failure.
    if (ctx->Done()) co_return;
    if (auto reason = RejectedReason(route.error())) {
      run.log->Rejected(*reason, run.edge);
    } else {
      run.log->Debug("Could not refresh the tunnel's route", {Q("error", route.error().text())});
    }
    co_return;
  }
  // False means there is nothing new to apply, so an unchanged route neither touches the service
  // nor writes a line.
  if (!run.st->setRoute(route->Hostname, route->Origin)) co_return;
  auto pc = proxyConfig(run.tunnelID, route->TunnelID, route->Hostname, route->Origin);
  if (!pc) {
    run.log->Warn("Ignoring a route the edge sent", {Q("error", pc.error().text())});
    co_return;
  }
  (*pc)->Complete();
  // Hands over the complete set: the one proxy, under the same name as before, and no visitors.
  if (auto r = run.svc->UpdateAllConfigurer({*pc}, {}); !r) {
    run.log->Warn("Could not apply the tunnel's new route", {Q("error", r.error().text())});
    co_return;
  }
  run.log->Info("Updated to new configuration",
                {F("hostname", route->Hostname), F("service", route->Origin)});
}

}  // namespace

config::ClientCommonConfig clientConfig(const std::string& edgeHost, std::int64_t edgePort,
                                        const std::string& tunnelID, const std::string& secret) {
  config::ClientCommonConfig c;
  c.ServerAddr = edgeHost;
  c.ServerPort = edgePort;
  c.LoginFailExit = false;
  // The login token is one constant of the build; the tunnel itself is identified by the id and
  // secret in the metadata below.
  c.Auth.Method = config::AuthMethodToken;
  c.Auth.Token = common::build::kLoginToken;
  c.Metadatas = config::StringMap{{"zf_tunnel", tunnelID}, {"zf_secret", secret}};
  c.Transport.Protocol = "wss";
  c.Transport.TLS.Enable = true;
  c.Transport.TLS.UseSystemCa = true;
  c.Transport.TLS.ServerName = edgeHost;
  return c;
}

common::Result<std::shared_ptr<config::HTTPProxyConfig>> proxyConfig(
    const std::string& tunnelID, const std::string& /*routeTunnelID*/, const std::string& hostname,
    const std::string& origin) {
  // An origin that cannot be split is refused before a record is created.
  auto o = splitOrigin(origin);
  if (!o) return o.error();
  auto p = std::make_shared<config::HTTPProxyConfig>();
  // Must be the name runWith passes to ProxyPhase, or the poll would find no status and the tunnel
  // would not become live.
  p->Name = token::ProxyName(tunnelID);
  p->Type = config::ProxyTypeHTTP;
  p->LocalIP = o->host;
  p->LocalPort = o->port;
  p->CustomDomains = std::vector<std::string>{hostname};
  p->RequestHeaders.Set =
      config::StringMap{{"X-Forwarded-Proto", "https"}, {"Cf-Ray", "zorvel-farhop"}};
  p->ResponseHeaders.Set = config::StringMap{{"X-Zorvel-Farhop", "1"}};
  return p;
}

// The parameters are taken by value because the coroutine outlives the call that creates it. Setup
// runs in a fixed order: edge check, status server, route, service.
common::Task<common::Result<void>> runWith(common::ContextPtr ctx, cliOptions opts,
                                           std::string tunnelID, std::string secret,
                                           std::string edge, std::shared_ptr<Logger> log,
                                           runOptions ro) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string quotedEdge = common::GoQuote(edge);
  // The edge is checked before anything is logged or started, so a malformed one leaves no trace
  // but the returned error.
  auto hp = common::SplitHostPort(edge);
  if (!hp) co_return common::Wrap("edge " + quotedEdge, hp.error());
  auto port = atoi(hp->port);
  if (!port) co_return common::Wrap("edge " + quotedEdge, port.error());

  auto st = std::make_shared<state>(log, edge);
  log->Info("Starting tunnel", {F("tunnelID", tunnelID)});

  // Declared before the server starts so that each return from here on closes it.
  runGuard guard;
  auto server = serveMetrics(ex, st, opts.metrics);
  if (!server) co_return common::Wrap("metrics server", server.error());
  guard.server = *server;

  const std::string credential = token::Encode(tunnelID, secret, edge);
  auto client = newHTTPClient(hp->host);
  auto route = co_await waitForRoute(ctx, *client, tunnelID, secret, edge, credential, log,
                                     ro.firstRoutePause);
  if (!route) {
    // A stop while waiting for the first route is a normal end and reports success.
    if (ctx->Err()) co_return common::Result<void>();
    co_return route.error();
  }
  st->setRoute(route->Hostname, route->Origin);
  log->Info("Updated to new configuration",
            {F("hostname", route->Hostname), F("service", route->Origin)});

  captureTrlLogs(std::make_shared<trlLines>(st, log, edge));

  auto common = clientConfig(hp->host, *port, tunnelID, secret);
  auto pc = proxyConfig(tunnelID, route->TunnelID, route->Hostname, route->Origin);
  if (!pc) co_return pc.error();
  auto source = std::make_shared<config::ConfigSource>();
  if (auto r = source->ReplaceAll({*pc}, {}); !r) co_return r.error();
  auto aggregator = std::make_shared<config::Aggregator>(source);

  auto svc = ro.newService(std::move(common), aggregator);
  if (!svc) co_return common::Wrap("trl client", svc.error());

  // A child of the root context: a stop reaches the service through it, and the guard can cancel
  // it when the loop returns for another reason.
  guard.serviceCtx = common::Context::WithCancel(ctx);
  auto result = std::make_shared<serviceResult>();
  common::Spawn(ex, runService(*svc, guard.serviceCtx, result));

  const runScope run{tunnelID, edge, credential, log, st, *svc, client.get()};
  const std::string proxyName = token::ProxyName(tunnelID);
  ticker poll(ex, ro.pollEvery), refresh(ex, ro.refreshEvery);
  bool startedUp = false;
  for (;;) {
    // The first wait to finish wins and the others are cancelled. The index follows the order
    // written here: 0 stop, 1 service ended, 2 poll, 3 refresh. Reordering the operands means
    // renumbering the tests below.
    auto which = co_await (ctx->AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                           result->done.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                           poll.Wait() || refresh.Wait());
    if (which.index() == 0) break;
    if (which.index() == 1) {
      // The service's error counts only if no stop was requested; an error that comes along with a
      // stop is part of the shutdown.
      if (!*result->result && !ctx->Err()) co_return result->result->error();
      co_return common::Result<void>();
    }
    if (which.index() == 2) {
      poll.Fired();
      const auto phase = (*svc)->ProxyPhase(proxyName);
      // A missing status and phases other than "running" both count as not live.
      const bool live = phase && *phase == "running";
      st->setLive(live);
      if (live && !startedUp) {
        startedUp = true;
        releaseFreeMemory();  // what start-up needed only
      }
      continue;
    }
    // Advanced before the fetch, so the time the fetch takes is not added to the interval.
    refresh.Fired();
    co_await refreshRoute(ctx, run);
    releaseFreeMemory();
  }

  (*svc)->GracefulClose(std::chrono::nanoseconds(0));
  // The service task must finish before readiness is dropped and the stop line written, so that
  // line comes last.
  co_await result->done.AsyncWait(asio::as_tuple(asio::use_awaitable));
  st->setLive(false);
  log->Info("Tunnel server stopped");
  co_return common::Result<void>();
}

common::Task<common::Result<void>> Run(common::ContextPtr ctx, cliOptions opts,
                                       std::string tunnelID, std::string secret, std::string edge,
                                       std::shared_ptr<Logger> log) {
  // Every request through the tunnel holds a work connection and an origin connection; a host
  // that starts us with a low soft limit would otherwise see them refused under load. This runs
  // before the task does, on the thread that is about to run the io_context.
  if (auto raised = common::RaiseOpenFileLimit(); !raised) {
    // Not fatal: the tunnel starts with the limit it was given.
    log->Debug("Could not raise the open-file limit", {Q("error", raised.error().text())});
  }
  return runWith(std::move(ctx), std::move(opts), std::move(tunnelID), std::move(secret),
                 std::move(edge), std::move(log), runOptions{});
}

}  // namespace shim

/*
 * Builds the client service and drives its logins and sessions. NewService checks the options and
 * loads the proxies; Run then performs the first login through loopLoginUntilSuccess, which
 * installs a Control in ctl, and spawns keepControllerWorking, which repeats the login after each
 * ended session. Configuration updates are stored under reloadMu and also handed to the live
 * Control, so without a session the next login picks them up. Closing a running service only
 * cancels its context: that stops the login loops and wakes Run, which takes the Control out with
 * stop() and closes it.
 */
#include "tunnel/client/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"
#include "tunnel/client/backoff.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace trl::client {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

// Delays between failed logins roughly double until they reach maxInterval. The refused-login test
// measures about 2 s, not 1 s, between the first two attempts.
FastBackoffOptions LoginBackoff(std::chrono::nanoseconds maxInterval) {
  return {.Duration = 1s, .Factor = 2.0, .Jitter = 0.1, .MaxDuration = maxInterval};
}

// Delays after ended sessions: a few quick retries inside the window, then growing waits. A fast
// retry takes 200 ms plus up to half of that as jitter, so 200 to 300 ms.
FastBackoffOptions NextSessionBackoff() {
  return {.Duration = 1s,
          .Factor = 2.0,
          .Jitter = 0.1,
          .MaxDuration = 20s,
          .FastRetryCount = 3,
          .FastRetryDelay = 200ms,
          .FastRetryJitter = 0.5,
          .FastRetryWindow = 1min};
}

// Completes the configurations in place. Callers run it after filtering, so dropped proxies are
// not completed.
void CompleteAll(std::vector<config::ProxyConfigurerPtr>& proxies) {
  for (auto& p : proxies) p->Complete();
}

}  // namespace

std::optional<WorkingStatus> StatusExporter::GetProxyStatus(const std::string& name) const {
  return svr_->getProxyStatus(name);
}

// The checks run in a fixed order that decides which error a caller sees: common settings,
// authentication, aggregator, loading, then the features this client lacks. Nothing is dialed
// here.
common::Result<ServicePtr> NewService(ServiceOptions options) {
  if (auto r = options.Common.Complete(); !r) return r.error();
  if (!options.ConnectorCreator) options.ConnectorCreator = NewConnector;
  if (!options.ProxyManagerCreator) options.ProxyManagerCreator = NewDefaultProxyManager;

  // Runs after Complete(), so it reads the completed settings. The local variable may share the
  // namespace's name because lookup of a name before :: ignores variables.
  auto auth = auth::BuildClientAuth(&options.Common.Auth);
  if (!auth) return auth.error();

  if (!options.ConfigSourceAggregator) return common::Error("config source aggregator is required");
  auto loaded = options.ConfigSourceAggregator->Load();
  if (!loaded) return common::Wrap("failed to load config from aggregator", loaded.error());
  auto filtered =
      config::FilterClientConfigurers(&options.Common, loaded->proxies, loaded->visitors);
  CompleteAll(filtered.proxies);

  // The admin API, the metrics server and the virtual network are not part of this client.
  if (options.Common.WebServer.Port > 0) {
    return common::Error("admin web server is not available in this build");
  }
  if (options.Common.MetricsServer.Port > 0) {
    return common::Error("metrics server is not available in this build");
  }
  if (!options.Common.VirtualNet.Address.empty()) {
    return common::Error("virtual network is not available in this build");
  }

  // Run and StatusExporter call shared_from_this(), which needs a service owned by a shared_ptr;
  // hence make_shared and not a plain object.
  return std::make_shared<Service>(Service::Private{}, std::move(options), std::move(*auth),
                                   std::move(filtered.proxies), std::move(filtered.visitors));
}

// Members are initialized in declaration order, and common is declared before reloadCommon, so the
// copy is valid and both start at the same object.
Service::Service(Private, ServiceOptions options, auth::ClientAuth a,
                 std::vector<config::ProxyConfigurerPtr> proxies,
                 std::vector<config::VisitorConfigurerPtr> visitors)
    : auth(std::make_shared<const auth::ClientAuth>(std::move(a))),
      common(std::make_shared<const config::ClientCommonConfig>(std::move(options.Common))),
      reloadCommon(common),
      proxyCfgs(std::move(proxies)),
      visitorCfgs(std::move(visitors)),
      clientSpec(std::move(options.ClientSpec)),
      aggregator(std::move(options.ConfigSourceAggregator)),
      connectorCreator(std::move(options.ConnectorCreator)),
      handleWorkConnCb(std::move(options.HandleWorkConnCb)),
      proxyManagerCreator(std::move(options.ProxyManagerCreator)) {
  // Reads the member, since options.ConfigSourceAggregator has been moved from by now. It must not
  // be null, which NewService checks.
  configSource = aggregator->ConfigSource();
}

common::Task<common::Result<void>> Service::Run(common::ContextPtr parent) {
  // Keeps the service alive while this coroutine is suspended, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  auto cancelable = common::Context::WithCancel(parent);
  {
    // The closed check and the publishing of cancelCtx share one lock with GracefulClose. Either
    // the close came first and Run returns the cancellation error here, or a later close finds
    // cancelCtx and can cancel it.
    std::lock_guard lock(lifecycleMu);
    if (closed) {
      cancelable->Cancel();
      co_return *cancelable->Err();
    }
    common::ContextPtr c = cancelable;
    if (!xlog::FromContext(c)) c = xlog::NewContext(c, xlog::Logger::New());
    ctx = c;
    cancelCtx = cancelable;
  }

  common::Result<void> result;
  // True when the parent context was already over; its error becomes the result and no login is
  // tried.
  if (ctx->Done()) {
    result = *ctx->Err();
  } else {
    // An unset LoginFailExit counts as true, so by default the first failed login ends the
    // service.
    auto loginErr = co_await loopLoginUntilSuccess(10s, common->LoginFailExit.value_or(true));
    // The installed Control, not loginErr, decides whether the login phase succeeded. From here
    // result keeps its default, success, until the context ends.
    if (currentControl()) {
      // The loop runs as a task of its own and receives self, because it may outlive this
      // coroutine.
      common::Spawn(co_await boost::asio::this_coro::executor, keepControllerWorking(self));
      co_await ctx->AsyncWait(as_tuple(use_awaitable));
    } else {
      // Also what a close before the first login reports; the caller ignores it then.
      result = common::Error(
          "login to the server failed: " + (loginErr ? loginErr->text() : std::string()) +
          ". With loginFailExit enabled, no additional retries will be "
          "attempted");
    }
  }

  // Every way out: stop first, then cancel.
  if (auto old = stop()) {
    co_await old->GracefulClose(std::chrono::nanoseconds(gracefulShutdownDuration.load()));
  }
  cancelable->Cancel();
  co_return result;
}

// Each step makes one login attempt. An error makes the backoff wait and try again; done ends the
// loop, either with a new Control in ctl or because the context is over.
common::Task<std::optional<common::Error>> Service::loopLoginUntilSuccess(
    std::chrono::nanoseconds maxInterval, bool firstLoginExit) {
  auto self = shared_from_this();
  auto xl = xlog::FromContextSafe(ctx);
  std::optional<common::Error> lastErr;

  // Capturing lastErr by reference works because this frame awaits BackoffUntil below and so
  // outlives every step.
  Step loginFunc = [this, xl, firstLoginExit, &lastErr]() -> common::Task<StepResult> {
    xl->Infof("try to connect to server...");
    controlSessionDialer dialer{ctx, common, auth, clientSpec, connectorCreator};
    // Offers the run id of the previous session; it is empty at the first login.
    auto session = co_await dialer.Dial(RunID());
    if (!session) {
      xl->Warnf("connect to server error: {}", session.error().text());
      lastErr = session.error();
      // Cancelling the service's own context stops the backoff through its done signal and leaves
      // Run without a Control, which it reports as the login error.
      if (firstLoginExit) cancelCtx->Cancel(session.error());
      co_return StepResult{.err = session.error()};
    }
    lastErr.reset();
    {
      // Stored before the Control exists, so the next login offers this id even if the session
      // fails to start.
      std::lock_guard lock(runIDMu);
      runID = (*session)->RunID;
    }
    xl->AddPrefix(xlog::LogPrefix{.Name = "runID", .Value = (*session)->RunID});
    xl->Infof("login to server success, get run id [{}]", (*session)->RunID);

    auto newCtl = Control::NewControl(ctx, *session, proxyManagerCreator);
    // No Control has taken the session over, so its connection and connector must be closed here
    // before the retry.
    if (!newCtl) {
      (*session)->Conn->Close();
      (*session)->Connector->Close();
      xl->Errorf("new control error: {}", newCtl.error().text());
      co_return StepResult{.err = newCtl.error()};
    }
    if (handleWorkConnCb) (*newCtl)->SetInWorkConnCallback(handleWorkConnCb);

    ControlPtr old;
    {
      // Held from copying the configuration until the new Control is installed. Otherwise an
      // update in between would go to the old Control while the new one starts with the outdated
      // lists.
      std::lock_guard reload(reloadMu);
      std::vector<config::ProxyConfigurerPtr> proxies;
      std::vector<config::VisitorConfigurerPtr> visitors;
      {
        std::shared_lock cfg(cfgMu);
        proxies = proxyCfgs;
        visitors = visitorCfgs;
      }
      std::unique_lock lock(ctlMu);
      // A login that completes after the service stopped must not leave a live session.
      if (ctx->Done()) {
        lock.unlock();
        (*newCtl)->Close();
        // Ends the loop without installing anything, since a retry is pointless once the context
        // is over.
        co_return StepResult{.done = true};
      }
      (*newCtl)->Run(proxies, visitors);
      // Null at the first login. Later, ctl holds the ended session up to this swap, so
      // getProxyStatus answers from that one between two sessions.
      old = std::move(ctl);
      ctl = *newCtl;
      if (old) old->Close();
    }
    co_return StepResult{.done = true};
  };

  // Every call gets a fresh backoff, so delays from an earlier login phase do not carry over.
  co_await BackoffUntil(std::move(loginFunc),
                        std::make_shared<FastBackoff>(LoginBackoff(maxInterval)), true,
                        ctx->DoneSignal());
  co_return lastErr;
}

// The unnamed parameter lives in the coroutine frame and keeps the service alive for the step,
// which captures only this.
common::Task<void> Service::keepControllerWorking(std::shared_ptr<Service> /*self*/) {
  ControlPtr first = currentControl();
  if (!first) co_return;
  co_await first->Done().AsyncWait(as_tuple(use_awaitable));
  // Without this the frame would hold the first Control for as long as the loop runs.
  first.reset();

  Step step = [this]() -> common::Task<StepResult> {
    // Passing false limits LoginFailExit to the first login: after a session has run once, refused
    // logins are retried until the context ends.
    co_await loopLoginUntilSuccess(20s, false);
    ControlPtr c = currentControl();
    if (!c) co_return StepResult{};
    co_await c->Done().AsyncWait(as_tuple(use_awaitable));
    // An ended session counts as a failure, so the outer backoff spaces out sessions that keep
    // ending. Failed logins are spaced separately, inside loopLoginUntilSuccess.
    co_return StepResult{.err = common::Error("control is closed and try another loop")};
  };
  co_await BackoffUntil(std::move(step), std::make_shared<FastBackoff>(NextSessionBackoff()), true,
                        ctx->DoneSignal());
}

void Service::GracefulClose(std::chrono::nanoseconds d) {
  gracefulShutdownDuration.store(d.count());
  common::ContextPtr cancel;
  {
    std::lock_guard lock(lifecycleMu);
    if (closed) return;
    closed = true;
    cancel = cancelCtx;
  }
  // Run has not started, so there is no context to cancel. The closed flag makes a later Run
  // return at once.
  if (!cancel) {
    if (auto old = stop()) old->Close();
    return;
  }
  cancel->Cancel();
}

// Dropping the sources makes a later UpdateConfigSource fail. Moving ctl out leaves it null, so
// getProxyStatus returns none and a second call returns null.
ControlPtr Service::stop() {
  {
    std::lock_guard reload(reloadMu);
    aggregator.reset();
    configSource.reset();
  }
  std::unique_lock lock(ctlMu);
  return std::move(ctl);
}

// Returns a copy, so callers can wait on the Control without holding ctlMu while ctl is replaced.
ControlPtr Service::currentControl() {
  std::shared_lock lock(ctlMu);
  return ctl;
}

std::string Service::RunID() const {
  std::lock_guard lock(runIDMu);
  return runID;
}

std::optional<WorkingStatus> Service::getProxyStatus(const std::string& name) {
  std::shared_lock lock(ctlMu);
  if (!ctl) return std::nullopt;
  return ctl->GetProxyStatus(name);
}

// REQUIRES: reloadMu is held. The lists are stored first, so a later session starts with them even
// when none is live now.
void Service::updateAllLocked(std::vector<config::ProxyConfigurerPtr> proxies,
                              std::vector<config::VisitorConfigurerPtr> visitors) {
  {
    std::unique_lock cfg(cfgMu);
    proxyCfgs = proxies;
    visitorCfgs = visitors;
  }
  ControlPtr c = currentControl();
  if (c) c->UpdateAllConfigurer(proxies, visitors);
}

common::Result<void> Service::UpdateAllConfigurer(
    std::vector<config::ProxyConfigurerPtr> proxies,
    std::vector<config::VisitorConfigurerPtr> visitors) {
  std::lock_guard reload(reloadMu);
  updateAllLocked(std::move(proxies), std::move(visitors));
  return {};
}

// If ReplaceAll fails, the session and the stored lists stay as they were. If Load fails, the
// source and reloadCommon are already new, but the session keeps its old proxies.
common::Result<void> Service::UpdateConfigSource(
    config::ClientCommonConfig commonCfg, std::vector<config::ProxyConfigurerPtr> proxies,
    std::vector<config::VisitorConfigurerPtr> visitors) {
  std::lock_guard reload(reloadMu);
  if (!configSource) return common::Error("config source is not available");
  if (auto r = configSource->ReplaceAll(proxies, visitors); !r) return r.error();
  // Used only for filtering. Logins keep reading common, so a changed server address or token here
  // does not affect them.
  reloadCommon = std::make_shared<const config::ClientCommonConfig>(std::move(commonCfg));
  if (!aggregator) return common::Error("config aggregator is not initialized");
  auto loaded = aggregator->Load();
  if (!loaded) return common::Wrap("reload config from sources failed", loaded.error());
  auto filtered =
      config::FilterClientConfigurers(reloadCommon.get(), loaded->proxies, loaded->visitors);
  CompleteAll(filtered.proxies);
  updateAllLocked(std::move(filtered.proxies), std::move(filtered.visitors));
  return {};
}

}  // namespace trl::client

/*
 * Keeps one proxy registered with the relay and lets work connections reach it only while it is
 * running. The status loop calls `checkWorker`, which queues the registration through the handler;
 * `SetRunningStatus` takes the answer and starts the proxy. They meet in `status_`, `pxy_` and the
 * two time stamps, all under `mu_`. `New` must come before `Start`, and `Stop` ends the loop.
 */
#include "tunnel/client/proxy/wrapper.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/async/task.h"
#include "common/async/tuple_token.h"

namespace trl::proxy {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

// Serves one work connection, keeping the proxy alive while it runs.
Task<void> ServeWorkConn(ProxyPtr pxy, common::StreamPtr conn, msg::StartWorkConn m) {
  co_await pxy->InWorkConn(std::move(conn), std::move(m));
}

}  // namespace

// With User "ops", "web" becomes "ops.web". Messages to the relay carry that form, while the
// status and the log prefix keep "web".
std::string WireName(const config::ClientCommonConfig& clientCfg, const std::string& name) {
  if (clientCfg.User.empty()) return name;
  return clientCfg.User + "." + name;
}

Wrapper::Wrapper(Private, asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)), options_(std::move(options)) {}

std::shared_ptr<Wrapper> Wrapper::New(asio::any_io_executor ex, const common::ContextPtr& ctx,
                                      config::ProxyConfigurerPtr cfg,
                                      std::shared_ptr<const config::ClientCommonConfig> clientCfg,
                                      std::string encryptionKey, EventHandler handler,
                                      MessageSender msgTransporter, std::string udpPacketCodec,
                                      Options options) {
  auto w = std::make_shared<Wrapper>(Private{}, std::move(ex), std::move(options));
  // Refers into `*cfg`, which is why `cfg` is copied below and not moved.
  const auto& base = cfg->GetBaseConfig();
  w->xl_ = xlog::FromContextSafe(ctx)->Spawn();
  w->xl_->AddPrefix(base.Name, base.Name, 10);
  w->ctx_ = xlog::NewContext(ctx, w->xl_);
  w->wireName_ = WireName(*clientCfg, base.Name);
  w->status_.Name = base.Name;
  w->status_.Type = base.Type;
  w->status_.Phase = ProxyPhaseNew;
  w->status_.Cfg = cfg;
  w->handler_ = std::move(handler);
  w->msgTransporter_ = msgTransporter;
  // May be null for a record type without an implementation, so the other methods test `pxy_`
  // before using it.
  w->pxy_ = NewProxy(w->ctx_, cfg, std::move(clientCfg), std::move(encryptionKey),
                     std::move(msgTransporter), std::move(udpPacketCodec));
  return w;
}

// The loop's frame holds a shared pointer, so a started wrapper stays alive until `Stop` ends the
// loop.
void Wrapper::Start() {
  // A static coroutine, so that the frame owns the wrapper from the moment it is made.
  struct Loop {
    static Task<void> Run(std::shared_ptr<Wrapper> self) { co_await self->statusLoop(); }
  };
  common::Spawn(ex_, Loop::Run(shared_from_this()));
}

Task<void> Wrapper::statusLoop() {
  using common::kTuple;
  while (!closeCh_.IsClosed()) {
    // The first pass comes before any wait, so registration starts at once.
    checkWorker();
    auto woke = co_await (options_.clock->Wait(options_.timings.checkInterval) ||
                          closeCh_.AsyncWait(kTuple));
    // Index 1 is the close signal, so `Stop` does not have to wait out the interval.
    if (woke.index() == 1) break;
  }
}

void Wrapper::checkWorker() {
  const auto now = options_.clock->Now();
  std::unique_lock lock(mu_);
  const std::string& phase = status_.Phase;
  // "running" and "closed" match nothing here. The comparisons are strict and made once per pass:
  // with passes every 3 s, a registration sent at 0 s is repeated at 21 s, not at 20 s.
  if (phase == ProxyPhaseNew || phase == ProxyPhaseCheckFailed ||
      (phase == ProxyPhaseWaitStart &&
       now > lastSendStartMsg_ + options_.timings.waitStartTimeout) ||
      (phase == ProxyPhaseStartErr && now > lastStartErr_ + options_.timings.startErrorBackoff)) {
    // `phase` is a reference to the field set next, so logging afterwards would show the new phase
    // twice.
    xl_->Tracef("change status from [{}] to [{}]", phase, ProxyPhaseWaitStart);
    status_.Phase = ProxyPhaseWaitStart;

    auto m = std::make_shared<msg::NewProxy>();
    status_.Cfg->MarshalToMsg(*m);
    // Set after the marshalling, so that the wire name replaces any name written there.
    m->ProxyName = wireName_;
    lastSendStartMsg_ = now;
    // A failed send (the session stopped) is repeated by the schedule above.
    (void)handler_(StartProxyPayload{std::move(m)});
  }
}

void Wrapper::sendClose() {
  auto m = std::make_shared<msg::CloseProxy>();
  m->ProxyName = wireName_;
  (void)handler_(CloseProxyPayload{std::move(m)});
}

Result<void> Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& errText) {
  const auto now = options_.clock->Now();
  std::unique_lock lock(mu_);
  // Drops late or repeated answers; one that arrives after `Stop`, for instance, cannot revive a
  // closed wrapper.
  if (status_.Phase != ProxyPhaseWaitStart) {
    return Error("status not wait start, ignore start message");
  }
  status_.RemoteAddr = remoteAddr;
  if (!errText.empty()) {
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = errText;
    lastStartErr_ = now;
    return Error(errText);
  }
  // A record type without an implementation cannot serve; it fails like a local start error
  // instead of being marked running.
  Result<void> run =
      pxy_ ? pxy_->Run() : Result<void>(Error("proxy type [" + status_.Type + "] not supported"));
  if (!run) {
    // The relay has accepted the proxy by now, so the registration is withdrawn; the loop tries
    // again after the start-error backoff.
    sendClose();
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = run.error().text();
    lastStartErr_ = now;
    return run.error();
  }
  status_.Phase = ProxyPhaseRunning;
  // An error from an earlier attempt stays visible through "wait start" and is cleared only here.
  status_.Err.clear();
  return {};
}

void Wrapper::Stop() {
  std::unique_lock lock(mu_);
  closeCh_.Close();
  if (pxy_) pxy_->Close();
  status_.Phase = ProxyPhaseClosed;
  sendClose();
}

void Wrapper::InWorkConn(common::StreamPtr workConn, msg::StartWorkConn m) {
  ProxyPtr pxy;
  bool running;
  {
    // The lock covers just the copies; the shared pointer then keeps the proxy alive for the new
    // task.
    std::shared_lock lock(mu_);
    pxy = pxy_;
    running = status_.Phase == ProxyPhaseRunning;
  }
  if (!pxy || !running) {
    workConn->Close();
    return;
  }
  if (xl_->Enabled(trllib::log::Level::Debug)) {
    xl_->Debugf("start a new work connection, localAddr: {} remoteAddr: {}", workConn->LocalAddr(),
                workConn->RemoteAddr());
  }
  // Fetched first, because `workConn` is moved from within the call below and argument evaluation
  // order is unspecified.
  auto ex = workConn->get_executor();
  common::Spawn(ex, ServeWorkConn(std::move(pxy), std::move(workConn), std::move(m)));
}

WorkingStatus Wrapper::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Wrapper::SetInWorkConnCallback(WorkConnCallback cb) {
  std::shared_lock lock(mu_);
  if (pxy_) pxy_->SetInWorkConnCallback(std::move(cb));
}

}  // namespace trl::proxy

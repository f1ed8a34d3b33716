// Wrapper: one configured proxy within a control session, with the status machine that
// registers it with the relay.
//
// The status loop (one task per wrapper) passes every 3 s: a wrapper that is "new" (or "check
// failed") sends NewProxy and moves to "wait start"; a "wait start" older than 20 s sends
// NewProxy again; a "start error" older than 30 s does the same. The relay's answer
// (SetRunningStatus) moves "wait start" to "running" or "start error". Stop sends CloseProxy
// and ends in "closed". Messages carry the wire name: the configured name, prefixed with the
// client's user name and a dot when one is configured.
//
// Thread-safety: called only from tasks on the session's network thread, its own status loop
// among them. The wrapper's reader-writer lock guards the status fields and the proxy and is
// never held across a suspension; the event handler runs with it held, so it must only queue a
// message. Health checks are not built, so a wrapper never enters "check failed" by itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>

#include "common/async/context.h"
#include "common/async/signal.h"
#include "common/error.h"
#include "tunnel/client/proxy/clock.h"
#include "tunnel/client/proxy/proxy.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"
#include "tunnel/pkg/msg/msg.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace trl::proxy {

inline constexpr char ProxyPhaseNew[] = "new";
inline constexpr char ProxyPhaseWaitStart[] = "wait start";
inline constexpr char ProxyPhaseStartErr[] = "start error";
inline constexpr char ProxyPhaseRunning[] = "running";
inline constexpr char ProxyPhaseCheckFailed[] = "check failed";
inline constexpr char ProxyPhaseClosed[] = "closed";

// The status machine's periods; tests shorten nothing, they run the defaults on a ManualClock.
struct StatusTimings {
  std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(3);
  std::chrono::steady_clock::duration startErrorBackoff = std::chrono::seconds(30);
  std::chrono::steady_clock::duration waitStartTimeout = std::chrono::seconds(20);
};

// A proxy's status; returned to callers as a copy. JSON keys: "name", "type", "status", "err",
// "cfg", "remote_addr".
struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  config::ProxyConfigurerPtr Cfg;
  std::string RemoteAddr;
};

// Events a wrapper hands to its handler: register or withdraw the proxy at the relay.
struct StartProxyPayload {
  std::shared_ptr<msg::NewProxy> NewProxyMsg;
};
struct CloseProxyPayload {
  std::shared_ptr<msg::CloseProxy> CloseProxyMsg;
};
using EventPayload = std::variant<std::monostate, StartProxyPayload, CloseProxyPayload>;
using EventHandler = std::function<common::Result<void>(const EventPayload&)>;

// The configured name, or User + "." + name when the client has a user name.
std::string WireName(const config::ClientCommonConfig& clientCfg, const std::string& name);

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  // Options that tests replace; production uses the defaults.
  struct Options {
    ClockPtr clock = DefaultClock();
    StatusTimings timings;
  };

  // `ex` runs the status loop; `ctx` is the session context carrying the session's logger.
  static std::shared_ptr<Wrapper> New(boost::asio::any_io_executor ex,
                                      const common::ContextPtr& ctx, config::ProxyConfigurerPtr cfg,
                                      std::shared_ptr<const config::ClientCommonConfig> clientCfg,
                                      std::string encryptionKey, EventHandler handler,
                                      MessageSender msgTransporter, std::string udpPacketCodec,
                                      Options options);
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // Launches the status loop. REQUIRES: called at most once.
  void Start();
  // Ends the status loop, closes the proxy, sends CloseProxy; the phase becomes "closed".
  // REQUIRES: called at most once (the manager removes the wrapper in the same step).
  void Stop();
  // The relay's answer to NewProxy. Fails with "status not wait start, ignore start message"
  // outside "wait start", with exactly `errText` when the relay refused, or with the proxy's
  // own start error.
  common::Result<void> SetRunningStatus(const std::string& remoteAddr, const std::string& errText);
  // Serves a work connection on a new task when the proxy is running; closes it otherwise.
  void InWorkConn(common::StreamPtr workConn, msg::StartWorkConn m);
  WorkingStatus GetStatus() const;
  void SetInWorkConnCallback(WorkConnCallback cb);

  const std::string& wireName() const { return wireName_; }
  const xlog::LoggerPtr& xl() const { return xl_; }

  struct Private {};
  Wrapper(Private, boost::asio::any_io_executor ex, Options options);

 private:
  common::Task<void> statusLoop();
  // One pass of the status loop. REQUIRES: mu_ not held.
  void checkWorker();
  void sendClose();  // REQUIRES: mu_ held for writing

  const boost::asio::any_io_executor ex_;
  const Options options_;
  EventHandler handler_;
  MessageSender msgTransporter_;
  xlog::LoggerPtr xl_;
  common::ContextPtr ctx_;
  std::string wireName_;
  common::Signal closeCh_;

  mutable std::shared_mutex mu_;
  WorkingStatus status_;
  ProxyPtr pxy_;
  Clock::TimePoint lastSendStartMsg_{};
  Clock::TimePoint lastStartErr_{};
};

using WrapperPtr = std::shared_ptr<Wrapper>;

}  // namespace trl::proxy

// The tunnel client as a whole: logs in until it succeeds, keeps exactly one live control
// session and logs in again whenever it ends, hands configuration changes to the live session,
// reports proxy status and closes gracefully.
//
// Thread-safety: used only from tasks on the network thread, like the control session below
// it. Run blocks its own task until the service ends; GracefulClose, UpdateAllConfigurer and
// getProxyStatus come from other tasks meanwhile. The locks keep the order reloadMu before
// cfgMu and before ctlMu, lifecycleMu alone; none is held across a suspension, so on that one
// thread none of them ever waits.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/context.h"
#include "tunnel/client/connector.h"
#include "tunnel/client/control.h"
#include "tunnel/client/proxy_manager.h"
#include "tunnel/pkg/auth/auth.h"
#include "tunnel/pkg/config/source/source.h"
#include "tunnel/pkg/config/v1/client.h"

namespace trl::client {

struct ServiceOptions {
  config::ClientCommonConfig Common;
  // Required: the source of the proxy configurations.
  std::shared_ptr<config::Aggregator> ConfigSourceAggregator;
  // Admin API only; unused.
  std::optional<std::map<std::string, bool>> UnsafeFeatures;
  std::string ConfigFilePath;
  std::optional<msg::ClientSpec> ClientSpec;
  // None: NewConnector.
  client::ConnectorCreator ConnectorCreator;
  InWorkConnCallback HandleWorkConnCb;
  // Makes the proxy manager of each control session. None: NewDefaultProxyManager.
  client::ProxyManagerCreator ProxyManagerCreator;
};

class Service;

// What the status poll reads.
class StatusExporter {
 public:
  explicit StatusExporter(std::shared_ptr<Service> svr) : svr_(std::move(svr)) {}
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const;

 private:
  std::shared_ptr<Service> svr_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Private {};
  Service(Private, ServiceOptions options, auth::ClientAuth auth,
          std::vector<config::ProxyConfigurerPtr> proxyCfgs,
          std::vector<config::VisitorConfigurerPtr> visitorCfgs);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Returns when the service ends: success after a close, or the login-fail-exit error.
  common::Task<common::Result<void>> Run(common::ContextPtr ctx);
  // Safe from any task, any number of times; does not wait.
  void GracefulClose(std::chrono::nanoseconds d);
  void Close() { GracefulClose(std::chrono::nanoseconds(0)); }

  // REQUIRES: the configurations are completed. Never fails.
  common::Result<void> UpdateAllConfigurer(std::vector<config::ProxyConfigurerPtr> proxyCfgs,
                                           std::vector<config::VisitorConfigurerPtr> visitorCfgs);
  common::Result<void> UpdateConfigSource(config::ClientCommonConfig common,
                                          std::vector<config::ProxyConfigurerPtr> proxyCfgs,
                                          std::vector<config::VisitorConfigurerPtr> visitorCfgs);

  // The proxy's status in the live session; none before the first login.
  std::optional<WorkingStatus> getProxyStatus(const std::string& name);
  client::StatusExporter StatusExporter() { return client::StatusExporter(shared_from_this()); }

  // The run id of the last successful login.
  std::string RunID() const;

 private:
  // Logs in until a session runs or the context ends; returns the error of the last failure.
  common::Task<std::optional<common::Error>> loopLoginUntilSuccess(
      std::chrono::nanoseconds maxInterval, bool firstLoginExit);
  common::Task<void> keepControllerWorking(std::shared_ptr<Service> self);
  // Forgets the sources and takes the live Control out; the caller closes it.
  ControlPtr stop();
  ControlPtr currentControl();
  void updateAllLocked(std::vector<config::ProxyConfigurerPtr> proxyCfgs,
                       std::vector<config::VisitorConfigurerPtr> visitorCfgs);

  std::shared_mutex ctlMu;
  std::atomic<std::int64_t> gracefulShutdownDuration{0};  // nanoseconds
  ControlPtr ctl;
  std::string runID;
  mutable std::mutex runIDMu;
  ClientAuthPtr auth;

  std::shared_mutex cfgMu;
  std::mutex reloadMu;
  ClientCommonConfigPtr common;
  ClientCommonConfigPtr reloadCommon;
  std::vector<config::ProxyConfigurerPtr> proxyCfgs;
  std::vector<config::VisitorConfigurerPtr> visitorCfgs;
  std::optional<msg::ClientSpec> clientSpec;
  std::shared_ptr<config::Aggregator> aggregator;
  std::shared_ptr<config::ConfigSource> configSource;
  std::shared_ptr<config::Source> storeSource;  // the admin API's store; none in this client

  common::ContextPtr ctx = common::Context::Background();
  common::ContextPtr cancelCtx;  // the cancellable context behind `ctx`

  std::mutex lifecycleMu;
  bool closed = false;

  client::ConnectorCreator connectorCreator;
  InWorkConnCallback handleWorkConnCb;
  client::ProxyManagerCreator proxyManagerCreator;

  friend common::Result<std::shared_ptr<Service>> NewService(ServiceOptions options);
};

using ServicePtr = std::shared_ptr<Service>;

common::Result<ServicePtr> NewService(ServiceOptions options);

}  // namespace trl::client

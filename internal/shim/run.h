// The run loop: checks the edge, starts the status server, waits for the route, configures the
// tunnel client with one HTTP proxy for it and runs the client, then keeps readiness in step
// with the proxy's status and follows route changes at the edge until the root context ends or
// the client stops by itself.
//
// The tunnel client is reached through tunnelService, so the loop can be tested against a fake;
// runOptions carries that seam and the loop's timings. Everything runs on the executor of the
// calling task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/context.h"
#include "common/error.h"
#include "internal/shim/cli.h"
#include "internal/shim/log.h"
#include "tunnel/pkg/config/source/source.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace shim {

// What the run loop needs of the tunnel client service. Run is awaited on a task of its own;
// the other operations are called from the run loop meanwhile.
class tunnelService {
 public:
  virtual ~tunnelService() = default;
  virtual common::Task<common::Result<void>> Run(common::ContextPtr ctx) = 0;
  virtual void GracefulClose(std::chrono::nanoseconds d) = 0;
  virtual common::Result<void> UpdateAllConfigurer(
      std::vector<trl::config::ProxyConfigurerPtr> proxies,
      std::vector<trl::config::VisitorConfigurerPtr> visitors) = 0;
  // The phase text of the named proxy's status, or empty when there is no such status.
  virtual std::optional<std::string> ProxyPhase(const std::string& name) = 0;
};

// Creates the service from the common configuration and the source of its proxy records.
using serviceFactory = std::function<common::Result<std::shared_ptr<tunnelService>>(
    trl::config::ClientCommonConfig common, std::shared_ptr<trl::config::Aggregator> source)>;

// The tunnel client of this build.
common::Result<std::shared_ptr<tunnelService>> newTunnelService(
    trl::config::ClientCommonConfig common, std::shared_ptr<trl::config::Aggregator> source);

struct runOptions {
  serviceFactory newService = newTunnelService;
  std::chrono::milliseconds pollEvery{500};
  std::chrono::milliseconds refreshEvery{30000};
  std::chrono::milliseconds firstRoutePause{1000};
};

// The tunnel client's common configuration for a connector. `edgeHost` and `edgePort` are the
// parts of the token's edge.
trl::config::ClientCommonConfig clientConfig(const std::string& edgeHost, std::int64_t edgePort,
                                             const std::string& tunnelID,
                                             const std::string& secret);

// The single HTTP proxy for a route; fails only as splitOrigin does. `routeTunnelID` (the
// edge's own id for the tunnel) is not used: the proxy is named after the token's tunnel id.
common::Result<std::shared_ptr<trl::config::HTTPProxyConfig>> proxyConfig(
    const std::string& tunnelID, const std::string& routeTunnelID, const std::string& hostname,
    const std::string& origin);

// Run with other seams and timings.
common::Task<common::Result<void>> runWith(common::ContextPtr ctx, cliOptions opts,
                                           std::string tunnelID, std::string secret,
                                           std::string edge, std::shared_ptr<Logger> log,
                                           runOptions ro);

}  // namespace shim

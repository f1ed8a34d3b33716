// The tunnel client of this build behind tunnelService.
#include "internal/shim/run.h"
#include "tunnel/client/service.h"

namespace shim {
namespace {

namespace client = trl::client;
namespace config = trl::config;

// Adapts the client library's service to tunnelService. The overrides forward to svc_ without a
// null check, so an instance has to be built around an existing service.
class clientService final : public tunnelService {
 public:
  explicit clientService(client::ServicePtr svc) : svc_(std::move(svc)) {}
  common::Task<common::Result<void>> Run(common::ContextPtr ctx) override {
    return svc_->Run(std::move(ctx));
  }
  void GracefulClose(std::chrono::nanoseconds d) override { svc_->GracefulClose(d); }
  common::Result<void> UpdateAllConfigurer(
      std::vector<config::ProxyConfigurerPtr> proxies,
      std::vector<config::VisitorConfigurerPtr> visitors) override {
    return svc_->UpdateAllConfigurer(std::move(proxies), std::move(visitors));
  }
  // Reduces the exporter's status record to its phase. nullopt means the exporter gave no record
  // for this name, which a caller can tell apart from a proxy with a known phase.
  std::optional<std::string> ProxyPhase(const std::string& name) override {
    auto s = svc_->StatusExporter().GetProxyStatus(name);
    if (!s) return std::nullopt;
    return s->Phase;
  }

 private:
  client::ServicePtr svc_;
};

}  // namespace

common::Result<std::shared_ptr<tunnelService>> newTunnelService(
    config::ClientCommonConfig common, std::shared_ptr<config::Aggregator> source) {
  client::ServiceOptions o;
  o.Common = std::move(common);
  o.ConfigSourceAggregator = std::move(source);
  auto svc = client::NewService(std::move(o));
  // A construction error is passed on as it stands, so *svc below is reached only after success.
  if (!svc) return svc.error();
  return std::shared_ptr<tunnelService>(std::make_shared<clientService>(*svc));
}

}  // namespace shim

// The tunnel client of this build behind tunnelService: the service with the proxy manager of
// tunnel/client/proxy for each control session.
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <mutex>

#include "common/async/task.h"
#include "internal/shim/run.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/proxy_manager.h"
#include "tunnel/client/service.h"

namespace shim {
namespace {

namespace client = trl::client;
namespace config = trl::config;

// The proxies queue NewProxy and CloseProxy without waiting (under a wrapper's lock) and rely on
// their order; the session's transporter sends by awaiting. One drain task at a time sends the
// queue in order.
class orderedSender : public std::enable_shared_from_this<orderedSender> {
 public:
  orderedSender(boost::asio::any_io_executor ex, trl::transport::MessageTransporterPtr t)
      : ex_(std::move(ex)), t_(std::move(t)) {}

  common::Result<void> Send(trl::msg::MessagePtr m) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(m));
    if (!draining_) {
      draining_ = true;
      common::Spawn(ex_, drain(shared_from_this()));
    }
    return {};
  }

 private:
  static common::Task<void> drain(std::shared_ptr<orderedSender> self) {
    for (;;) {
      trl::msg::MessagePtr m;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (self->queue_.empty()) {
          self->draining_ = false;
          co_return;
        }
        m = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // A failed send means the session is ending, which the session reports itself.
      (void)co_await self->t_->Send(std::move(m));
    }
  }

  const boost::asio::any_io_executor ex_;
  const trl::transport::MessageTransporterPtr t_;
  std::mutex mu_;
  std::deque<trl::msg::MessagePtr> queue_;
  bool draining_ = false;
};

// The session's view of a trl::proxy::Manager.
class sessionProxies final : public client::ProxyManager {
 public:
  sessionProxies(const boost::asio::any_io_executor& ex, client::ProxyManagerArgs args)
      : m_(
            ex,
            [sender = std::make_shared<orderedSender>(ex, args.msgTransporter)](
                trl::msg::MessagePtr msg) { return sender->Send(std::move(msg)); },
            args.clientCfg, args.encryptionKey, args.ctx, args.udpPacketCodec) {}

  void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) override {
    m_.UpdateAll(proxyCfgs);
  }
  common::Result<void> StartProxy(const std::string& name, const std::string& remoteAddr,
                                  const std::string& serverRespErr) override {
    return m_.StartProxy(name, remoteAddr, serverRespErr);
  }
  void HandleWorkConn(const std::string& name, trl::msg::ConnPtr workConn,
                      const trl::msg::StartWorkConn& m) override {
    m_.HandleWorkConn(name, std::move(workConn), m);
  }
  std::optional<client::WorkingStatus> GetProxyStatus(const std::string& name) override {
    auto s = m_.GetProxyStatus(name);
    if (!s) return std::nullopt;
    return client::WorkingStatus{s->Name, s->Type, s->Phase, s->Err, s->Cfg, s->RemoteAddr};
  }
  void SetInWorkConnCallback(client::InWorkConnCallback cb) override {
    if (!cb) {
      m_.SetInWorkConnCallback(nullptr);
      return;
    }
    m_.SetInWorkConnCallback([cb = std::move(cb)](const config::ProxyBaseConfig& cfg,
                                                  const common::StreamPtr& conn,
                                                  const trl::msg::StartWorkConn& m) {
      auto c = std::dynamic_pointer_cast<trl::msg::Conn>(conn);
      return c ? cb(cfg, c, m) : true;
    });
  }
  void Close() override { m_.Close(); }

 private:
  trl::proxy::Manager m_;
};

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
  std::optional<std::string> ProxyPhase(const std::string& name) override {
    auto s = svc_->GetStatusExporter().GetProxyStatus(name);
    if (!s) return std::nullopt;
    return s->Phase;
  }

 private:
  client::ServicePtr svc_;
};

}  // namespace

common::Result<std::shared_ptr<tunnelService>> newTunnelService(
    boost::asio::any_io_executor ex, config::ClientCommonConfig common,
    std::shared_ptr<config::Aggregator> source) {
  client::ServiceOptions o;
  o.Common = std::move(common);
  o.ConfigSourceAggregator = std::move(source);
  o.ProxyManagerCreator = [ex](client::ProxyManagerArgs args) -> client::ProxyManagerPtr {
    return std::make_shared<sessionProxies>(ex, std::move(args));
  };
  auto svc = client::NewService(std::move(o));
  if (!svc) return svc.error();
  return std::shared_ptr<tunnelService>(std::make_shared<clientService>(*svc));
}

}  // namespace shim

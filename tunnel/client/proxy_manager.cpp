// The control session's view of the proxy manager, over trl::proxy::Manager.
#include "tunnel/client/proxy_manager.h"

#include "tunnel/client/proxy/manager.h"

namespace trl::client {

namespace {

WorkingStatus FromProxy(const proxy::WorkingStatus& s) {
  return WorkingStatus{s.Name, s.Type, s.Phase, s.Err, s.Cfg, s.RemoteAddr};
}

class defaultProxyManager final : public ProxyManager {
 public:
  explicit defaultProxyManager(ProxyManagerArgs args)
      : pm_(args.ex, args.sendNow, args.clientCfg, args.encryptionKey, args.ctx,
            args.udpPacketCodec) {}

  void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) override {
    pm_.UpdateAll(proxyCfgs);
  }
  common::Result<void> StartProxy(const std::string& name, const std::string& remoteAddr,
                                  const std::string& serverRespErr) override {
    return pm_.StartProxy(name, remoteAddr, serverRespErr);
  }
  void HandleWorkConn(const std::string& name, msg::ConnPtr workConn,
                      const msg::StartWorkConn& m) override {
    pm_.HandleWorkConn(name, std::move(workConn), m);
  }
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) override {
    auto s = pm_.GetProxyStatus(name);
    if (!s) return std::nullopt;
    return FromProxy(*s);
  }
  void SetInWorkConnCallback(InWorkConnCallback cb) override {
    if (!cb) {
      pm_.SetInWorkConnCallback(nullptr);
      return;
    }
    // The session's work connections are message Conns; the callback sees them as such.
    pm_.SetInWorkConnCallback([cb = std::move(cb)](const config::ProxyBaseConfig& cfg,
                                                   const common::StreamPtr& conn,
                                                   const msg::StartWorkConn& m) {
      auto c = std::dynamic_pointer_cast<msg::Conn>(conn);
      if (!c) c = msg::Conn::New(conn, msg::NewV1ReadWriter(conn));
      return cb(cfg, c, m);
    });
  }
  void Close() override { pm_.Close(); }

 private:
  proxy::Manager pm_;
};

}  // namespace

ProxyManagerPtr NewDefaultProxyManager(ProxyManagerArgs args) {
  return std::make_shared<defaultProxyManager>(std::move(args));
}

}  // namespace trl::client

// What a control session needs from the proxy manager: it is created per session, fed the
// proxy list, told the relay's answers, handed work connections, asked for proxy status and
// closed when the session ends. The concrete manager plugs in through a ProxyManagerCreator.
//
// Implementations are thread-safe; every call comes from the network thread's tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/context.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"
#include "tunnel/pkg/msg/conn.h"
#include "tunnel/pkg/transport/message.h"

namespace trl::client {

// A proxy's status record; Phase is one of "new", "wait start", "start error", "running",
// "check failed", "closed".
struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  config::ProxyConfigurerPtr Cfg;
  std::string RemoteAddr;
};

// May take over an incoming work connection; true means normal handling continues.
using InWorkConnCallback = std::function<bool(
    const config::ProxyBaseConfig& cfg, const msg::ConnPtr& workConn, const msg::StartWorkConn& m)>;

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  virtual void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) = 0;
  // The relay's answer to a NewProxy (user-name prefix already removed).
  virtual common::Result<void> StartProxy(const std::string& name, const std::string& remoteAddr,
                                          const std::string& serverRespErr) = 0;
  // Takes ownership of `workConn`; closes it when no proxy has that name.
  virtual void HandleWorkConn(const std::string& name, msg::ConnPtr workConn,
                              const msg::StartWorkConn& m) = 0;
  virtual std::optional<WorkingStatus> GetProxyStatus(const std::string& name) = 0;
  virtual void SetInWorkConnCallback(InWorkConnCallback cb) = 0;
  // Stops every proxy.
  virtual void Close() = 0;
};

using ProxyManagerPtr = std::shared_ptr<ProxyManager>;

struct ProxyManagerArgs {
  boost::asio::any_io_executor ex;  // the network thread, for the manager's tasks
  common::ContextPtr ctx;
  transport::MessageTransporterPtr msgTransporter;
  // Queues a message for the relay without waiting; fails once the session has stopped.
  std::function<common::Result<void>(msg::MessagePtr)> sendNow;
  std::shared_ptr<const config::ClientCommonConfig> clientCfg;
  std::string encryptionKey;
  std::string udpPacketCodec;
};

using ProxyManagerCreator = std::function<ProxyManagerPtr(ProxyManagerArgs args)>;

// The tunnel client's proxy manager (one trl::proxy::Manager per session).
ProxyManagerPtr NewDefaultProxyManager(ProxyManagerArgs args);

}  // namespace trl::client

// How a control session gets its proxy manager: the session calls a ProxyManagerCreator once,
// right after login, with what the manager needs of it. The default makes the tunnel client's
// own trl::proxy::Manager; tests plug in a stand-in behind the same ProxyManager interface.
//
// The creator and the manager it makes are used only from tasks on the session's network
// thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/async/context.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/proxy/proxy.h"
#include "tunnel/client/proxy/wrapper.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/msg/msg.h"
#include "tunnel/pkg/transport/message.h"

namespace trl::client {

// The proxy status record; Phase "running" means the public service is available.
using WorkingStatus = proxy::WorkingStatus;
// May take over an incoming work connection; true means normal handling continues.
using InWorkConnCallback = proxy::WorkConnCallback;

using ProxyManager = proxy::ProxyManager;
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

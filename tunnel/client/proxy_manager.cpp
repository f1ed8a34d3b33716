/*
 * Builds a session's proxy manager by moving the arguments into it, all but `msgTransporter`; the
 * manager gets `sendNow` for its messages.
 */
#include "tunnel/client/proxy_manager.h"

namespace trl::client {

ProxyManagerPtr NewDefaultProxyManager(ProxyManagerArgs args) {
  return std::make_shared<proxy::Manager>(std::move(args.ex), std::move(args.sendNow),
                                          std::move(args.clientCfg), std::move(args.encryptionKey),
                                          std::move(args.ctx), std::move(args.udpPacketCodec));
}

}  // namespace trl::client

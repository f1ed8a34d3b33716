// Manager: the proxies of one control session, one Wrapper per configured proxy.
//
// The control session creates a manager after each login, feeds it the proxy list (UpdateAll),
// routes the relay's NewProxyResp answers (StartProxy) and work connections (HandleWorkConn) to
// it, and closes it when the session ends. Wrappers send NewProxy and CloseProxy through the
// manager's HandleEvent, which queues them with the session's MessageSender. The session holds
// it as a ProxyManager, the seam through which tests put a stand-in in its place.
//
// Thread-safety: called only from tasks on the session's network thread, where the session's
// MessageSender lives. The manager's lock (over the map) comes before a wrapper's; neither is
// held across a suspension, so on that one thread they never wait. StartProxy and
// HandleWorkConn release the manager's lock before touching the wrapper; UpdateAll and Close
// stop wrappers under it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/context.h"
#include "common/error.h"
#include "tunnel/client/proxy/proxy.h"
#include "tunnel/client/proxy/wrapper.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::proxy {

// What a control session uses of its proxy manager.
class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  virtual void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) = 0;
  // The relay's answer to a NewProxy (user-name prefix already removed).
  virtual common::Result<void> StartProxy(const std::string& name, const std::string& remoteAddr,
                                          const std::string& errText) = 0;
  // Owns `workConn` and closes it when no proxy of that name takes it.
  virtual void HandleWorkConn(const std::string& name, common::StreamPtr workConn,
                              msg::StartWorkConn m) = 0;
  virtual std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const = 0;
  virtual void SetInWorkConnCallback(WorkConnCallback cb) = 0;
  // Stops every proxy.
  virtual void Close() = 0;
};

class Manager final : public ProxyManager {
 public:
  using Options = Wrapper::Options;

  // `ex` runs the wrappers' status loops; `ctx` is the session context carrying the session's
  // logger; `encryptionKey` is the session's stream key for work-connection encryption.
  Manager(boost::asio::any_io_executor ex, MessageSender msgTransporter,
          std::shared_ptr<const config::ClientCommonConfig> clientCfg, std::string encryptionKey,
          common::ContextPtr ctx, std::string udpPacketCodec, Options options = DefaultOptions());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() override;

  // The production clock and timings.
  static Options DefaultOptions() { return Options(); }

  // Makes the running wrappers match `proxyCfgs` (names unique): removes those whose name is
  // gone or whose configuration is no longer deep-equal, then adds and starts the missing
  // ones, logging "proxy removed: [a b]" and "proxy added: [c]".
  void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) override;
  // The relay's answer to NewProxy, for the configured name (user-name prefix removed).
  // Fails with "proxy [%s] not found" or with the wrapper's SetRunningStatus error.
  common::Result<void> StartProxy(const std::string& name, const std::string& remoteAddr,
                                  const std::string& errText) override;
  // A work connection for the configured name; owns `workConn` and closes it when no running
  // proxy of that name takes it.
  void HandleWorkConn(const std::string& name, common::StreamPtr workConn,
                      msg::StartWorkConn m) override;
  // Sends the NewProxy or CloseProxy of an event; any other payload fails with
  // "error payload type".
  common::Result<void> HandleEvent(const EventPayload& payload);
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const override;
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  // Given to every wrapper created afterwards.
  void SetInWorkConnCallback(WorkConnCallback cb) override;
  // Stops every wrapper and forgets them. Safe to repeat.
  void Close() override;

 private:
  const boost::asio::any_io_executor ex_;
  const MessageSender msgTransporter_;
  const std::shared_ptr<const config::ClientCommonConfig> clientCfg_;
  const std::string encryptionKey_;
  const common::ContextPtr ctx_;
  const std::string udpPacketCodec_;
  const Options options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, WrapperPtr> proxies_;
  WorkConnCallback inWorkConnCallback_;
};

}  // namespace trl::proxy

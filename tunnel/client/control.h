// One logged-in control session with the relay: the dialer that connects and logs in, the
// Dispatcher that owns reading and writing on the control connection, and the Control that
// registers proxies, serves the relay's work-connection requests, optionally exchanges
// heartbeats and tears the session down when the control connection ends.
//
// Everything runs as tasks on the network thread. Only the dispatcher's send loop writes to
// the control connection and only its read loop reads from it; handlers other than
// ReqWorkConn run on the read loop, one at a time. Objects are shared by shared_ptr; every task
// holds what it uses.
#pragma once

#include <atomic>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/context.h"
#include "common/async/signal.h"
#include "tunnel/client/connector.h"
#include "tunnel/client/proxy_manager.h"
#include "tunnel/pkg/auth/auth.h"
#include "tunnel/pkg/msg/conn.h"
#include "tunnel/pkg/transport/message.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace trl::client {

// The version text the Login carries.
std::string_view LoginVersion();
// How long the dialer waits for the LoginResp.
inline constexpr std::chrono::seconds kLoginReadTimeout{10};

using ClientAuthPtr = std::shared_ptr<const auth::ClientAuth>;

// What one successful login yields; read-only within the session.
struct SessionContext {
  ClientCommonConfigPtr Common;
  std::string RunID;
  msg::ConnPtr Conn;
  ClientAuthPtr Auth;
  MessageConnectorPtr Connector;
  std::string UDPPacketCodec;  // empty under the v1 wire protocol
};

using SessionContextPtr = std::shared_ptr<const SessionContext>;

// Connects and logs in; one value per login attempt.
struct controlSessionDialer {
  common::ContextPtr ctx;
  ClientCommonConfigPtr common;
  ClientAuthPtr auth;
  std::optional<msg::ClientSpec> clientSpec;
  ConnectorCreator connectorCreator;

  // On failure the connection and connector of the attempt are closed; a LoginResp error (and
  // under v2 a server hello's refusal) is returned with exactly its text. After the login the
  // control stream is protected: under v1 by the encrypted stream (none for the client kind
  // "ssh-tunnel"), under v2 by the authenticated stream bound to the hello exchange, whatever
  // the client kind.
  common::Task<common::Result<SessionContextPtr>> Dial(std::string previousRunID) const;
};

// Reads and writes messages on the control connection.
class Dispatcher : public std::enable_shared_from_this<Dispatcher>,
                   public transport::MessageSender {
 public:
  using Handler = std::function<void(msg::MessagePtr)>;
  using AsyncHandlerFunc = std::function<common::Task<void>(msg::MessagePtr)>;
  static constexpr std::size_t kSendQueueSize = 100;

  static std::shared_ptr<Dispatcher> New(msg::ConnPtr rw);
  struct Private {};
  Dispatcher(Private, msg::ConnPtr rw);

  // Starts the send and read loops, each on its own task.
  void Run();
  // Queues one message; fails with EOF once the dispatcher is stopped.
  common::Task<common::Result<void>> Send(msg::MessagePtr m) override;
  // Queues one message without waiting: at once when it fits, otherwise on a task of its own
  // (in order behind the others). Fails with EOF once the dispatcher is stopped.
  common::Result<void> SendNow(msg::MessagePtr m);
  // REQUIRES: called before Run.
  void RegisterHandler(std::string_view typeName, Handler handler);
  // Closes when the read loop has ended.
  common::Signal& Done() { return doneCh; }
  // Stops at most once: no more sends, a blocked read returns, the connection is closed.
  void Stop();
  bool Stopped() const { return stopCh.IsClosed(); }

  // Runs each call of `handler` on a new task.
  static Handler AsyncHandler(boost::asio::any_io_executor ex, AsyncHandlerFunc handler);

 private:
  using SendQueue =
      boost::asio::experimental::channel<void(boost::system::error_code, msg::MessagePtr)>;

  common::Task<void> sendLoop(std::shared_ptr<Dispatcher> self);
  common::Task<void> readLoop(std::shared_ptr<Dispatcher> self);

  msg::ConnPtr rw;
  SendQueue sendCh;
  common::Signal doneCh;
  common::Signal stopCh;
  std::map<std::string, Handler, std::less<>> msgHandlers;
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  // Builds the dispatcher, handlers, transporter and proxy manager; starts no task.
  static common::Result<std::shared_ptr<Control>> NewControl(common::ContextPtr ctx,
                                                             SessionContextPtr sessionCtx,
                                                             const ProxyManagerCreator& pmCreator);
  struct Private {};
  Control(Private, common::ContextPtr ctx, SessionContextPtr sessionCtx);

  // Starts the worker, then hands the proxy list to the proxy manager.
  void Run(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs,
           const std::vector<config::VisitorConfigurerPtr>& visitorCfgs);
  common::Result<void> UpdateAllConfigurer(
      const std::vector<config::ProxyConfigurerPtr>& proxyCfgs,
      const std::vector<config::VisitorConfigurerPtr>& visitorCfgs);
  void SetInWorkConnCallback(InWorkConnCallback cb);
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name);

  // Closes when the session has ended (proxies closed).
  common::Signal& Done() { return doneCh; }
  // Closes the proxies, waits `d`, then closes the session.
  common::Task<void> GracefulClose(std::chrono::nanoseconds d);
  // GracefulClose without the wait; returns at once.
  void Close();

  const SessionContextPtr& Session() const { return sessionCtx; }
  const transport::MessageTransporterPtr& Transporter() const { return msgTransporter; }

  // The ReqWorkConn handler: opens one work connection and hands it to the proxy manager.
  common::Task<void> handleReqWorkConn(msg::MessagePtr m);

 private:
  common::Task<void> worker(std::shared_ptr<Control> self);
  common::Task<void> heartbeatWorker(std::shared_ptr<Control> self);
  void closeSession();

  void handleNewProxyResp(msg::MessagePtr m);
  void handleNatHoleResp(msg::MessagePtr m);
  void handlePong(msg::MessagePtr m);
  std::string stripUserPrefix(const std::string& name) const;

  common::ContextPtr ctx;
  xlog::LoggerPtr xl;
  SessionContextPtr sessionCtx;
  ProxyManagerPtr pm;
  common::Signal doneCh;
  std::atomic<std::int64_t> lastPong;  // steady-clock nanoseconds
  transport::MessageTransporterPtr msgTransporter;
  std::shared_ptr<Dispatcher> msgDispatcher;
};

using ControlPtr = std::shared_ptr<Control>;

}  // namespace trl::client

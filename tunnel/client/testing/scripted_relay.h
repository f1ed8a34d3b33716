// The relay for the tunnel client's tests: devrelay's relay side (tools/devrelay/relay) behind
// a listener on 127.0.0.1, plain TCP or, when `tls` is set, TLS with a WebSocket inside ("wss"),
// and yamux in the server role. It knows one tunnel ("t1" with secret "s3cret", as in
// RelayCommon), checks logins against the test token and hands out run ids "run-1", "run-2", ...
// It speaks both wire protocols, v1 and v2, told apart by the first bytes of each stream.
// A test scripts the relay's answers with faults() (faults().v2_hello for the v2 hello); the
// relay records what the client sent. It asks for work connections on request and answers each
// with a StartWorkConn.
//
// Everything runs on one executor; the test waits for what it expects through Changed().
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async/stream.h"
#include "tools/devrelay/relay/relay.h"
#include "tools/devrelay/relay/session.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::client::testing {

using TimePoint = std::chrono::steady_clock::time_point;

// Wakes the tasks waiting for a condition whenever something changed.
class Notifier {
 public:
  void Notify();
  // True once `pred` holds; false when `limit` passes first.
  common::Task<bool> WaitFor(std::function<bool()> pred, std::chrono::nanoseconds limit);

 private:
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

class ScriptedRelay : public std::enable_shared_from_this<ScriptedRelay> {
 public:
  // `changed` is notified on every observation (a new one when null).
  static std::shared_ptr<ScriptedRelay> Start(boost::asio::any_io_executor ex, std::string token,
                                              std::shared_ptr<Notifier> changed = nullptr);
  struct Private {};
  ScriptedRelay(Private, boost::asio::any_io_executor ex, std::shared_ptr<Notifier> changed);

  unsigned short port() const { return port_; }

  // ---- knobs ----
  // The relay's scripted answers.
  devrelay::relay::Faults& faults() { return relay_->faults; }
  // When set, the relay speaks TLS with this context and a WebSocket inside it ("wss").
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string startWorkConnProxyName = "web";
  // StartWorkConn answers wait until this many NewWorkConn have arrived.
  int holdStartWorkConnUntil = 0;

  // ---- observations ----
  std::vector<std::string> clientHellos;  // v2, the payloads as received
  std::vector<std::string> serverHellos;  // v2, the payloads as sent
  std::vector<msg::Login> logins;
  std::vector<std::string> refusals;  // why logins were refused
  std::vector<TimePoint> loginTimes;
  std::vector<TimePoint> sessionEnds;  // of sessions that logged in
  int endedSessions = 0;               // every session, logged in or not
  std::vector<msg::NewProxy> newProxies;
  std::vector<msg::NewWorkConn> newWorkConns;
  std::vector<common::StreamPtr> workStreams;  // after StartWorkConn
  int pings = 0;
  int heldLoginsClosed = 0;  // held logins whose connection the client closed

  Notifier& Changed() { return *changed_; }
  // Asks the client of the current session for a work connection (a ReqWorkConn); false
  // without a session.
  bool RequestWorkConn();
  // Ends the current session (the transport connection closes).
  void KillSession();
  void Stop();

 private:
  void OnEvent(devrelay::relay::Event e, devrelay::relay::RelaySession& s, std::string_view body);
  common::Task<void> AcceptLoop(std::shared_ptr<ScriptedRelay> self);
  common::Task<void> Serve(std::shared_ptr<ScriptedRelay> self,
                           boost::asio::ip::tcp::socket socket);
  common::Task<void> ServeWorkConn(std::shared_ptr<ScriptedRelay> self,
                                   std::shared_ptr<devrelay::relay::RelaySession> session);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Notifier> changed_;
  std::shared_ptr<devrelay::relay::Relay> relay_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::weak_ptr<devrelay::relay::RelaySession> current_;
  int runCounter_ = 0;
};

}  // namespace trl::client::testing

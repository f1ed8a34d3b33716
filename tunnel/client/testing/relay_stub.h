// A relay stand-in for the tunnel client's tests: plain TCP on 127.0.0.1, yamux in the server
// role, the v1 messages and the encrypted control stream after the login. Its knobs script the
// relay's answers; it records what the client sent. Everything runs on one executor; the test
// waits for what it expects through Changed().
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async/stream.h"
#include "tunnel-lib/net/yamux/session.h"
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

class RelayStub : public std::enable_shared_from_this<RelayStub> {
 public:
  // `changed` is notified on every observation (a new one when null).
  static std::shared_ptr<RelayStub> Start(boost::asio::any_io_executor ex, std::string token,
                                          std::shared_ptr<Notifier> changed = nullptr);
  struct Private {};
  RelayStub(Private, boost::asio::any_io_executor ex, std::string token,
            std::shared_ptr<Notifier> changed);

  unsigned short port() const { return port_; }

  // ---- knobs ----
  // When set, the relay speaks TLS with this context and a WebSocket inside it ("wss").
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string loginError;           // the LoginResp carries this error
  bool holdLoginResp = false;       // never answer the Login
  bool pongAfterLogin = false;      // an encrypted Pong right behind the LoginResp
  bool closeAfterNewProxy = false;  // end the session at the first NewProxy
  std::string newProxyError;        // NewProxyResp error
  bool answerPings = true;
  std::string pongError;
  std::string startWorkConnProxyName = "web";
  // StartWorkConn answers wait until this many NewWorkConn have arrived.
  int holdStartWorkConnUntil = 0;

  // ---- observations ----
  std::vector<msg::Login> logins;
  std::vector<TimePoint> loginTimes;
  std::vector<TimePoint> sessionEnds;
  std::vector<msg::NewProxy> newProxies;
  std::vector<msg::NewWorkConn> newWorkConns;
  std::vector<common::StreamPtr> workStreams;  // after StartWorkConn
  int pings = 0;
  int heldLoginsClosed = 0;  // held logins whose connection the client closed

  Notifier& Changed() { return *changed_; }
  // Queues a message on the current control session; false without one.
  bool SendToClient(msg::MessagePtr m);
  // Ends the current session (the transport connection closes).
  void KillSession();
  void Stop();

 private:
  using Outbox =
      boost::asio::experimental::channel<void(boost::system::error_code, msg::MessagePtr)>;
  struct Session {
    trllib::yamux::SessionPtr mux;
    common::StreamPtr control;  // encrypted
    std::shared_ptr<Outbox> outbox;
  };

  common::Task<void> AcceptLoop(std::shared_ptr<RelayStub> self);
  common::Task<void> Serve(std::shared_ptr<RelayStub> self, boost::asio::ip::tcp::socket socket);
  common::Task<void> SendLoop(std::shared_ptr<Session> s);
  common::Task<void> WorkAcceptLoop(std::shared_ptr<RelayStub> self, std::shared_ptr<Session> s);
  common::Task<void> ServeWork(std::shared_ptr<RelayStub> self, common::StreamPtr stream);

  boost::asio::any_io_executor ex_;
  std::string token_;
  std::shared_ptr<Notifier> changed_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<Session> current_;
  std::vector<std::weak_ptr<trllib::yamux::Session>> all_;
  int runCounter_ = 0;
};

}  // namespace trl::client::testing

// RelaySession: one logged-in connector session of the development relay, over one yamux
// session (server role) inside the relay's WebSocket. The first stream the client opens is the
// control stream: a Login in plain v1 frames, the LoginResp, and from then on messages inside
// the encrypted stream keyed by the login token. Every later stream is a work connection that
// the client opens after a ReqWorkConn and introduces with NewWorkConn.
//
// Runs on the relay's network thread; the DevRelay that owns the session table outlives it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/async/stream.h"
#include "tools/devrelay/state.h"
#include "tunnel-lib/net/yamux/session.h"
#include "tunnel/pkg/msg/msg.h"

namespace devrelay {

class DevRelay;
class RelaySession;

// A registered HTTP proxy, found by one of its custom domains.
struct ProxyRoute {
  std::weak_ptr<RelaySession> session;
  std::string name;                                     // the full name, as in NewProxyResp
  std::map<std::string, std::string> headers;           // request headers the relay sets
  std::map<std::string, std::string> response_headers;  // response headers the relay sets
  std::string host_header_rewrite;
  bool use_encryption = false;
};

// The privilege key of a login token and a timestamp: MD5 of the token bytes followed by the
// decimal timestamp, in lower-case hex.
std::string PrivilegeKey(std::string_view token, std::int64_t timestamp);

// The LoginResp error for a Login, empty when the login is accepted: the privilege key must
// match the login token, and the metas "zf_tunnel"/"zf_secret" a known tunnel.
std::string CheckLogin(const trl::msg::Login& login, const std::map<std::string, Tunnel>& tunnels,
                       std::string_view login_token);

// A run id for the tunnel: "zf-" + tunnel id + "-" + 20 lower-case hex digits.
std::string NewRunID(const std::string& tunnel_id);

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(DevRelay& relay, trllib::yamux::SessionPtr mux, std::uint64_t id);
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Serves the session until it ends.
  common::Task<void> Run();
  // Ends the session: closes the multiplexer and withdraws its proxies. Idempotent.
  void End();

  // Asks the client for a work connection and waits for it; the stream carries nothing yet
  // (StartWorkConn is the caller's to send).
  common::Task<common::Result<common::StreamPtr>> GetWorkConn(std::chrono::milliseconds timeout);

  const std::string& run_id() const { return run_id_; }
  std::uint64_t id() const { return id_; }

 private:
  struct WorkWaiter {
    explicit WorkWaiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    common::StreamPtr stream;
  };

  common::Task<bool> Login(const common::StreamPtr& control);
  // Waits `ms` before the LoginResp (forever when negative); false when the session ended.
  common::Task<bool> Delay(std::int64_t ms);
  common::Task<void> WriteLoop();
  common::Task<void> AcceptWorkConns();
  common::Task<void> HandleWorkConn(common::StreamPtr stream);
  void Send(const trllib::msg::json::Message& m);
  void OnNewProxy(const std::string& body);
  void OnCloseProxy(const std::string& body);
  void Withdraw(const std::string& name);

  DevRelay& relay_;
  State& state_;
  const trllib::yamux::SessionPtr mux_;
  const std::uint64_t id_;
  std::string run_id_;
  std::string user_;
  common::StreamPtr control_;    // the encrypted control stream, after the login
  std::deque<std::string> out_;  // packed frames for the writer
  boost::asio::steady_timer kick_;
  std::deque<std::shared_ptr<WorkWaiter>> waiters_;
  std::map<std::string, std::vector<std::string>> proxies_;  // name -> domains
  bool ended_ = false;
};

}  // namespace devrelay

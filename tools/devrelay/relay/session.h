// RelaySession: one connector session of the relay, over one client connection (a Link). The
// first stream the client opens is the control stream: a Login, the LoginResp, and from then on
// messages protected as the session's Wire does it (v1: inside the encrypted stream keyed by the
// login token; v2: after the hello exchange, inside the authenticated stream). Every later stream
// is a work connection that the client opens after a ReqWorkConn and introduces with NewWorkConn.
//
// Runs on the relay's network thread; the session holds the Relay that keeps its table.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/async/stream.h"
#include "tools/devrelay/relay/link.h"
#include "tools/devrelay/relay/wire.h"
#include "tunnel/pkg/msg/msg.h"

namespace devrelay::relay {

class Relay;

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(std::shared_ptr<Relay> relay, LinkPtr mux, std::uint64_t id);
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Serves the session until it ends.
  common::Task<void> Run();
  // Ends the session: closes the connection and withdraws its proxies. Idempotent.
  void End();

  // Asks the client for a work connection and waits for it; the stream carries nothing yet
  // (StartWorkConn is the caller's to send, with WriteMsg).
  common::Task<common::Result<common::StreamPtr>> GetWorkConn(std::chrono::milliseconds timeout);
  // Writes one message on a work connection of this session.
  common::Task<common::Result<void>> WriteMsg(common::Stream& s,
                                              const trllib::msg::json::Message& m);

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
  void OnPing();
  void Withdraw(const std::string& name);

  const std::shared_ptr<Relay> relay_;
  const LinkPtr mux_;  // the client connection and the streams on it
  const std::uint64_t id_;
  const std::unique_ptr<Wire> wire_;
  std::string run_id_;
  common::StreamPtr control_;    // the encrypted control stream, after the login
  std::deque<std::string> out_;  // packed frames for the writer
  boost::asio::steady_timer kick_;
  std::deque<std::shared_ptr<WorkWaiter>> waiters_;
  std::map<std::string, std::vector<std::string>> proxies_;  // name -> domains
  bool ended_ = false;
};

}  // namespace devrelay::relay

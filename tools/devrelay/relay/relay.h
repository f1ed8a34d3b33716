// Relay: the relay side of the tunnel protocol, for devrelay and for the tunnel client's tests.
// It serves client connections (Links) as sessions: the login on the control stream, the
// encrypted control messages after it (NewProxy, CloseProxy, Ping), work connections on
// request. It keeps the sessions in service and the HTTP proxies they registered, by custom
// domain. What it does differently on request is scripted in `faults`; what happens is
// reported through Options::on_event, for whoever counts or records it.
//
// The relay does not listen: its owner accepts connections however the transport wants (TLS
// and a WebSocket at devrelay's edge, plain TCP in tests) and hands each to Serve().
//
// Everything runs on one network thread; nothing here is thread-safe. Sessions hold the relay,
// so it lives until the last of them has wound down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tools/devrelay/relay/link.h"
#include "tools/devrelay/relay/login.h"
#include "tools/devrelay/relay/script.h"
#include "tools/devrelay/relay/wire.h"

namespace devrelay::relay {

class RelaySession;

// What happens on the relay side, in the order a session meets it.
enum class Event {
  kSession,           // a client connection became a session
  kClientHello,       // a v2 client hello arrived (the payload as received)
  kLogin,             // a Login arrived (the body as received)
  kServerHello,       // a v2 server hello went out (the payload as sent)
  kLoginRefused,      // its LoginResp carried an error, or the v2 hello refused it (the reason)
  kClosedAfterLogin,  // the session ended at once after the LoginResp (scripted)
  kLoginAccepted,
  kLoginUnanswered,  // a Login held without answer until the client hung up (scripted)
  kSessionEnded,     // every session ends once, whether it logged in or not
  kNewProxy,         // a NewProxy arrived (the body as received)
  kProxyRegistered,
  kProxyRefused,
  kCloseProxy,
  kPing,
  kWorkConnRequest,  // a ReqWorkConn went out
  kWorkConn,         // a work connection arrived with its NewWorkConn (the body)
  kWorkConnRefused,  // a work connection without a valid NewWorkConn (the body, if any)
};

// A registered HTTP proxy, found by one of its custom domains.
struct ProxyRoute {
  std::weak_ptr<RelaySession> session;
  std::string name;                                     // the full name, as in NewProxyResp
  std::map<std::string, std::string> headers;           // request headers the relay sets
  std::map<std::string, std::string> response_headers;  // response headers the relay sets
  std::string host_header_rewrite;
  bool use_encryption = false;
};

struct Options {
  // Makes the privilege key and keys the encrypted control stream.
  std::string login_token;
  // The LoginResp error for a Login that could be read, empty to accept it (e.g. CheckLogin).
  std::function<std::string(const trl::msg::Login&)> check_login;
  // The run id of an accepted Login.
  std::function<std::string(const trl::msg::Login&)> run_id = RunIDFor;
  // The RemoteAddr of an accepted NewProxyResp: where the public reaches the proxy.
  std::function<std::string()> remote_addr = [] { return std::string(); };
  // Told of every event; `body` is empty where the event has none.
  std::function<void(Event, RelaySession&, std::string_view body)> on_event;
  // The wire protocol of each new session (normally both, told apart by the first bytes).
  std::function<std::unique_ptr<Wire>(Faults&)> new_wire = NewWire;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // REQUIRES: options.check_login is set.
  static std::shared_ptr<Relay> New(Options options);
  struct Private {};
  Relay(Private, Options options);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Faults faults;

  // Serves one client connection as a session until the session ends.
  common::Task<void> Serve(LinkPtr link);
  // Ends every session; returns how many there were.
  int KillSessions();
  // The proxy registered for a custom domain (lower case); null when there is none.
  const ProxyRoute* Route(const std::string& domain) const;

  const Options& options() const { return options_; }

 private:
  friend class RelaySession;
  void Report(Event e, RelaySession& s, std::string_view body = {}) {
    if (options_.on_event) options_.on_event(e, s, body);
  }

  const Options options_;
  std::map<std::uint64_t, std::shared_ptr<RelaySession>> sessions_;
  std::uint64_t next_session_ = 1;
  std::map<std::string, ProxyRoute> routes_;  // by custom domain, lower case
};

}  // namespace devrelay::relay

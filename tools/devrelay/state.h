// What the development relay knows and what tests have scripted: the known tunnels, the edge's
// scripted answer, event counters that tests can wait on, and the last Login and NewProxy bodies
// and v2 hello payloads received or sent. The relay side's own scripted faults are relay::Faults
// (tools/devrelay/relay/).
//
// Not thread-safe: everything runs on the relay's one network thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async/stream.h"
#include "tools/devrelay/relay/login.h"
#include "tools/devrelay/relay/script.h"

namespace devrelay {

using relay::Hex;
using relay::RandomHex;
using relay::Scripted;
using relay::Tunnel;

// The edge's scripted answer; unset members keep the normal behaviour.
struct EdgeScript {
  std::optional<int> status;
  std::optional<nlohmann::json> route;   // the 200 body's object instead of the tunnel's route
  std::optional<std::string> body;       // a raw body instead of any JSON
  std::size_t pad_bytes = 0;             // a "padding" member of this many bytes in the route
  std::optional<std::size_t> cut_after;  // send only this many body bytes, then close
};

// One recorded message body.
struct Recorded {
  std::string body;
  std::int64_t count = 0;
  std::int64_t at_ms = 0;  // Unix time in milliseconds of the last one
};

// Named event counters; a test waits for one to pass a value.
class Counters {
 public:
  explicit Counters(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void Bump(const std::string& name);
  std::int64_t Get(const std::string& name) const;
  nlohmann::json All() const;
  // The counter's value once it is above `above`, or its value when `timeout` passed first.
  common::Task<std::int64_t> WaitAbove(std::string name, std::int64_t above,
                                       std::chrono::milliseconds timeout);
  // Ends every wait at once (the relay is stopping).
  void Stop();

 private:
  boost::asio::any_io_executor ex_;
  std::map<std::string, std::int64_t> values_;
  std::list<boost::asio::steady_timer*> waiters_;
  bool stopped_ = false;
};

struct State {
  explicit State(boost::asio::any_io_executor ex) : counters(std::move(ex)) {}

  std::map<std::string, Tunnel> tunnels;
  Scripted<EdgeScript> edge;
  Counters counters;
  Recorded last_login;
  Recorded last_newproxy;
  Recorded last_client_hello;      // v2, the payload as received
  Recorded last_server_hello;      // v2, the payload as sent
  std::string last_authorization;  // the route API's last "Authorization" header

  void Record(Recorded& r, std::string body);
};

std::int64_t UnixMillis();
nlohmann::json TunnelJson(const Tunnel& t);

}  // namespace devrelay

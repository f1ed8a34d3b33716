// What the development relay knows and what tests have scripted: the known tunnels, the edge's
// scripted answer, the scripted faults of the relay, event counters that tests can wait on, and
// the last Login and NewProxy bodies received.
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

namespace devrelay {

struct Tunnel {
  std::string id;
  std::string secret;
  std::string hostname;  // empty: the tunnel has no route yet
  std::string origin;
  bool gone = false;  // deleted: the edge answers 410
};

// A scripted behaviour that applies to the next `remaining` events, or to every event while
// `remaining` is negative, until it is cleared.
template <class T>
struct Scripted {
  T value{};
  int remaining = 0;

  // The value for one event, consuming one use.
  std::optional<T> Take() {
    if (remaining == 0) return std::nullopt;
    if (remaining > 0) --remaining;
    return value;
  }
  void Set(T v, int count) {
    value = std::move(v);
    remaining = count > 0 ? count : -1;
  }
  void Clear() { remaining = 0; }
};

// The edge's scripted answer; unset members keep the normal behaviour.
struct EdgeScript {
  std::optional<int> status;
  std::optional<nlohmann::json> route;   // the 200 body's object instead of the tunnel's route
  std::optional<std::string> body;       // a raw body instead of any JSON
  std::size_t pad_bytes = 0;             // a "padding" member of this many bytes in the route
  std::optional<std::size_t> cut_after;  // send only this many body bytes, then close
};

struct NewProxyFault {
  std::string error;    // refuse with this text
  bool silent = false;  // or never answer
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
  Scripted<std::string> login_refusal;
  Scripted<std::int64_t> login_delay_ms;  // -1: never answer
  Scripted<bool> close_after_login;
  Scripted<NewProxyFault> newproxy_fault;
  Counters counters;
  Recorded last_login;
  Recorded last_newproxy;
  std::string last_authorization;  // the route API's last "Authorization" header

  void ClearFaults();
  void Record(Recorded& r, std::string body);
};

std::int64_t UnixMillis();
// Bytes as lower-case hex digits, and `bytes` random bytes so.
std::string Hex(std::string_view bytes);
std::string RandomHex(std::size_t bytes);
nlohmann::json TunnelJson(const Tunnel& t);

}  // namespace devrelay

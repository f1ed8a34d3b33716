// The status server: a small HTTP/1.1 server on the loopback address given with --metrics that
// the desktop host polls for readiness ("/ready"), the active route ("/config"), liveness
// ("/healthcheck") and counters ("/metrics"), and `state`, the status record behind it.
//
// `state` is thread-safe: the run loop, the log bridge and the server's tasks use it at once.
// Every reader copies what it needs under the mutex; log lines are written after releasing it.
// The server runs on the executor it is given (the network thread), one task per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "internal/shim/log.h"

namespace shim {

using StatusRequest = boost::beast::http::request<boost::beast::http::string_body>;
using StatusResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A new connector id: a random version 4 UUID in lower case.
std::string newID();

class state : public std::enable_shared_from_this<state> {
 public:
  state(std::shared_ptr<Logger> log, std::string edge,
        std::chrono::system_clock::time_point started = std::chrono::system_clock::now(),
        std::string connectorID = newID());
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // Records readiness; writes Registered or Unregistered when it changes.
  void setLive(bool value);
  // Records the route; true when it differs from the current one.
  bool setRoute(std::string hostname, std::string origin);
  bool isLive() const;

  const std::string& connectorID() const { return connectorID_; }
  const std::shared_ptr<Logger>& log() const { return log_; }

  // The router of the four endpoints: 405 for other methods on them, 404 for other paths,
  // HEAD answered like GET without the body.
  std::function<StatusResponse(const StatusRequest&)> handler();

 private:
  StatusResponse Ready(unsigned version) const;
  StatusResponse Config(unsigned version) const;
  StatusResponse Metrics(unsigned version) const;

  const std::shared_ptr<Logger> log_;
  const std::string connectorID_;
  const std::string edge_;
  const std::chrono::system_clock::time_point started_;

  mutable std::mutex mu_;
  bool live_ = false;
  std::string hostname_;
  std::string origin_;
  int version_ = 0;
  int registered_ = 0;
};

// A running status server. Close ends the listener and every open connection at once.
class StatusServer {
 public:
  virtual ~StatusServer() = default;
  // The address actually listened on ("127.0.0.1:PORT", "[::1]:PORT").
  virtual std::string Address() const = 0;
  virtual void Close() = 0;
};

// Listens on `address` (a loopback host and port, as --metrics allows), serves `st`'s handler
// on `ex` and writes the MetricsServer line. A request's header must arrive within
// `headerLimit`; there is no other time limit.
common::Result<std::shared_ptr<StatusServer>> serveMetrics(
    const boost::asio::any_io_executor& ex, std::shared_ptr<state> st, const std::string& address,
    std::chrono::milliseconds headerLimit = std::chrono::seconds(5));

}  // namespace shim

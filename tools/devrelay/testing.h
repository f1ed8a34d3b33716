// Test support for anything that runs against devrelay: start the real devrelay program with
// a fresh state folder and read its addresses, talk to its admin API, and make plain or TLS
// HTTP requests with a time limit.
//
// A DevRelayProcess belongs to one test; its destructor stops the process (SIGTERM) and
// removes the state folder. Fetch() is blocking and thread-safe (each call has its own
// io_context).
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace devrelay::testing {

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string host;  // the "Host" header; the address when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 0;                              // 0 when no response header arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as much as arrived
  std::string error;            // transport or parse error text; empty for a whole answer
  nlohmann::json Json() const;  // the body parsed, or a discarded value
};

// "ip:port" or "[ip]:port" as an endpoint.
boost::asio::ip::tcp::endpoint ParseEndpoint(const std::string& address);

// One request on a fresh connection to "ip:port". With `tls_name` set, the connection is TLS,
// verified against OpenSSL's default verify paths (so SSL_CERT_FILE) for that name.
HttpAnswer Fetch(const std::string& address, const HttpRequest& request,
                 const std::string& tls_name = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));

class DevRelayProcess {
 public:
  // Starts `binary` with a fresh state folder and `args`, and waits for its info line.
  // Returns null (after a test failure) when it does not come up.
  static std::unique_ptr<DevRelayProcess> Start(const std::string& binary,
                                                const std::vector<std::string>& args = {});
  DevRelayProcess(const DevRelayProcess&) = delete;
  DevRelayProcess& operator=(const DevRelayProcess&) = delete;
  ~DevRelayProcess();

  const nlohmann::json& info() const { return info_; }
  std::string edge() const { return info_.value("edge", ""); }  // host:port as tokens name it
  std::string edge_listen() const { return info_.value("edgeListen", ""); }
  std::string public_address() const { return info_.value("public", ""); }
  std::string admin_address() const { return info_.value("admin", ""); }
  std::string ca_file() const { return info_.value("caFile", ""); }
  const std::string& state_dir() const { return state_dir_; }
  pid_t pid() const { return pid_; }

  // A request to the admin API; a JSON body when `body` is not null.
  HttpAnswer Admin(const std::string& method, const std::string& target,
                   const nlohmann::json& body = nullptr) const;
  // POST /tunnels; the tunnel as devrelay knows it, with its "token".
  nlohmann::json AddTunnel(const nlohmann::json& spec) const;
  // Waits until the counter passes `above`; returns its value (not above it on a time-out).
  std::int64_t WaitCounter(const std::string& name, std::int64_t above,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops the process (SIGTERM) and returns its wait status; idempotent.
  int Stop();

 private:
  DevRelayProcess() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int status_ = 0;
  std::string state_dir_;
  nlohmann::json info_;
};

}  // namespace devrelay::testing

// Route lookup: asks the edge's route API which public host name the tunnel serves and which
// local origin its traffic goes to, over HTTPS with the connector token as bearer credential.
//
// HTTPClient is the one client of a run; it reuses its connection between requests and runs its
// blocking transfers on a thread of its own, so the network thread never blocks. One request at
// a time; the client may be used from any task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "common/error.h"
#include "internal/shim/log.h"

namespace shim {

// The edge's answer.
struct Route {
  std::string TunnelID;  // as the edge knows it; not used further
  std::string Hostname;  // public host name, non-empty
  std::string Origin;    // http://<loopback host>:<port>
};

// The edge refused the tunnel: "Unauthorized: " + reason.
inline constexpr common::ErrorKind kErrRejected{"rejected"};
// The tunnel exists but has no route yet.
inline constexpr common::ErrorKind kErrNoRoute{"no route"};

common::Error errRejected(std::string_view reason);
common::Error errNoRoute();
// The reason of an edge refusal anywhere in the chain of `err`, if it is one.
std::optional<std::string> RejectedReason(const common::Error& err);

class HTTPClient {
 public:
  struct Response {
    long status = 0;
    std::string body;  // at most the cap given to Get
  };

  // Every request is limited to `limit` in all: connecting, TLS, sending and the whole body.
  explicit HTTPClient(std::chrono::milliseconds limit);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GET `url` with `headers` ("Name: value"); the body is cut after `maxBody` bytes. Ending
  // `ctx` aborts the request with the context's error.
  common::Task<common::Result<Response>> Get(common::ContextPtr ctx, std::string url,
                                             std::vector<std::string> headers, std::size_t maxBody);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The HTTPS client for every route request of a run: HTTPS only, TLS 1.2 at least, the server
// name and certificate checked against `edgeHost` and the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), proxies from HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, and 15 s
// per request.
std::unique_ptr<HTTPClient> newHTTPClient(std::string_view edgeHost);

inline constexpr std::size_t kMaxRouteBody = 65536;

// One request to the route API of `edge` ("host:port") with the re-encoded token.
common::Task<common::Result<Route>> fetchRoute(common::ContextPtr ctx, HTTPClient& client,
                                               std::string edge, std::string tokenText);

// Asks until the edge has a route, pausing 1, 2, 4, 8, 16, 20, 20 ... seconds and logging each
// failure. Returns the context's error when the context ends first.
common::Task<common::Result<Route>> waitForRoute(common::ContextPtr ctx, HTTPClient& client,
                                                 std::string tunnelID, std::string secret,
                                                 std::string edge, std::string tokenText,
                                                 std::shared_ptr<Logger> log);
// The same with another first pause (tests).
common::Task<common::Result<Route>> waitForRoute(common::ContextPtr ctx, HTTPClient& client,
                                                 std::string tunnelID, std::string secret,
                                                 std::string edge, std::string tokenText,
                                                 std::shared_ptr<Logger> log,
                                                 std::chrono::milliseconds firstPause);

// The pause after `pause`: doubled, at most 20 seconds.
std::chrono::milliseconds nextPause(std::chrono::milliseconds pause);

struct OriginAddr {
  std::string host;  // without brackets
  int port = 0;
};
// Checks that `origin` is http://<loopback host>:<port> and returns its host and port.
common::Result<OriginAddr> splitOrigin(std::string_view origin);

}  // namespace shim

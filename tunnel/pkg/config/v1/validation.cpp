/*
 * Judges client and proxy configuration records against fixed ranges and word lists, and reports
 * the first problem found as a text that begins with the offending key. Small helpers each judge
 * one value, and First picks the earliest failure from a list of their results. The
 * whole-configuration check runs the common check, then goes through the proxies in order, putting
 * each one's index before its error and catching repeated names on the way.
 */
#include "tunnel/pkg/config/v1/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "common/quote.h"

namespace trl::config {

namespace {

using common::Error;
using common::Result;

// The key comes first so that a caller can put more path before the finished text: "localPort:
// ..." becomes "proxies[0].localPort: ...".
Error Bad(std::string_view key, std::string_view what) {
  return Error(fmt::format("{}: {}", key, what));
}

// `value` must be one of `allowed`.
Result<void> OneOf(std::string_view key, const std::string& value,
                   std::initializer_list<std::string_view> allowed) {
  // The match is exact, letter case included, and an empty value passes only where the list holds
  // an empty word.
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  std::string list;
  for (auto a : allowed) list += (list.empty() ? "" : ", ") + common::GoQuote(a);
  return Bad(key, fmt::format("must be one of {}, got {}", list, common::GoQuote(value)));
}

// The caller picks the lower bound: 1 where a port is required, 0 where zero is acceptable too, as
// for the web and metrics servers.
Result<void> Port(std::string_view key, std::int64_t port, std::int64_t lowest) {
  if (port >= lowest && port <= 65535) return {};
  return Bad(key, fmt::format("must be a port from {} to 65535, got {}", lowest, port));
}

Result<void> Positive(std::string_view key, std::int64_t v) {
  if (v > 0) return {};
  return Bad(key, fmt::format("must be above 0, got {}", v));
}

// -1 switches the feature off.
Result<void> PositiveOrOff(std::string_view key, std::int64_t v) {
  if (v > 0 || v == -1) return {};
  return Bad(key, fmt::format("must be above 0, or -1 for off, got {}", v));
}

// A client certificate needs its key and the other way round.
Result<void> KeyPair(std::string_view key, const TLSConfig& tls) {
  // Equal emptiness means both files are given or neither is, so past this line exactly one is
  // missing and testing certFile alone tells which.
  if (tls.CertFile.empty() == tls.KeyFile.empty()) return {};
  return Bad(key, tls.CertFile.empty() ? "keyFile is set without certFile"
                                       : "certFile is set without keyFile");
}

// The first failure among `checks`, in their order.
Result<void> First(std::initializer_list<Result<void>> checks) {
  // Each check has already run when this loop starts, since the caller builds the whole list
  // first; a check therefore cannot rely on an earlier one having passed.
  for (const auto& r : checks) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<void> ValidateClientCommonConfig(const ClientCommonConfig& c) {
  if (c.ServerAddr.empty()) return Bad("serverAddr", "must not be empty");
  for (const auto& s : c.Auth.AdditionalScopes) {
    auto r = OneOf("auth.additionalScopes", s, {AuthScopeHeartBeats, AuthScopeNewWorkConns});
    if (!r) return r;
  }
  const auto& t = c.Transport;
  // The connector takes "quic" in any letter case; the other protocols match exactly.
  const std::string protocol = boost::iequals(t.Protocol, "quic") ? "quic" : t.Protocol;
  // The normalised copy is what gets checked: "QUIC" passes as "quic", while "TCP" is refused. The
  // record itself keeps its spelling.
  return First({
      Port("serverPort", c.ServerPort, 1),
      OneOf("auth.method", c.Auth.Method, {AuthMethodToken, AuthMethodOIDC}),
      Port("webServer.port", c.WebServer.Port, 0),
      Port("metricsServer.port", c.MetricsServer.Port, 0),
      OneOf("transport.protocol", protocol, {"tcp", "kcp", "quic", "websocket", "wss"}),
      OneOf("transport.wireProtocol", t.WireProtocol, {"v1", "v2"}),
      Positive("transport.dialServerTimeout", t.DialServerTimeout),
      Positive("transport.poolCount", t.PoolCount),
      Positive("transport.tcpMuxKeepaliveInterval", t.TCPMuxKeepaliveInterval),
      PositiveOrOff("transport.heartbeatInterval", t.HeartbeatInterval),
      PositiveOrOff("transport.heartbeatTimeout", t.HeartbeatTimeout),
      Positive("transport.quic.keepalivePeriod", t.QUIC.KeepalivePeriod),
      Positive("transport.quic.maxIdleTimeout", t.QUIC.MaxIdleTimeout),
      Positive("transport.quic.maxIncomingStreams", t.QUIC.MaxIncomingStreams),
      KeyPair("transport.tls", t.TLS),
  });
}

Result<void> ValidateProxyConfigurerForClient(const ProxyConfigurer& p) {
  const ProxyBaseConfig& b = p.GetBaseConfig();
  if (b.Name.empty()) return Bad("name", "must not be empty");
  if (!b.Plugin.Type.empty())
    return Bad("plugin", "client plugins are not available in this build");
  if (!b.HealthCheck.Type.empty()) {
    return Bad("healthCheck", "health checks are not available in this build");
  }
  if (b.LocalIP.empty()) return Bad("localIP", "must not be empty");
  auto r = First({
      Port("localPort", b.LocalPort, 1),
      OneOf("transport.bandwidthLimitMode", b.Transport.BandwidthLimitMode, {"client", "server"}),
      OneOf("transport.proxyProtocolVersion", b.Transport.ProxyProtocolVersion, {"", "v1", "v2"}),
  });
  if (!r) return r;
  if (const auto* http = dynamic_cast<const HTTPProxyConfig*>(&p)) {
    // An absent list and an empty one count alike here, although the type tells them apart.
    const bool noDomain = !http->CustomDomains || http->CustomDomains->empty();
    if (noDomain && http->SubDomain.empty()) {
      return Bad("customDomains", "an http proxy needs customDomains or subdomain");
    }
    for (const auto& d : http->CustomDomains.value_or(std::vector<std::string>{})) {
      if (d.empty()) return Bad("customDomains", "must not hold an empty name");
    }
  }
  return {};
}

Result<void> ValidateAllClientConfig(const ClientCommonConfig& c,
                                     const std::vector<ProxyConfigurerPtr>& proxies) {
  if (auto r = ValidateClientCommonConfig(c); !r) return r;
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const std::string at = fmt::format("proxies[{}]", i);
    if (!proxies[i]) return Bad(at, "missing");
    if (auto r = ValidateProxyConfigurerForClient(*proxies[i]); !r) {
      // The inner text already has its own key and colon, so it is joined with a dot instead of
      // going through Bad.
      return Error(at + "." + r.error().text());
    }
    // emplace keeps an existing entry, so for a repeat it->second is the earlier index: "web" at 0
    // and 2 fails at i = 2 and names proxies[0].
    const auto [it, fresh] = seen.emplace(proxies[i]->GetBaseConfig().Name, i);
    if (!fresh) {
      return Bad(at + ".name", fmt::format("{} is already the name of proxies[{}]",
                                           common::GoQuote(it->first), it->second));
    }
  }
  return {};
}

}  // namespace trl::config

// Outbound proxies in front of the server connection: the proxy URL, and the negotiation on a
// connection to the proxy that turns it into a connection to the target ("http" and "ntlm":
// HTTP CONNECT; "https": CONNECT inside TLS to the proxy; "socks5": RFC 1928 with RFC 1929
// user and password). Bytes the proxy sends after its answer are kept for the next layer.
#pragma once

#include <optional>
#include <string>

#include "tunnel-lib/net/dial.h"

namespace trllib::net {

struct ParsedProxyURL {
  std::string type;  // the URL scheme
  std::string addr;  // the URL's host part ("host:port")
  std::optional<ProxyAuth> auth;
};

// An empty text yields empty type and address. Errors have Go's url.Parse texts
// ("parse \"...\": missing protocol scheme").
common::Result<ParsedProxyURL> ParseProxyURL(std::string_view text);

// The negotiations as coroutines over a connection to the proxy; each returns the stream that
// now leads to `target`.
common::Task<common::Result<common::StreamPtr>> DialTcpByHttpProxy(common::StreamPtr conn,
                                                                   std::string target,
                                                                   std::optional<ProxyAuth> auth);
common::Task<common::Result<common::StreamPtr>> DialTcpByHttpsProxy(common::StreamPtr conn,
                                                                    std::string proxyAddr,
                                                                    std::string target,
                                                                    std::optional<ProxyAuth> auth);
common::Task<common::Result<common::StreamPtr>> DialTcpBySocks5Proxy(common::StreamPtr conn,
                                                                     std::string proxyAddr,
                                                                     std::string target,
                                                                     std::optional<ProxyAuth> auth);
common::Task<common::Result<common::StreamPtr>> DialTcpByNTLMHttpProxy(
    common::StreamPtr conn, std::string target, std::optional<ProxyAuth> auth);

}  // namespace trllib::net

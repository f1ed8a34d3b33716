// Dialling with options and hooks: the TCP connection (network "tcp") or the KCP session over
// UDP (network "kcp") to a server (or to the outbound proxy in front of it), then after-hooks
// that wrap the fresh stream one layer at a time (proxy negotiation, custom first byte, TLS,
// WebSocket).
//
// Every dial carries a fresh per-dial metadata map in its context (DialMetas), through which a
// before-hook hands values (the proxy credentials) to the after-hooks. Before-hooks run in order
// of addition; after-hooks run by ascending Priority, in order of addition among equal
// priorities, each on the stream that the previous one returned. A failing hook closes the
// stream of that moment. Cancelling the context closes whatever stream the dial holds, so a
// stalled peer cannot keep a dial alive.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "tunnel-lib/net/tls_stream.h"

namespace trllib::net {

using Duration = std::chrono::nanoseconds;

// The byte written before TLS when the custom first byte is in use.
inline constexpr unsigned char kCustomTLSHeadByte = 0x17;

struct HookResult {
  common::ContextPtr ctx;
  common::StreamPtr conn;
};

// (context, stream, target address) -> (context, stream) or an error.
using AfterHookFunc = std::function<common::Task<common::Result<HookResult>>(
    common::ContextPtr ctx, common::StreamPtr conn, std::string addr)>;
struct AfterHook {
  // Smaller runs first; the highest value runs last.
  std::uint64_t Priority = 0;
  AfterHookFunc Hook;
};

// (context, target address) -> context.
using BeforeHookFunc =
    std::function<common::ContextPtr(common::ContextPtr ctx, const std::string& addr)>;
struct BeforeHook {
  BeforeHookFunc Hook;
};

// A replacement for the network dial: (context, network, address) -> stream.
using DialerFunc = std::function<common::Task<common::Result<common::StreamPtr>>(
    common::ContextPtr ctx, std::string network, std::string addr)>;

struct ProxyAuth {
  std::string Username;
  std::string Passwd;
};

struct dialOptions {
  std::string proxyType;  // "http", "https", "socks5" or "ntlm"
  std::string proxyAddr;  // when set, the TCP connection goes here
  std::string protocol = "tcp";
  std::string laddr;  // local IP to bind
  Duration timeout = std::chrono::seconds(30);
  // 0 uses the default period of 15 s; negative turns keep-alive off.
  Duration keepAlive{0};
  DialerFunc dialer;
  std::vector<AfterHook> afterHooks;
  std::vector<BeforeHook> beforeHooks;
};

using DialOption = std::function<void(dialOptions&)>;

DialOption WithProtocol(std::string protocol);
DialOption WithTimeout(Duration timeout);
DialOption WithKeepAlive(Duration keepAlive);
DialOption WithLocalAddr(std::string ip);
DialOption WithDialer(DialerFunc dialer);
DialOption WithBeforeHook(BeforeHook hook);
DialOption WithAfterHook(AfterHook hook);
// With both empty, nothing. Otherwise sets the proxy and adds the negotiation hook of the type
// at priority 0; an unknown type adds no hook and DialContext then fails.
DialOption WithProxy(std::string proxyType, std::string proxyAddr);
// Stores the credentials (possibly none) in the per-dial metadata for the proxy hooks.
DialOption WithProxyAuth(std::optional<ProxyAuth> auth);
// Wraps the stream in a TLS client at `priority`; adds nothing when `config` is null.
DialOption WithTLSConfigAndPriority(TLSConfigPtr config, std::uint64_t priority);
DialOption WithTLSConfig(TLSConfigPtr config);

// The per-dial metadata map. Thread-safe.
class DialMetas {
 public:
  void Set(const std::string& key, std::any value);
  // An empty std::any when the key is not set.
  std::any Get(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any> values_;
};
// The metadata of the dial that `ctx` belongs to, or null outside a dial.
std::shared_ptr<DialMetas> GetDialMetas(const common::ContextPtr& ctx);
// The key under which WithProxyAuth stores std::optional<ProxyAuth>.
inline constexpr const char* kProxyAuthKey = "proxyAuth";

// `addr` is "host:port" (an IPv6 host in brackets).
common::Task<common::Result<common::StreamPtr>> DialContext(common::ContextPtr ctx,
                                                            std::string addr,
                                                            std::vector<DialOption> opts);

// The WebSocket client handshake as an after-hook: "Host" is `host`, or the dial target when
// `host` is empty; path "/~!trl"; "Origin" "http://" + host.
AfterHookFunc DialHookWebsocket(std::string host);
// Writes kCustomTLSHeadByte when TLS is in use and the byte is not disabled.
AfterHookFunc DialHookCustomTLSHeadByte(bool enableTLS, bool disableCustomTLSHeadByte);

}  // namespace trllib::net

/*
 * Turns configuration text into typed records in three stages: nlohmann parses the text, the
 * Decode overloads copy known members into the records, and LoadClientConfig then applies defaults
 * and validates. An `object` pairs a JSON object with its path, so whichever reader meets a wrong
 * value can name the key. Such a failure is thrown as decodeError, unwinds through the nested
 * Decode calls and becomes an Error in DecodeClientConfig. Readers leave the target untouched when
 * a member is missing or null, which is what later lets Complete see it as unset.
 */
#include "tunnel/pkg/config/v1/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/quote.h"
#include "tunnel/pkg/config/v1/validation.h"

namespace trl::config {

namespace {

using json = nlohmann::json;

// Thrown inside this file only, so that every field reads as one line; the entry points turn it
// into an Error.
struct decodeError {
  std::string text;
};

// What a wrong value was, for the error text: its JSON type and, for a scalar, the value.
std::string Found(const json& v) {
  if (v.is_object() || v.is_array()) return std::string(v.type_name());
  std::string text = v.dump();
  // 57 characters plus three dots keep a long value within 60. dump() puts quotes around strings,
  // so the text "7000" and the number 7000 look different in the message.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return fmt::format("{} {}", v.type_name(), text);
}

[[noreturn]] void Fail(const std::string& path, std::string_view want, const json& found) {
  throw decodeError{fmt::format("{}: expected {}, found {}", path, want, Found(found))};
}

// One JSON object and its path from the top of the file.
class object {
 public:
  // `j` has to be a JSON object; Sub and Each check that before they construct one, and
  // DecodeClientConfig checks the top level.
  object(const json& j, std::string path) : j_(j), path_(std::move(path)) {}

  // The top level has an empty path and adds no dot, so a nested key reads "transport.tls.enable"
  // and a top one just "serverPort".
  std::string At(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  // The member's value; null when it is missing or null.
  const json* Find(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The member as an object, if present.
  std::optional<object> Sub(std::string_view key) const {
    const json* v = Find(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) Fail(At(key), "an object", *v);
    return object(*v, At(key));
  }

  // The Get overloads are chosen by the type of the field, so changing a field's type also changes
  // what JSON it accepts.
  void Get(std::string_view key, std::string& out) const {
    if (const json* v = Find(key)) out = String(*v, At(key));
  }
  void Get(std::string_view key, std::int64_t& out) const {
    if (const json* v = Find(key)) out = Integer(*v, At(key));
  }
  void Get(std::string_view key, bool& out) const {
    if (const json* v = Find(key)) out = Bool(*v, At(key));
  }
  void Get(std::string_view key, std::optional<bool>& out) const {
    if (const json* v = Find(key)) out = Bool(*v, At(key));
  }
  // A plain vector cannot tell a missing list from an empty one; the OptStringList overload below
  // can, because assigning even an empty list engages it.
  void Get(std::string_view key, std::vector<std::string>& out) const {
    if (const json* v = Find(key)) out = Strings(*v, At(key));
  }
  void Get(std::string_view key, OptStringList& out) const {
    if (const json* v = Find(key)) out = Strings(*v, At(key));
  }
  void Get(std::string_view key, OptStringMap& out) const {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_object()) Fail(At(key), "an object", *v);
    // Engaged before the loop, so that {} yields a present, empty map. A null inside the map is
    // not skipped like a null member: String rejects it.
    out.emplace();
    for (const auto& [k, item] : v->items()) (*out)[k] = String(item, At(key) + "." + k);
  }
  void Get(std::string_view key, std::optional<std::map<std::string, bool>>& out) const {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_object()) Fail(At(key), "an object", *v);
    out.emplace();
    for (const auto& [k, item] : v->items()) (*out)[k] = Bool(item, At(key) + "." + k);
  }
  void Get(std::string_view key, BandwidthQuantity& out) const {
    const json* v = Find(key);
    if (!v) return;
    auto q = BandwidthQuantity::Parse(String(*v, At(key)));
    // Parse knows nothing of the key, so its message gets the path in front, as in
    // "proxies[0].transport.bandwidthLimit: unit not support".
    if (!q) throw decodeError{fmt::format("{}: {}", At(key), q.error().text())};
    out = std::move(*q);
  }
  // Every element of a list of objects.
  template <class F>
  void Each(std::string_view key, F&& f) const {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) Fail(At(key), "an array", *v);
    for (std::size_t i = 0; i < v->size(); ++i) {
      const std::string at = fmt::format("{}[{}]", At(key), i);
      const json& item = (*v)[i];
      if (!item.is_object()) Fail(at, "an object", item);
      f(object(item, at));
    }
  }
  const json& value() const { return j_; }

 private:
  static std::string String(const json& v, const std::string& path) {
    if (!v.is_string()) Fail(path, "a string", v);
    return v.get<std::string>();
  }
  static std::int64_t Integer(const json& v, const std::string& path) {
    // Has to come before the integer test, which unsigned numbers pass as well:
    // 18446744073709551615 would otherwise convert to -1. 9223372036854775807 is the largest value
    // let through.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      Fail(path, "a 64-bit signed integer", v);
    }
    // A number with a fraction or exponent is a float to nlohmann, so 7000.0 is refused like
    // 7000.5.
    if (!v.is_number_integer()) Fail(path, "an integer", v);
    return v.get<std::int64_t>();
  }
  static bool Bool(const json& v, const std::string& path) {
    if (!v.is_boolean()) Fail(path, "a boolean", v);
    return v.get<bool>();
  }
  static std::vector<std::string> Strings(const json& v, const std::string& path) {
    if (!v.is_array()) Fail(path, "an array", v);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(String(v[i], fmt::format("{}[{}]", path, i)));
    }
    return out;
  }

  // Refers into the parsed document without owning it, so the document must outlive the object and
  // must not change while it is in use.
  const json& j_;
  std::string path_;
};

void Decode(const object& o, TLSConfig& t) {
  o.Get("certFile", t.CertFile);
  o.Get("keyFile", t.KeyFile);
  o.Get("trustedCaFile", t.TrustedCaFile);
  o.Get("useSystemCa", t.UseSystemCa);
  o.Get("serverName", t.ServerName);
}

// Reached through Member only when the key is present, so even an empty object engages the
// optional.
void Decode(const object& o, std::optional<TLSConfig>& out) {
  out.emplace();
  Decode(o, *out);
}

// Fills `file` and `exec` by their presence alone, whatever `type` says; agreement between them is
// not checked here.
void Decode(const object& o, ValueSource& v) {
  o.Get("type", v.Type);
  // emplace() runs only inside the if, so File stays unset without a "file" member, yet is engaged
  // with an empty Path when the object lacks "path".
  if (auto f = o.Sub("file")) f->Get("path", v.File.emplace().Path);
  if (auto e = o.Sub("exec")) {
    auto& x = v.Exec.emplace();
    e->Get("command", x.Command);
    e->Get("args", x.Args);
    e->Each("env", [&](const object& kv) {
      auto& var = x.Env.emplace_back();
      kv.Get("name", var.Name);
      kv.Get("value", var.Value);
    });
  }
}

void Decode(const object& o, std::optional<ValueSource>& out) {
  out.emplace();
  Decode(o, *out);
}

// Decodes the member `key` into `out` when it is present (and an object).
template <class T>
void Member(const object& o, std::string_view key, T& out) {
  if (auto sub = o.Sub(key)) Decode(*sub, out);
}

void Decode(const object& o, AuthOIDCClientConfig& c) {
  o.Get("clientID", c.ClientID);
  o.Get("clientSecret", c.ClientSecret);
  o.Get("audience", c.Audience);
  o.Get("scope", c.Scope);
  o.Get("tokenEndpointURL", c.TokenEndpointURL);
  o.Get("additionalEndpointParams", c.AdditionalEndpointParams);
  o.Get("trustedCaFile", c.TrustedCaFile);
  o.Get("insecureSkipVerify", c.InsecureSkipVerify);
  o.Get("proxyURL", c.ProxyURL);
  Member(o, "tokenSource", c.TokenSource);
}

void Decode(const object& o, AuthClientConfig& a) {
  o.Get("method", a.Method);
  o.Get("additionalScopes", a.AdditionalScopes);
  o.Get("token", a.Token);
  Member(o, "tokenSource", a.TokenSource);
  Member(o, "oidc", a.OIDC);
}

void Decode(const object& o, LogConfig& l) {
  o.Get("to", l.To);
  o.Get("level", l.Level);
  o.Get("maxDays", l.MaxDays);
  o.Get("disablePrintColor", l.DisablePrintColor);
}

void Decode(const object& o, WebServerConfig& w) {
  o.Get("addr", w.Addr);
  o.Get("port", w.Port);
  o.Get("user", w.User);
  o.Get("password", w.Password);
  o.Get("assetsDir", w.AssetsDir);
  o.Get("pprofEnable", w.PprofEnable);
  Member(o, "tls", w.TLS);
}

void Decode(const object& o, MetricsServerConfig& m) {
  o.Get("addr", m.Addr);
  o.Get("port", m.Port);
  o.Get("user", m.User);
  o.Get("password", m.Password);
  o.Get("pprofEnable", m.PprofEnable);
  Member(o, "tls", m.TLS);
}

void Decode(const object& o, QUICOptions& q) {
  o.Get("keepalivePeriod", q.KeepalivePeriod);
  o.Get("maxIdleTimeout", q.MaxIdleTimeout);
  o.Get("maxIncomingStreams", q.MaxIncomingStreams);
}

void Decode(const object& o, TLSClientConfig& t) {
  o.Get("enable", t.Enable);
  o.Get("disableCustomTLSFirstByte", t.DisableCustomTLSFirstByte);
  // The TLS keys sit in the same JSON object as the two switches. The cast selects the TLSConfig
  // overload; without it this function would call itself without end.
  Decode(o, static_cast<TLSConfig&>(t));
}

void Decode(const object& o, ClientTransportConfig& t) {
  o.Get("protocol", t.Protocol);
  o.Get("wireProtocol", t.WireProtocol);
  o.Get("dialServerTimeout", t.DialServerTimeout);
  o.Get("dialServerKeepalive", t.DialServerKeepAlive);
  o.Get("connectServerLocalIP", t.ConnectServerLocalIP);
  o.Get("proxyURL", t.ProxyURL);
  o.Get("poolCount", t.PoolCount);
  o.Get("tcpMux", t.TCPMux);
  o.Get("tcpMuxKeepaliveInterval", t.TCPMuxKeepaliveInterval);
  Member(o, "quic", t.QUIC);
  o.Get("heartbeatInterval", t.HeartbeatInterval);
  o.Get("heartbeatTimeout", t.HeartbeatTimeout);
  Member(o, "tls", t.TLS);
}

void Decode(const object& o, ClientCommonConfig& c) {
  o.Get("version", c.Version);
  Member(o, "auth", c.Auth);
  o.Get("user", c.User);
  o.Get("clientID", c.ClientID);
  o.Get("serverAddr", c.ServerAddr);
  o.Get("serverPort", c.ServerPort);
  o.Get("natHoleStunServer", c.NatHoleSTUNServer);
  o.Get("dnsServer", c.DNSServer);
  o.Get("loginFailExit", c.LoginFailExit);
  o.Get("start", c.Start);
  Member(o, "log", c.Log);
  Member(o, "webServer", c.WebServer);
  Member(o, "metricsServer", c.MetricsServer);
  Member(o, "transport", c.Transport);
  if (auto v = o.Sub("virtualNet")) v->Get("address", c.VirtualNet.Address);
  o.Get("featureGates", c.FeatureGates);
  o.Get("udpPacketSize", c.UDPPacketSize);
  o.Get("metadatas", c.Metadatas);
  o.Get("includes", c.IncludeConfigFiles);
  if (auto s = o.Sub("store")) s->Get("path", c.Store.Path);
}

void Decode(const object& o, ProxyTransport& t) {
  o.Get("useEncryption", t.UseEncryption);
  o.Get("useCompression", t.UseCompression);
  o.Get("bandwidthLimit", t.BandwidthLimit);
  o.Get("bandwidthLimitMode", t.BandwidthLimitMode);
  o.Get("proxyProtocolVersion", t.ProxyProtocolVersion);
}

void Decode(const object& o, HealthCheckConfig& h) {
  o.Get("type", h.Type);
  o.Get("timeoutSeconds", h.TimeoutSeconds);
  o.Get("maxFailed", h.MaxFailed);
  o.Get("intervalSeconds", h.IntervalSeconds);
  o.Get("path", h.Path);
  // The callback below dereferences HTTPHeaders, and [] has to stay present, so the optional is
  // engaged first.
  if (o.Find("httpHeaders")) h.HTTPHeaders.emplace();
  o.Each("httpHeaders", [&](const object& kv) {
    auto& header = h.HTTPHeaders->emplace_back();
    kv.Get("name", header.Name);
    kv.Get("value", header.Value);
  });
}

// The plugin's own options are held as text: a string as it is, anything else as its JSON.
void Decode(const object& o, TypedClientPluginOptions& p) {
  o.Get("type", p.Type);
  for (const auto& [k, v] : o.value().items()) {
    // A null option is dropped like a missing one. `true` is held as "true", and a plugin with
    // only a type leaves Options absent.
    if (k == "type" || v.is_null()) continue;
    if (!p.Options) p.Options.emplace();
    (*p.Options)[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
}

void Decode(const object& o, ProxyBaseConfig& b) {
  o.Get("name", b.Name);
  o.Get("type", b.Type);
  o.Get("enabled", b.Enabled);
  o.Get("annotations", b.Annotations);
  Member(o, "transport", b.Transport);
  o.Get("metadatas", b.Metadatas);
  if (auto lb = o.Sub("loadBalancer")) {
    lb->Get("group", b.LoadBalancer.Group);
    lb->Get("groupKey", b.LoadBalancer.GroupKey);
  }
  Member(o, "healthCheck", b.HealthCheck);
  o.Get("localIP", b.LocalIP);
  o.Get("localPort", b.LocalPort);
  Member(o, "plugin", b.Plugin);
}

void Decode(const object& o, HeaderOperations& h) { o.Get("set", h.Set); }

void Decode(const object& o, HTTPProxyConfig& p) {
  // Same cast as for TLSClientConfig: the base fields come from this very object.
  Decode(o, static_cast<ProxyBaseConfig&>(p));
  o.Get("customDomains", p.CustomDomains);
  o.Get("subdomain", p.SubDomain);
  o.Get("locations", p.Locations);
  o.Get("httpUser", p.HTTPUser);
  o.Get("httpPassword", p.HTTPPassword);
  o.Get("hostHeaderRewrite", p.HostHeaderRewrite);
  Member(o, "requestHeaders", p.RequestHeaders);
  Member(o, "responseHeaders", p.ResponseHeaders);
  o.Get("routeByHTTPUser", p.RouteByHTTPUser);
}

// Reads the type first, as it decides which record to build. A known type without support here
// gets its own message, so a user can tell it from a misspelt one; null or "" counts as missing.
ProxyConfigurerPtr DecodeProxy(const object& o) {
  std::string type;
  o.Get("type", type);
  if (type == ProxyTypeHTTP) {
    auto p = std::make_shared<HTTPProxyConfig>();
    Decode(o, *p);
    return p;
  }
  const std::string at = o.At("type");
  if (type.empty()) throw decodeError{at + ": missing"};
  for (const char* known : {ProxyTypeTCP, ProxyTypeUDP, ProxyTypeHTTPS, ProxyTypeTCPMUX,
                            ProxyTypeSTCP, ProxyTypeXTCP, ProxyTypeSUDP}) {
    if (type == known) {
      throw decodeError{fmt::format("{}: proxy type {} is not available in this build", at,
                                    common::GoQuote(type))};
    }
  }
  throw decodeError{fmt::format("{}: unknown proxy type {}", at, common::GoQuote(type))};
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says it all.
std::string ParseErrorText(const json::exception& e) {
  std::string_view what = e.what();
  // Skipping close + 2 drops the "] " as well; a text in another form is returned whole.
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

// Parsing and decoding have separate handlers because they fail with different exception types.
// The first wrong value ends the decoding, and the partly filled `out` is dropped with it. `top`
// refers into `doc`, which lives until the function returns; the records hold copies.
common::Result<ClientConfig> DecodeClientConfig(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return common::Error(ParseErrorText(e));
  }
  try {
    if (!doc.is_object()) Fail("top level", "an object", doc);
    const object top(doc, "");
    ClientConfig out;
    Decode(top, out.Common);
    top.Each("proxies", [&](const object& p) { out.Proxies.push_back(DecodeProxy(p)); });
    return out;
  } catch (const decodeError& e) {
    return common::Error(e.text);
  }
}

common::Result<ClientConfig> LoadClientConfig(std::string_view text) {
  auto c = DecodeClientConfig(text);
  if (!c) return c;
  // Defaults go in before validation, so the checks see the final values: a missing serverPort is
  // 0 after decoding, becomes 7000 here and passes a range that starts at 1.
  if (auto r = c->Common.Complete(); !r) return r.error();
  for (auto& p : c->Proxies) p->Complete();
  if (auto r = ValidateAllClientConfig(c->Common, c->Proxies); !r) return r.error();
  return c;
}

}  // namespace trl::config

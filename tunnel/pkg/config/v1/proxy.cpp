/*
 * Carries proxy settings between the config records and the NewProxy message, compares records,
 * and picks the ones to run. The sending side fills defaults with Complete and then marshals; the
 * receiving side rebuilds a record by unmarshalling. The HTTP methods run the base step first and
 * then handle their own fields. The local address, plugin, health check, Enabled and
 * ProxyProtocolVersion do not travel, so unmarshalling leaves them as they were in the target
 * record.
 */
#include "tunnel/pkg/config/v1/proxy.h"

#include <algorithm>

namespace trl::config {

namespace {

msg::StringMap MapOrEmpty(const OptStringMap& m) { return m ? *m : msg::StringMap{}; }
std::vector<std::string> ListOrEmpty(const OptStringList& l) {
  return l ? *l : std::vector<std::string>{};
}
// An empty message map or list is absent in the record, as the message cannot tell them apart.
OptStringMap MapOrAbsent(const msg::StringMap& m) {
  // A map that was present but empty therefore comes back absent after a round trip, and Equal,
  // which compares presence, tells the two apart.
  return m.empty() ? std::nullopt : OptStringMap(m);
}
OptStringList ListOrAbsent(const std::vector<std::string>& l) {
  return l.empty() ? std::nullopt : OptStringList(l);
}

bool IsEnabled(const std::optional<bool>& enabled) { return enabled.value_or(true); }

}  // namespace

// Fills only empty fields, so a second call changes nothing.
void ProxyBaseConfig::Complete() {
  if (LocalIP.empty()) LocalIP = "127.0.0.1";
  if (Transport.BandwidthLimitMode.empty()) Transport.BandwidthLimitMode = "client";
  // Plugins have no options to complete here.
}

void ProxyBaseConfig::MarshalToMsg(msg::NewProxy& m) const {
  m.ProxyName = Name;
  m.ProxyType = Type;
  m.UseEncryption = Transport.UseEncryption;
  m.UseCompression = Transport.UseCompression;
  m.BandwidthLimit = Transport.BandwidthLimit.String();
  // The client applies its own limit; only a server-side limit is the relay's business.
  m.BandwidthLimitMode =
      Transport.BandwidthLimitMode == "client" ? std::string() : Transport.BandwidthLimitMode;
  m.Group = LoadBalancer.Group;
  m.GroupKey = LoadBalancer.GroupKey;
  m.Metas = MapOrEmpty(Metadatas);
  m.Annotations = MapOrEmpty(Annotations);
}

void ProxyBaseConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  Name = m.ProxyName;
  Type = m.ProxyType;
  Transport.UseEncryption = m.UseEncryption;
  Transport.UseCompression = m.UseCompression;
  // A limit the relay cannot have sent in a valid form counts as no limit.
  if (auto q = BandwidthQuantity::Parse(m.BandwidthLimit)) {
    Transport.BandwidthLimit = *q;
  } else {
    // Assigning a fresh value keeps an earlier limit from surviving in a reused record.
    Transport.BandwidthLimit = BandwidthQuantity();
  }
  // Reverses the blanking done in MarshalToMsg: "client" travels as empty and returns as "client",
  // while "server" travels unchanged.
  Transport.BandwidthLimitMode = m.BandwidthLimitMode.empty() ? "client" : m.BandwidthLimitMode;
  LoadBalancer.Group = m.Group;
  LoadBalancer.GroupKey = m.GroupKey;
  Metadatas = MapOrAbsent(m.Metas);
  Annotations = MapOrAbsent(m.Annotations);
}

// Two null pointers are equal and one null is not; otherwise the record type of `a` decides
// through the virtual call.
bool Equal(const ProxyConfigurerPtr& a, const ProxyConfigurerPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.CustomDomains = ListOrEmpty(CustomDomains);
  m.SubDomain = SubDomain;
  m.Locations = ListOrEmpty(Locations);
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.Headers = MapOrEmpty(RequestHeaders.Set);
  m.ResponseHeaders = MapOrEmpty(ResponseHeaders.Set);
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  CustomDomains = ListOrAbsent(m.CustomDomains);
  SubDomain = m.SubDomain;
  Locations = ListOrAbsent(m.Locations);
  HostHeaderRewrite = m.HostHeaderRewrite;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RequestHeaders.Set = MapOrAbsent(m.Headers);
  ResponseHeaders.Set = MapOrAbsent(m.ResponseHeaders);
  RouteByHTTPUser = m.RouteByHTTPUser;
}

bool HTTPProxyConfig::Equal(const ProxyConfigurer& other) const {
  const auto* o = dynamic_cast<const HTTPProxyConfig*>(&other);
  // A record of another kind makes the cast yield null and compares unequal. The casts select each
  // base's own operator==, as this class defines none.
  return o != nullptr &&
         static_cast<const ProxyBaseConfig&>(*this) == static_cast<const ProxyBaseConfig&>(*o) &&
         static_cast<const HTTPProxyFields&>(*this) == static_cast<const HTTPProxyFields&>(*o);
}

Configurers FilterClientConfigurers(const ClientCommonConfig* common,
                                    const std::vector<ProxyConfigurerPtr>& proxies,
                                    const std::vector<VisitorConfigurerPtr>& visitors) {
  // Gives `start` a list to refer to when `common` is null; being empty, it lets every name
  // through.
  static const std::vector<std::string> kNone;
  const auto& start = common ? common->Start : kNone;
  // With start {"web"}, "api" is dropped for its name, and "web" is still dropped if its Enabled
  // is false.
  auto wanted = [&](const std::string& name, const std::optional<bool>& enabled) {
    if (!start.empty() && std::find(start.begin(), start.end(), name) == start.end()) {
      return false;
    }
    return IsEnabled(enabled);
  };
  Configurers out;
  for (const auto& p : proxies) {
    // Null entries are skipped. The pointer is copied, not the record, so the result shares its
    // records with the input.
    if (p && wanted(p->GetBaseConfig().Name, p->GetBaseConfig().Enabled)) out.proxies.push_back(p);
  }
  for (const auto& v : visitors) {
    if (v && wanted(v->GetBaseConfig().Name, v->GetBaseConfig().Enabled)) {
      out.visitors.push_back(v);
    }
  }
  return out;
}

}  // namespace trl::config

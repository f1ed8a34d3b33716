// Proxy and visitor configurations.
//
// ProxyConfigurer is the polymorphic proxy record; HTTPProxyConfig is the one kind the system
// builds ("tcp", "udp", "https", "tcpmux", "stcp", "xtcp" and "sudp" are only names of the
// proxy type field). Records are values: Clone() is a deep copy sharing nothing with its
// source, and Equal() is the deep structural equality the proxy manager uses to decide whether
// a proxy changed (same record type; optional values by presence and value; lists and maps by
// presence and contents).
//
// Records carry no lock: they are written before they are shared and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/types.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::config {

inline constexpr char ProxyTypeTCP[] = "tcp";
inline constexpr char ProxyTypeUDP[] = "udp";
inline constexpr char ProxyTypeHTTP[] = "http";
inline constexpr char ProxyTypeHTTPS[] = "https";
inline constexpr char ProxyTypeTCPMUX[] = "tcpmux";
inline constexpr char ProxyTypeSTCP[] = "stcp";
inline constexpr char ProxyTypeXTCP[] = "xtcp";
inline constexpr char ProxyTypeSUDP[] = "sudp";

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;    // "client" (the default) or "server"
  std::string ProxyProtocolVersion;  // empty, "v1" or "v2"
  bool operator==(const ProxyTransport&) const = default;
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;
  bool operator==(const LoadBalancerConfig&) const = default;
};

struct HTTPHeader {
  std::string Name;
  std::string Value;
  bool operator==(const HTTPHeader&) const = default;
};

struct HealthCheckConfig {
  std::string Type;  // empty: no health check
  std::int64_t TimeoutSeconds = 0;
  std::int64_t MaxFailed = 0;
  std::int64_t IntervalSeconds = 0;
  std::string Path;
  std::optional<std::vector<HTTPHeader>> HTTPHeaders;
  bool operator==(const HealthCheckConfig&) const = default;
};

// A client plugin: its type and its type-specific options (plugins are not run here; the
// options are only held).
struct TypedClientPluginOptions {
  std::string Type;  // empty: no plugin
  OptStringMap Options;
  bool operator==(const TypedClientPluginOptions&) const = default;
};

struct ProxyBackend {
  std::string LocalIP;
  std::int64_t LocalPort = 0;
  TypedClientPluginOptions Plugin;
  bool operator==(const ProxyBackend&) const = default;
};

// Shared by all proxy kinds; ProxyBackend's fields are held inline.
struct ProxyBaseConfig : ProxyBackend {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;  // unset means enabled
  OptStringMap Annotations;
  ProxyTransport Transport;
  OptStringMap Metadatas;
  LoadBalancerConfig LoadBalancer;
  HealthCheckConfig HealthCheck;

  // LocalIP "127.0.0.1", BandwidthLimitMode "client".
  void Complete();
  // The fields every kind shares.
  void MarshalToMsg(msg::NewProxy& m) const;
  void UnmarshalFromMsg(const msg::NewProxy& m);
  bool operator==(const ProxyBaseConfig&) const = default;
};

class ProxyConfigurer {
 public:
  virtual ~ProxyConfigurer() = default;

  virtual std::shared_ptr<ProxyConfigurer> Clone() const = 0;
  virtual void Complete() = 0;
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
  // Same record type and deep-equal contents.
  virtual bool Equal(const ProxyConfigurer& other) const = 0;

 protected:
  ProxyConfigurer() = default;
  ProxyConfigurer(const ProxyConfigurer&) = default;
  ProxyConfigurer& operator=(const ProxyConfigurer&) = default;
};

using ProxyConfigurerPtr = std::shared_ptr<ProxyConfigurer>;

// Both absent, or both present and Equal.
bool Equal(const ProxyConfigurerPtr& a, const ProxyConfigurerPtr& b);

struct HeaderOperations {
  OptStringMap Set;
  bool operator==(const HeaderOperations&) const = default;
};

struct DomainConfig {
  OptStringList CustomDomains;
  std::string SubDomain;
  bool operator==(const DomainConfig&) const = default;
};

// The fields of an HTTP proxy beyond the base record; DomainConfig's are held inline.
struct HTTPProxyFields : DomainConfig {
  OptStringList Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  HeaderOperations ResponseHeaders;
  std::string RouteByHTTPUser;
  bool operator==(const HTTPProxyFields&) const = default;
};

class HTTPProxyConfig final : public ProxyConfigurer,
                              public ProxyBaseConfig,
                              public HTTPProxyFields {
 public:
  HTTPProxyConfig() { Type = ProxyTypeHTTP; }

  ProxyConfigurerPtr Clone() const override { return std::make_shared<HTTPProxyConfig>(*this); }
  void Complete() override { ProxyBaseConfig::Complete(); }
  ProxyBaseConfig& GetBaseConfig() override { return *this; }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool Equal(const ProxyConfigurer& other) const override;
};

// Visitors are never configured by the system; the interface exists so the sources and the
// filter keep their shape.
struct VisitorBaseConfig {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;
  bool operator==(const VisitorBaseConfig&) const = default;
};

class VisitorConfigurer {
 public:
  virtual ~VisitorConfigurer() = default;
  virtual std::shared_ptr<VisitorConfigurer> Clone() const = 0;
  virtual VisitorBaseConfig& GetBaseConfig() = 0;
  virtual const VisitorBaseConfig& GetBaseConfig() const = 0;
};

using VisitorConfigurerPtr = std::shared_ptr<VisitorConfigurer>;

struct Configurers {
  std::vector<ProxyConfigurerPtr> proxies;
  std::vector<VisitorConfigurerPtr> visitors;
};

// The proxies and visitors that are to run: those named in common->Start when it is not empty,
// then without those whose Enabled is false; order is kept. A null `common` is an empty one.
Configurers FilterClientConfigurers(const ClientCommonConfig* common,
                                    const std::vector<ProxyConfigurerPtr>& proxies,
                                    const std::vector<VisitorConfigurerPtr>& visitors);

}  // namespace trl::config

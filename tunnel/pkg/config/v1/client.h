// The tunnel client's common configuration: one record per service, built in memory by the
// front end, completed with defaults once by the service and only read afterwards.
//
// Optional booleans are tri-state (unset, false, true); durations are whole seconds, -1
// meaning "disabled" where stated. Complete() replaces only empty, zero or unset values, so
// applying it twice gives the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tunnel/pkg/config/v1/types.h"

namespace trl::config {

inline constexpr char kDefaultNatHoleSTUNServer[] = "stun.sipgate.net:3478";

using AuthMethod = std::string;
inline constexpr char AuthMethodToken[] = "token";
inline constexpr char AuthMethodOIDC[] = "oidc";

using AuthScope = std::string;
inline constexpr char AuthScopeHeartBeats[] = "HeartBeats";
inline constexpr char AuthScopeNewWorkConns[] = "NewWorkConns";

struct APIMetadata {
  std::string Version;
  bool operator==(const APIMetadata&) const = default;
};

struct FileSource {
  std::string Path;
  bool operator==(const FileSource&) const = default;
};
struct ExecEnvVar {
  std::string Name;
  std::string Value;
  bool operator==(const ExecEnvVar&) const = default;
};
struct ExecSource {
  std::string Command;
  std::vector<std::string> Args;
  std::vector<ExecEnvVar> Env;
  bool operator==(const ExecSource&) const = default;
};
// A value taken from elsewhere than the record itself.
struct ValueSource {
  std::string Type;  // "file" or "exec"
  std::optional<FileSource> File;
  std::optional<ExecSource> Exec;
  bool operator==(const ValueSource&) const = default;
};

struct AuthOIDCClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  OptStringMap AdditionalEndpointParams;
  std::string TrustedCaFile;
  bool InsecureSkipVerify = false;
  std::string ProxyURL;
  std::optional<ValueSource> TokenSource;
  bool operator==(const AuthOIDCClientConfig&) const = default;
};

struct AuthClientConfig {
  AuthMethod Method;
  std::vector<AuthScope> AdditionalScopes;
  std::string Token;
  std::optional<ValueSource> TokenSource;
  AuthOIDCClientConfig OIDC;

  void Complete();
  bool operator==(const AuthClientConfig&) const = default;
};

struct LogConfig {
  std::string To;
  std::string Level;
  std::int64_t MaxDays = 0;
  bool DisablePrintColor = false;

  void Complete();
  bool operator==(const LogConfig&) const = default;
};

struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  bool UseSystemCa = false;
  std::string ServerName;  // empty: the server address is used
  bool operator==(const TLSConfig&) const = default;
};

struct WebServerConfig {
  std::string Addr;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string AssetsDir;
  bool PprofEnable = false;
  std::optional<TLSConfig> TLS;
  bool operator==(const WebServerConfig&) const = default;
};

struct MetricsServerConfig {
  std::string Addr;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  bool PprofEnable = false;
  std::optional<TLSConfig> TLS;
  bool operator==(const MetricsServerConfig&) const = default;
};

struct QUICOptions {
  std::int64_t KeepalivePeriod = 0;
  std::int64_t MaxIdleTimeout = 0;
  std::int64_t MaxIncomingStreams = 0;

  void Complete();
  bool operator==(const QUICOptions&) const = default;
};

// TLS to the relay; the TLSConfig fields are held inline.
struct TLSClientConfig : TLSConfig {
  std::optional<bool> Enable;
  std::optional<bool> DisableCustomTLSFirstByte;
  bool operator==(const TLSClientConfig&) const = default;
};

struct ClientTransportConfig {
  std::string Protocol;
  std::string WireProtocol;  // "v2" selects the v2 framing, anything else v1
  std::int64_t DialServerTimeout = 0;
  std::int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  std::string ProxyURL;
  std::int64_t PoolCount = 0;
  std::optional<bool> TCPMux;
  std::int64_t TCPMuxKeepaliveInterval = 0;
  QUICOptions QUIC;
  std::int64_t HeartbeatInterval = 0;  // -1 disables heartbeats
  std::int64_t HeartbeatTimeout = 0;
  TLSClientConfig TLS;

  void Complete();
  bool operator==(const ClientTransportConfig&) const = default;
};

struct VirtualNetConfig {
  std::string Address;
  bool operator==(const VirtualNetConfig&) const = default;
};

struct StoreConfig {
  std::string Path;
  bool operator==(const StoreConfig&) const = default;
};

// APIMetadata's fields are held inline.
struct ClientCommonConfig : APIMetadata {
  AuthClientConfig Auth;
  std::string User;
  std::string ClientID;
  std::string ServerAddr;
  std::int64_t ServerPort = 0;
  std::string NatHoleSTUNServer;
  std::string DNSServer;
  std::optional<bool> LoginFailExit;
  std::vector<std::string> Start;
  LogConfig Log;
  WebServerConfig WebServer;
  MetricsServerConfig MetricsServer;
  ClientTransportConfig Transport;
  VirtualNetConfig VirtualNet;
  std::optional<std::map<std::string, bool>> FeatureGates;
  std::int64_t UDPPacketSize = 0;
  OptStringMap Metadatas;
  std::vector<std::string> IncludeConfigFiles;
  StoreConfig Store;

  // Fills the defaults; never fails. Reads the environment variable "http_proxy" for an empty
  // Transport.ProxyURL when it runs.
  common::Result<void> Complete();
  bool operator==(const ClientCommonConfig&) const = default;
};

}  // namespace trl::config

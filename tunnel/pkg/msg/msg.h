// The relay protocol's message catalogue: one record per message kind, its one-byte type code
// for the v1 framing and its 16-bit identifier for the v2 framing. Fields are listed in wire
// order; every field is optional on the wire (see tunnel-lib/msg/json/message.h for the
// encoding rules). Only "client_spec" and "detect_behavior" are always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tunnel-lib/msg/json/message.h"

namespace trl::msg {

using trllib::msg::json::Bytes;
using trllib::msg::json::kAlways;
using trllib::msg::json::Message;
using trllib::msg::json::MessagePtr;
using trllib::msg::json::Record;
using trllib::msg::json::StringList;
using trllib::msg::json::StringMap;

// Each code is the first byte of a v1 frame and picks the record to decode into, so no two kinds
// may share one, and changing one breaks the exchange with a peer that still uses the old value.
inline constexpr std::uint8_t TypeLogin = 'o';
inline constexpr std::uint8_t TypeLoginResp = '1';
inline constexpr std::uint8_t TypeNewProxy = 'p';
inline constexpr std::uint8_t TypeNewProxyResp = '2';
inline constexpr std::uint8_t TypeCloseProxy = 'c';
inline constexpr std::uint8_t TypeNewWorkConn = 'w';
inline constexpr std::uint8_t TypeReqWorkConn = 'r';
inline constexpr std::uint8_t TypeStartWorkConn = 's';
inline constexpr std::uint8_t TypeNewVisitorConn = 'v';
inline constexpr std::uint8_t TypeNewVisitorConnResp = '3';
inline constexpr std::uint8_t TypePing = 'h';
inline constexpr std::uint8_t TypePong = '4';
inline constexpr std::uint8_t TypeUDPPacket = 'u';
inline constexpr std::uint8_t TypeNatHoleVisitor = 'i';
inline constexpr std::uint8_t TypeNatHoleClient = 'n';
inline constexpr std::uint8_t TypeNatHoleResp = 'm';
inline constexpr std::uint8_t TypeNatHoleSid = '5';
inline constexpr std::uint8_t TypeNatHoleReport = '6';

// Special client kind carried by Login.
struct ClientSpec {
  std::string Type;  // "ssh-tunnel" makes the control session skip stream encryption
  bool AlwaysAuthPass = false;

  // Each v call ties a wire key to a member, and the order of the calls is the order in which keys
  // are written. As S is deduced, the same list serves a const record and one being filled.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("always_auth_pass", s.AlwaysAuthPass);
  }
  bool operator==(const ClientSpec&) const = default;
};

struct Login : Record<Login> {
  // TypeName() returns this word, and decoding errors carry it too, as in "Go struct field
  // Login.pool_count".
  static constexpr std::string_view kTypeName = "Login";
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  std::string RunID;
  std::string ClientID;
  StringMap Metas;
  // The msg:: prefix is needed because the member has the same name as its type.
  msg::ClientSpec ClientSpec;
  std::int64_t PoolCount = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("hostname", s.Hostname);
    v("os", s.Os);
    v("arch", s.Arch);
    v("user", s.User);
    v("privilege_key", s.PrivilegeKey);
    // Signed, and only 0 is left out: -5 is written as it stands.
    v("timestamp", s.Timestamp);
    v("run_id", s.RunID);
    v("client_id", s.ClientID);
    v("metas", s.Metas);
    // kAlways keeps this key even for an untouched spec, so a blank Login encodes as
    // {"client_spec":{}}; the keys inside the spec are still left out when empty.
    v("client_spec", s.ClientSpec, kAlways);
    v("pool_count", s.PoolCount);
  }
};

struct LoginResp : Record<LoginResp> {
  static constexpr std::string_view kTypeName = "LoginResp";
  std::string Version;
  std::string RunID;
  // Left off the wire when empty, so a reply without the "error" key reads as an empty text in a
  // fresh record.
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("run_id", s.RunID);
    v("error", s.Error);
  }
};

// Members left at zero, false or empty are not written, so the receiver cannot tell an unset
// RemotePort from an explicit 0.
struct NewProxy : Record<NewProxy> {
  static constexpr std::string_view kTypeName = "NewProxy";
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  StringMap Annotations;
  std::int64_t RemotePort = 0;
  StringList CustomDomains;
  std::string SubDomain;
  StringList Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  StringMap ResponseHeaders;
  std::string RouteByHTTPUser;
  std::string Sk;
  StringList AllowUsers;
  std::string Multiplexer;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("proxy_name", s.ProxyName);
    v("proxy_type", s.ProxyType);
    v("use_encryption", s.UseEncryption);
    v("use_compression", s.UseCompression);
    v("bandwidth_limit", s.BandwidthLimit);
    v("bandwidth_limit_mode", s.BandwidthLimitMode);
    v("group", s.Group);
    v("group_key", s.GroupKey);
    v("metas", s.Metas);
    v("annotations", s.Annotations);
    v("remote_port", s.RemotePort);
    v("custom_domains", s.CustomDomains);
    // The key has no underscore, unlike "custom_domains". Decoding ignores letter case but not
    // spelling, so "sub_domain" would be passed over as an unknown key.
    v("subdomain", s.SubDomain);
    v("locations", s.Locations);
    v("http_user", s.HTTPUser);
    v("http_pwd", s.HTTPPwd);
    v("host_header_rewrite", s.HostHeaderRewrite);
    v("headers", s.Headers);
    v("response_headers", s.ResponseHeaders);
    v("route_by_http_user", s.RouteByHTTPUser);
    v("sk", s.Sk);
    v("allow_users", s.AllowUsers);
    v("multiplexer", s.Multiplexer);
  }
};

struct NewProxyResp : Record<NewProxyResp> {
  static constexpr std::string_view kTypeName = "NewProxyResp";
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    // "proxy_name" and "error" are spelled as in StartWorkConn, so reading this reply into a
    // StartWorkConn fills those two members and ignores "remote_addr".
    v("proxy_name", s.ProxyName);
    v("remote_addr", s.RemoteAddr);
    v("error", s.Error);
  }
};

struct CloseProxy : Record<CloseProxy> {
  static constexpr std::string_view kTypeName = "CloseProxy";
  std::string ProxyName;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("proxy_name", s.ProxyName);
  }
};

struct NewWorkConn : Record<NewWorkConn> {
  static constexpr std::string_view kTypeName = "NewWorkConn";
  std::string RunID;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("run_id", s.RunID);
    v("privilege_key", s.PrivilegeKey);
    v("timestamp", s.Timestamp);
  }
};

// Encodes as {}, so its v1 frame is 1 code byte, 8 length bytes and 2 body bytes, 11 in all. A
// body with members is still accepted: the direct reader turns it down and the tree ignores the
// unknown keys.
struct ReqWorkConn : Record<ReqWorkConn> {
  static constexpr std::string_view kTypeName = "ReqWorkConn";
  static constexpr bool kDirectDecode = true;  // one per work connection

  template <class S, class V>
  static void Fields(S&, V&) {}
};

struct StartWorkConn : Record<StartWorkConn> {
  static constexpr std::string_view kTypeName = "StartWorkConn";
  // The direct reader takes plain bodies only and hands on anything else, such as escapes, null or
  // a repeated key, with the record unchanged. Both ways must agree; the test and the fuzz target
  // compare these six members by name, so a new member belongs in their lists as well.
  static constexpr bool kDirectDecode = true;  // one per work connection
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  // Sixteen bits make an out-of-range port a decoding error: 65535 is read, 65536 is refused,
  // unlike in the 64-bit RemotePort.
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("proxy_name", s.ProxyName);
    v("src_addr", s.SrcAddr);
    v("dst_addr", s.DstAddr);
    v("src_port", s.SrcPort);
    v("dst_port", s.DstPort);
    v("error", s.Error);
  }
};

struct NewVisitorConn : Record<NewVisitorConn> {
  static constexpr std::string_view kTypeName = "NewVisitorConn";
  std::string RunID;
  std::string ProxyName;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("run_id", s.RunID);
    v("proxy_name", s.ProxyName);
    v("sign_key", s.SignKey);
    v("timestamp", s.Timestamp);
    v("use_encryption", s.UseEncryption);
    v("use_compression", s.UseCompression);
  }
};

struct NewVisitorConnResp : Record<NewVisitorConnResp> {
  static constexpr std::string_view kTypeName = "NewVisitorConnResp";
  std::string ProxyName;
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("proxy_name", s.ProxyName);
    v("error", s.Error);
  }
};

struct Ping : Record<Ping> {
  static constexpr std::string_view kTypeName = "Ping";
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("privilege_key", s.PrivilegeKey);
    v("timestamp", s.Timestamp);
  }
};

// With no error the body is {}, not an empty one, which would fail to decode with "unexpected end
// of JSON input".
struct Pong : Record<Pong> {
  static constexpr std::string_view kTypeName = "Pong";
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
  }
};

// A UDP address; its three keys are always written.
struct UDPAddr {
  std::string IP;
  std::int64_t Port = 0;
  std::string Zone;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    // These keys are written in mixed case, but a reader accepts "ip" or "port" as well because
    // letter case is ignored. kAlways on all three makes a blank address
    // {"IP":"","Port":0,"Zone":""}.
    v("IP", s.IP, kAlways);
    v("Port", s.Port, kAlways);
    v("Zone", s.Zone, kAlways);
  }
  bool operator==(const UDPAddr&) const = default;
};

struct UDPPacket : Record<UDPPacket> {
  static constexpr std::string_view kTypeName = "UDPPacket";
  // Travels as base64, 4 characters for 3 bytes, which the v1 limit of 10240 body bytes has to
  // cover: {"c":""} takes 8, the other 10232 hold 2558 groups, so 7674 bytes fit when both
  // addresses are absent.
  Bytes Content;
  // nullopt drops the key, while a blank address is still written in full, so absent and blank
  // stay apart on the wire.
  std::optional<UDPAddr> LocalAddr;
  std::optional<UDPAddr> RemoteAddr;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("c", s.Content);
    v("l", s.LocalAddr);
    v("r", s.RemoteAddr);
  }
};

struct NatHoleVisitor : Record<NatHoleVisitor> {
  static constexpr std::string_view kTypeName = "NatHoleVisitor";
  std::string TransactionID;
  std::string ProxyName;
  bool PreCheck = false;
  std::string Protocol;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  StringList MappedAddrs;
  StringList AssistedAddrs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("transaction_id", s.TransactionID);
    v("proxy_name", s.ProxyName);
    v("pre_check", s.PreCheck);
    v("protocol", s.Protocol);
    v("sign_key", s.SignKey);
    v("timestamp", s.Timestamp);
    v("mapped_addrs", s.MappedAddrs);
    v("assisted_addrs", s.AssistedAddrs);
  }
};

struct NatHoleClient : Record<NatHoleClient> {
  static constexpr std::string_view kTypeName = "NatHoleClient";
  std::string TransactionID;
  std::string ProxyName;
  std::string Sid;
  StringList MappedAddrs;
  StringList AssistedAddrs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("transaction_id", s.TransactionID);
    v("proxy_name", s.ProxyName);
    v("sid", s.Sid);
    v("mapped_addrs", s.MappedAddrs);
    v("assisted_addrs", s.AssistedAddrs);
  }
};

// A zero end is left out: {3, 0} encodes as {"from":3} and reads back with To at 0.
struct PortsRange {
  std::int64_t From = 0;
  std::int64_t To = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("from", s.From);
    v("to", s.To);
  }
  bool operator==(const PortsRange&) const = default;
};

// Has no Record base and no code of its own, so it travels only inside NatHoleResp.
struct NatHoleDetectBehavior {
  std::string Role;
  std::int64_t Mode = 0;
  std::int64_t TTL = 0;
  std::int64_t SendDelayMs = 0;
  std::int64_t ReadTimeoutMs = 0;  // milliseconds, although the key has no unit
  std::vector<PortsRange> CandidatePorts;
  std::int64_t SendRandomPorts = 0;
  std::int64_t ListenRandomPorts = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("role", s.Role);
    v("mode", s.Mode);
    v("ttl", s.TTL);
    v("send_delay_ms", s.SendDelayMs);
    v("read_timeout", s.ReadTimeoutMs);
    v("candidate_ports", s.CandidatePorts);
    v("send_random_ports", s.SendRandomPorts);
    v("listen_random_ports", s.ListenRandomPorts);
  }
  bool operator==(const NatHoleDetectBehavior&) const = default;
};

struct NatHoleResp : Record<NatHoleResp> {
  static constexpr std::string_view kTypeName = "NatHoleResp";
  std::string TransactionID;
  std::string Sid;
  std::string Protocol;
  StringList CandidateAddrs;
  StringList AssistedAddrs;
  NatHoleDetectBehavior DetectBehavior;
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("transaction_id", s.TransactionID);
    v("sid", s.Sid);
    v("protocol", s.Protocol);
    v("candidate_addrs", s.CandidateAddrs);
    v("assisted_addrs", s.AssistedAddrs);
    // Written even when untouched, so a reply holding only sid "s" encodes as
    // {"sid":"s","detect_behavior":{}}.
    v("detect_behavior", s.DetectBehavior, kAlways);
    v("error", s.Error);
  }
};

struct NatHoleSid : Record<NatHoleSid> {
  static constexpr std::string_view kTypeName = "NatHoleSid";
  std::string TransactionID;
  std::string Sid;
  bool Response = false;
  std::string Nonce;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("transaction_id", s.TransactionID);
    v("sid", s.Sid);
    v("response", s.Response);
    v("nonce", s.Nonce);
  }
};

struct NatHoleReport : Record<NatHoleReport> {
  static constexpr std::string_view kTypeName = "NatHoleReport";
  std::string Sid;
  bool Success = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sid", s.Sid);
    // A failed attempt has no "success" key at all, since false is not written; the receiver must
    // start from a fresh record to read it as false.
    v("success", s.Success);
  }
};

// The message as the record type T, or null when it is of another kind.
template <class T>
std::shared_ptr<T> As(const MessagePtr& m) {
  // A null m gives null as well. The result shares ownership with m, so the record lives on after
  // the caller drops m.
  return std::dynamic_pointer_cast<T>(m);
}

}  // namespace trl::msg

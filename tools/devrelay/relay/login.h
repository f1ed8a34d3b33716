// The relay's login rules: who may log in (the privilege key made from the login token, and the
// tunnel named by the Login's metas) and which run id an accepted session gets.
//
// Plain functions of their arguments; safe on any thread (RandomHex draws from OpenSSL's
// thread-safe random source).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tunnel/pkg/msg/msg.h"

namespace devrelay::relay {

// A tunnel the relay knows.
struct Tunnel {
  std::string id;
  std::string secret;
  std::string hostname;  // empty: the tunnel has no route yet
  std::string origin;
  bool gone = false;  // deleted: the edge answers 410
};

// The privilege key of a login token and a timestamp: MD5 of the token bytes followed by the
// decimal timestamp, in lower-case hex.
std::string PrivilegeKey(std::string_view token, std::int64_t timestamp);

// The LoginResp error for a Login, empty when the login is accepted: the privilege key must
// match the login token, and the metas "zf_tunnel"/"zf_secret" a known tunnel.
std::string CheckLogin(const trl::msg::Login& login, const std::map<std::string, Tunnel>& tunnels,
                       std::string_view login_token);

// A run id for the tunnel: "zf-" + tunnel id + "-" + 20 lower-case hex digits.
std::string NewRunID(const std::string& tunnel_id);

// The run id of an accepted Login: the one it offers when that is one of ours for its tunnel
// (a client logging in again keeps it), otherwise a new one.
std::string RunIDFor(const trl::msg::Login& login);

// Bytes as lower-case hex digits, and `bytes` random bytes so.
std::string Hex(std::string_view bytes);
std::string RandomHex(std::size_t bytes);

}  // namespace devrelay::relay

// The connector token: the single credential the desktop host hands to the connector in
// TUNNEL_TOKEN. It names the tunnel, carries the tunnel's secret and says where the edge is.
//
// Text form: "zf1." followed by the compact JSON object {"t":..,"s":..,"e":..} in URL-safe
// base64 without padding; at most 2048 bytes in all.
//
// Stateless apart from one compiled pattern; every function is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace token {

// The decoded token.
struct Token {
  std::string TunnelID;  // lower-case UUID text, 36 characters
  std::string Secret;    // opaque, non-empty
  std::string Edge;      // "host:port" of the edge, non-empty
};

inline constexpr std::size_t kMaxTokenBytes = 2048;

// The one error every failed check of Parse yields; it says nothing about which check failed.
inline constexpr common::ErrorKind kErrMalformed{"malformed connector token"};

// The token text for the three values. Cannot fail.
std::string Encode(std::string_view tunnelID, std::string_view secret, std::string_view edge);

// Decodes and validates a token text (surrounding white space is ignored). The fields are
// returned exactly as they stand in the JSON.
common::Result<Token> Parse(std::string_view text);

// Exactly 36 bytes: lower-case hex digits with "-" at positions 8, 13, 18 and 23.
bool ValidTunnelID(std::string_view text);

// The name of the tunnel client's single HTTP proxy: "zf-" followed by the tunnel id.
std::string ProxyName(std::string_view tunnelID);

// Replaces the 20 hex digits of every run id ("zf-" + tunnel id + "-" + 20 hex digits) with
// "redacted", keeping the part up to and including the last "-".
std::string RedactRunIDs(std::string_view text);

}  // namespace token

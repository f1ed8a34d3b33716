// The connector token as the edge reads and mints it: "zf1." followed by the compact JSON
// {"t":tunnel,"s":secret,"e":edge} in URL-safe base64 without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace devrelay {

struct TokenFields {
  std::string tunnel_id;
  std::string secret;
  std::string edge;
};

std::string EncodeToken(std::string_view tunnel_id, std::string_view secret, std::string_view edge);
// Nothing when the text is not a well-formed token (surrounding white space is allowed).
std::optional<TokenFields> DecodeToken(std::string_view text);

}  // namespace devrelay

/*
 * Packs a tunnel's id, secret and edge into one line of text and unpacks it again; decoding
 * answers malformed input with nullopt, whichever step detects it.
 */
#include "tools/devrelay/token_codec.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json_writer.h"

namespace devrelay {

std::string EncodeToken(std::string_view tunnel_id, std::string_view secret,
                        std::string_view edge) {
  common::JsonWriter w;
  w.BeginObject().Key("t").String(tunnel_id).Key("s").String(secret).Key("e").String(edge);
  w.EndObject();
  return "zf1." + common::base64::EncodeRawURL(w.str());
}

std::optional<TokenFields> DecodeToken(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kWhite) - first + 1);
  // The limit counts the prefix but not the trimmed white space, and is checked before any
  // decoding work.
  if (text.size() > 2048 || text.substr(0, 4) != "zf1.") return std::nullopt;
  auto raw = common::base64::DecodeRawURL(text.substr(4));
  if (!raw) return std::nullopt;
  auto doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  TokenFields out;
  // Names match in either case. Keys come in sorted order, so if both "T" and "t" are present, "t"
  // is read last and wins. A null counts as absent.
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (strcasecmp(key.c_str(), "t") == 0) field = &out.tunnel_id;
    if (strcasecmp(key.c_str(), "s") == 0) field = &out.secret;
    if (strcasecmp(key.c_str(), "e") == 0) field = &out.edge;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  // A missing edge is accepted; the other two are required.
  if (out.tunnel_id.empty() || out.secret.empty()) return std::nullopt;
  return out;
}

}  // namespace devrelay

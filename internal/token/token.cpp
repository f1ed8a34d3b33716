/*
 * Builds, reads and masks the text forms that carry a tunnel id. Encode and Parse are inverses for
 * valid UTF-8 values within the size limit: one wraps compact JSON in base64 behind a prefix, the
 * other undoes this step by step. Each failed step in Parse returns the same Malformed error, so
 * the cause stays hidden from the caller.
 */
#include "internal/token/token.h"

#include <re2/re2.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/space.h"
#include "internal/token/json_members.h"

namespace token {
namespace {

constexpr std::string_view kPrefix = "zf1.";

common::Error Malformed() { return common::Error(kErrMalformed.name, &kErrMalformed); }

}  // namespace

std::string Encode(std::string_view tunnelID, std::string_view secret, std::string_view edge) {
  common::JsonWriter w;
  w.BeginObject().Key("t").String(tunnelID).Key("s").String(secret).Key("e").String(edge);
  w.EndObject();
  return std::string(kPrefix) + common::base64::EncodeRawURL(w.str());
}

common::Result<Token> Parse(std::string_view text) {
  text = common::TrimSpace(text);
  // The limit covers the prefix and inner line breaks but not surrounding white space, which is
  // already trimmed. Checking here also bounds the copying and decoding below.
  if (text.size() > kMaxTokenBytes || !text.starts_with(kPrefix)) return Malformed();
  text.remove_prefix(kPrefix.size());

  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') encoded.push_back(c);
  }
  const auto json = common::base64::DecodeRawURL(encoded);
  if (!json) return Malformed();

  Token t;
  if (!ReadStringMembers(*json, {{"t", &t.TunnelID}, {"s", &t.Secret}, {"e", &t.Edge}})) {
    return Malformed();
  }
  // Catches absent and null members too, since both leave their field empty.
  if (!ValidTunnelID(t.TunnelID) || t.Secret.empty() || t.Edge.empty()) return Malformed();
  return t;
}

bool ValidTunnelID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string ProxyName(std::string_view tunnelID) { return "zf-" + std::string(tunnelID); }

std::string RedactRunIDs(std::string_view text) {
  // Compiled once, on the first call, and then shared.
  static const RE2 kRunID(
      "(zf-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-)[0-9a-f]{20}");
  std::string out(text);
  RE2::GlobalReplace(&out, kRunID, "\\1redacted");
  return out;
}

}  // namespace token

// Fuzzes the token reader with arbitrary text, and its JSON reader with arbitrary bytes behind
// a valid prefix and encoding; a token it accepts must survive re-encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"
#include "internal/token/token.h"

namespace {

void Check(std::string_view text) {
  auto t = token::Parse(text);
  if (t.has_value()) {
    if (!token::ValidTunnelID(t->TunnelID) || t->Secret.empty() || t->Edge.empty()) std::abort();
    const std::string again = token::Encode(t->TunnelID, t->Secret, t->Edge);
    if (again.size() <= token::kMaxTokenBytes) {
      auto back = token::Parse(again);
      if (!back || back->TunnelID != t->TunnelID || back->Secret != t->Secret ||
          back->Edge != t->Edge) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text);
  Check("zf1." + common::base64::EncodeRawURL(text));
  (void)token::RedactRunIDs(text);
  return 0;
}

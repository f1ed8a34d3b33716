// Base64 (RFC 4648) in the standard and URL-safe alphabets, over OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::base64 {

std::string EncodeStd(std::string_view data);     // with "=" padding
std::string EncodeRawURL(std::string_view data);  // URL-safe, no padding
// Strict decoders: any character outside the alphabet (padding included for the raw form)
// fails. The standard form requires correct padding.
std::optional<std::string> DecodeStd(std::string_view text);
std::optional<std::string> DecodeRawURL(std::string_view text);

}  // namespace common::base64

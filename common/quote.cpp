/*
 * Turns bytes into a quoted, printable text in one pass, decoding a character at a time and
 * choosing an escape or a plain copy.
 */
#include "common/quote.h"

#include "common/escape.h"
#include "common/utf8.h"

namespace common {

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto hex = [&](char32_t v, int digits) {
    // High digit first: hex(0x80, 4) gives 0080.
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  };
  while (!s.empty()) {
    // The short escapes come before IsPrint, since a quote or backslash is printable and would
    // otherwise be copied bare.
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      // Writes the raw byte, not d.rune, which is U+FFFD here.
      hex(static_cast<unsigned char>(s[0]), 2);
    } else if (const std::string_view e = ShortEscape(d.rune, "abfv"); !e.empty()) {
      out += e;
    } else if (utf8::IsPrint(d.rune)) {
      out.append(s.substr(0, d.width));
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      out += "\\x";
      hex(d.rune, 2);
    } else if (d.rune < 0x10000) {
      out += "\\u";
      hex(d.rune, 4);
    } else {
      out += "\\U";
      hex(d.rune, 8);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace common

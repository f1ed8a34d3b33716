/*
 * Answers the escapes common to all quoting forms from a switch, and the optional ones from a
 * table filtered by the caller's letters.
 */
#include "common/escape.h"

namespace common {

std::string_view ShortEscape(char32_t c, std::string_view also) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  static constexpr struct {
    char32_t c;
    std::string_view escape;
  } kOptional[] = {{'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\v', "\\v"}, {'\0', "\\0"}};
  for (const auto& o : kOptional) {
    // escape[1] is the letter after the backslash: with "bf", '\b' is found but '\a' gives an
    // empty view.
    if (o.c == c)
      return also.find(o.escape[1]) != std::string_view::npos ? o.escape : std::string_view();
  }
  return {};
}

}  // namespace common

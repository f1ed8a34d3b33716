// UTF-8 decoding with Go's rules: an invalid or truncated sequence, a surrogate or a code point
// above U+10FFFF decodes as one byte of U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t width;  // bytes consumed, at least 1 for non-empty input
  bool valid;         // false for an invalid byte (rune is then kRuneError, width 1)
};

// Decodes the first character of `s`. REQUIRES: !s.empty().
Decoded DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

bool Valid(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace common::utf8

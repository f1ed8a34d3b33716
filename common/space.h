// White space in text: Go's unicode.IsSpace and strings.TrimSpace over UTF-8, and the ASCII-only
// trimming of C's isspace for texts whose other bytes must stay as they are.
//
// Pure functions; usable from any thread. The views returned point into the argument.
#pragma once

#include <string_view>

namespace common {

// Unicode's White_Space characters of the Latin-1 range and beyond, as Go's unicode.IsSpace
// has them: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// `s` without leading and trailing IsSpace characters (Go's strings.TrimSpace). An invalid
// UTF-8 byte is not white space, so it stays and so does what stands between it and the text.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing " \t\n\v\f\r" bytes; every other byte counts as text.
std::string_view TrimAsciiSpace(std::string_view s);

}  // namespace common

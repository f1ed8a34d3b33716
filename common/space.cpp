#include "common/space.h"

#include "common/utf8.h"

namespace common {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = s.size();  // start of the first character that is not white space
  std::size_t end = 0;           // end of the last one
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) + 1 - first);
}

}  // namespace common

#include "common/space.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(IsSpace, WhiteSpaceOfGo) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  // Neighbours of the ranges, and look-alikes that are not White_Space.
  for (char32_t r :
       {U'\0', U'\x08', U'\x0E', U'\x1F', U'a', U'\u0084', U'\u0086', U'\u180E', U'\u1FFF',
        U'\u200B', U'\u2027', U'\u202A', U'\u2060', U'\u3001', U'\uFEFF', U'\uFFFD'}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(TrimSpace, UnicodeAndAscii) {
  struct Case {
    std::string in, unicode, ascii;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\r\nline\r\n", "line", "line"},
      {"x", "x", "x"},
      // No-break space, ideographic space and NEL are white space only for the Unicode form.
      {"\xc2\xa0token\xe3\x80\x80", "token", "\xc2\xa0token\xe3\x80\x80"},
      {"\xc2\x85 a \xc2\x85", "a", "\xc2\x85 a \xc2\x85"},
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // zero-width space is text
      // An invalid byte is text: trimming stops at it on either side.
      {" \xff a \xc2", "\xff a \xc2", "\xff a \xc2"},
      // A lone lead byte of a space character is not that character.
      {"\xe3\x80 a", "\xe3\x80 a", "\xe3\x80 a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << c.in;
  }
}

}  // namespace
}  // namespace common

#include "common/quote.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(GoQuote, MatchesStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xc2\x80", R"("\u0080")"},      // C1 control
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space is not printable for Go
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},        // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common

/*
 * Runs one table of characters through ShortEscape with three letter sets and compares each result
 * with its expected form, where an empty string means no short escape.
 */
#include "common/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(ShortEscape, EachFormHasItsOwnLetters) {
  struct Case {
    char32_t c;
    std::string go, json, debug;  // also = "abfv", "bf", "0"
  } cases[] = {
      {'"', R"(\")", R"(\")", R"(\")"},
      {'\\', R"(\\)", R"(\\)", R"(\\)"},
      {'\n', R"(\n)", R"(\n)", R"(\n)"},
      {'\r', R"(\r)", R"(\r)", R"(\r)"},
      {'\t', R"(\t)", R"(\t)", R"(\t)"},
      {'\a', R"(\a)", "", ""},
      {'\b', R"(\b)", R"(\b)", ""},
      {'\f', R"(\f)", R"(\f)", ""},
      {'\v', R"(\v)", "", ""},
      {'\0', "", "", R"(\0)"},
      {'\'', "", "", ""},
      {'a', "", "", ""},
      {'0', "", "", ""},
      {0x1B, "", "", ""},
      {0x7F, "", "", ""},
      {0x2028, "", "", ""},
      {0x10000 + '\n', "", "", ""},  // only the character itself, not one that ends like it
  };
  for (const auto& c : cases) {
    // Failures print the code point as a number, since many of these characters are not printable.
    EXPECT_EQ(ShortEscape(c.c, "abfv"), c.go) << static_cast<unsigned>(c.c);
    EXPECT_EQ(ShortEscape(c.c, "bf"), c.json) << static_cast<unsigned>(c.c);
    // The set names escape letters, not input characters: with "0", NUL gives \0 while the digit
    // '0' gives nothing.
    EXPECT_EQ(ShortEscape(c.c, "0"), c.debug) << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace common

/*
 * Compares exact output text for string escaping, float notation and nesting. The two tables call
 * the free functions directly with a fresh string per row, and the last test chains calls on one
 * writer, so a misplaced comma or escape shows up as a text difference.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(JsonString, EscapesLikeGo) {
  struct Case {
    std::string in, want;
    // Rows that omit this keep HTML escaping on; the second "<&>" row turns it off.
    bool html = true;
  } cases[] = {
      {"abc", R"("abc")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<&>", R"("<&>")", false},
      {"\n\r\t\b\f\\", R"("\n\r\t\b\f\\")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe"
       "end",
       "\"bad\xef\xbf\xbd\xef\xbf\xbd"
       "end\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The pairs 1e20 with 1e21 and 1e-6 with 1e-7 stand on both sides of the switch to exponent form.
TEST(JsonFloat, MatchesGoEncoding) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},
               {1, "1"},
               {-2.5, "-2.5"},
               {0.1, "0.1"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-6, "0.000001"},
               {1e-7, "1e-7"},
               {123456789.125, "123456789.125"},
               {-3e-10, "-3e-10"}};
  for (const auto& c : cases) {
    std::string out;
    AppendJsonFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NestsWithCommas) {
  JsonWriter w;
  w.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Uint(2).Bool(true).Null().EndArray();
  // After the empty object closes, the parent's flag still stands, so "d" gets its comma.
  w.Key("c").BeginObject().EndObject().Key("d").String("x").Key("e").Raw("[1]").EndObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[2,true,null],"c":{},"d":"x","e":[1]})");
}

}  // namespace
}  // namespace common

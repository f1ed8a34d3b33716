/*
 * Runs short JSON texts through JsonReader and checks the value trees, the wording and position of
 * failures, and how found_text names a value. `read` parses one value for the cases that succeed;
 * `read_error` turns a thrown JsonFailure into its described text, so positions are checked as
 * part of one string. The number cases also check that the payload fields of the other kinds stay
 * zero.
 */
#include "process-sidecar/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sidecar {
namespace {

using Kind = JsonValue::Kind;

// Does not check whether input is left after the value, so a passing case says nothing about
// trailing text.
JsonValue read(std::string_view in) {
  JsonReader r(in);
  return r.parse_value();
}

// The description of the failure that reading one value from `in` stops at.
std::string read_error(std::string_view in) {
  try {
    JsonReader r(in);
    r.parse_value();
  } catch (const JsonFailure& f) {
    return describe_failure(in, f);
  }
  // A described failure ends in its position, so this text cannot be confused with one.
  return "no error";
}

TEST(JsonReader, NumbersKeepTheirKindUntilTheyLeaveTheIntegerRanges) {
  struct Case {
    const char* in;
    Kind kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } cases[] = {
      {"0", Kind::kUnsigned, 0, 0, 0},
      {"18446744073709551615", Kind::kUnsigned, std::numeric_limits<std::uint64_t>::max(), 0, 0},
      {"18446744073709551616", Kind::kFloat, 0, 0, 18446744073709551616.0},
      {"-1", Kind::kSigned, 0, -1, 0},
      {"-9223372036854775808", Kind::kSigned, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {"-9223372036854775809", Kind::kFloat, 0, 0, -9223372036854775809.0},
      {"-0", Kind::kFloat, 0, 0, -0.0},
      {"1.5", Kind::kFloat, 0, 0, 1.5},
      {"1E+2", Kind::kFloat, 0, 0, 100},
      {"-2.5e-3", Kind::kFloat, 0, 0, -2.5e-3},
  };
  for (const auto& c : cases) {
    const JsonValue v = read(c.in);
    EXPECT_EQ(v.kind, c.kind) << c.in;
    EXPECT_EQ(v.u, c.u) << c.in;
    EXPECT_EQ(v.i, c.i) << c.in;
    EXPECT_EQ(v.f, c.f) << c.in;
  }
  // -0.0 and 0.0 compare equal, so the loop would miss a lost sign; only the sign bit shows it.
  EXPECT_TRUE(std::signbit(read("-0").f));
}

TEST(JsonReader, StringsAndContainers) {
  // The length is given because the text holds a NUL, where a plain C string would end: 8
  // single-byte escapes, 2 bytes for U+00E9, 4 for the surrogate pair, the NUL and the x make 16.
  EXPECT_EQ(read(R"("\b\f\n\r\t\/\\\"\u00e9\uD83D\uDE00\u0000x")").s,
            std::string("\b\f\n\r\t/\\\"\xc3\xa9\xf0\x9f\x98\x80\0x", 16));
  // Repeated members are kept, in input order: giving them a meaning is the caller's job.
  const JsonValue v = read(R"( { "a" : [ null , true , {} ] , "a" : false } )");
  // ASSERT rather than EXPECT wherever later lines index into the value: going on after a wrong
  // size would read out of bounds.
  ASSERT_EQ(v.kind, Kind::kObject);
  EXPECT_EQ(v.keys, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(v.items.size(), 2u);
  ASSERT_EQ(v.items[0].kind, Kind::kArray);
  ASSERT_EQ(v.items[0].items.size(), 3u);
  EXPECT_EQ(v.items[0].items[0].kind, Kind::kNull);
  EXPECT_TRUE(v.items[0].items[1].boolean);
  EXPECT_EQ(v.items[0].items[2].kind, Kind::kObject);
  EXPECT_EQ(v.items[1].kind, Kind::kBool);
  EXPECT_FALSE(v.items[1].boolean);
}

// In the first case the second line has the quoted name (3 bytes), a space and the unexpected 1,
// which is counted too: column 5. At the end of input there is no such byte, so "[1," gives column
// 3.
TEST(JsonReader, PositionsCountLinesFromOneAndColumnsInBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[1,\n\n", "EOF while parsing a value at line 3 column 0"},
      {"{\"\xc3\xa9\" 1}", "expected `:` at line 1 column 7"},  // two bytes, two columns
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      // Only JSON's four white-space bytes are skipped.
      {"\v1", "expected value at line 1 column 1"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.want) << c.in;
  // The deepest nesting allowed; the last case above has one bracket more and fails on it.
  EXPECT_EQ(read_error(std::string(127, '[') + std::string(127, ']')), "no error");
}

// The float cases sit on both sides of each switch to an exponent: 1e15 is written out and 1e16 is
// not, 0.00001 is and 0.000001 is not.
TEST(FoundText, NamesValuesAsTheHostsLibraryDoes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"[1]", "sequence"},
      {"{}", "map"},
      // Floats: the shortest text that reads back, with a fraction or an exponent.
      {"3.0", "floating point `3.0`"},
      {"-0", "floating point `-0.0`"},
      {"123.456", "floating point `123.456`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"-1.5e-7", "floating point `-1.5e-7`"},
      {"1e300", "floating point `1e300`"},
      // Strings: quotes, backslashes and control characters escaped, other text as it is.
      {R"("a\"\\\n\r\t\u0000\u0001\u007f\u009f\u00e9")",
       "string \"a\\\"\\\\\\n\\r\\t\\0\\u{1}\\u{7f}\\u{9f}\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(found_text(read(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace sidecar

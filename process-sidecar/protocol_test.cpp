/*
 * Checks the command parser from the outside, through `parse_command` and `is_blank_line` alone.
 * Two tables drive it: one pairs accepted lines with the exact `Command` they must yield, the
 * other pairs refused lines with the full error text, position included. Each row is parsed on its
 * own, so rows share no state and can be added in any order. A last test covers the lines that
 * count as blank, a question answered apart from parsing.
 */
#include "process-sidecar/protocol.h"

#include <gtest/gtest.h>

#include <limits>

namespace sidecar {
namespace {

// Wraps a body in the version most rows send, so a row spells out only what differs. The 3 is
// written out to match the "version":3 in the JSON text; a row with another version builds its
// `Command` directly.
Command cmd(CommandBody body) { return Command{3, std::move(body)}; }

TEST(ParseCommand, AcceptsEveryVariant) {
  struct Case {
    std::string line;
    Command want;
  } cases[] = {
      {R"({"version":3,"type":"configure","rootPid":7,"sampleIntervalMs":0})",
       cmd(Configure{7, 0, {}})},
      // "type" last, external processes with null and absent start, unknown members ignored.
      {R"({"version":3,"rootPid":7,"sampleIntervalMs":500,"requestId":"x","extra":{"a":[1,{}]},)"
       R"("externalProcesses":[{"pid":9,"startTimeMs":null},{"pid":10},)"
       R"({"startTimeMs":1700000000999,"pid":11,"other":true}],"type":"configure"})",
       cmd(Configure{7, 500, {{9, std::nullopt}, {10, std::nullopt}, {11, 1700000000999}}})},
      {R"( { "type" : "setExternalProcesses" , "version" : 3 , "processes" : [ ] } )",
       cmd(SetExternalProcesses{})},
      {R"({"version":3,"type":"setSampleInterval","sampleIntervalMs":18446744073709551615})",
       cmd(SetSampleInterval{std::numeric_limits<std::uint64_t>::max()})},
      {R"({"version":3,"type":"setStreaming","enabled":true})", cmd(SetStreaming{true})},
      {R"({"version":3,"type":"sampleNow","requestId":"r\u00e9\"\n"})",
       cmd(SampleNow{"r\xc3\xa9\"\n"})},
      {R"({"version":3,"type":"processTable","requestId":"t"})", cmd(ProcessTable{false, "t"})},
      {R"({"version":3,"type":"processTable","identities":false,"requestId":"t"})",
       cmd(ProcessTable{false, "t"})},
      {R"({"version":3,"type":"processTable","identities":true,"requestId":"t"})",
       cmd(ProcessTable{true, "t"})},
      {R"({"version":3,"type":"readHistory","requestId":"h","windowMs":0})",
       cmd(ReadHistory{"h", 0})},
      {R"({"version":3,"type":"memoryPressure","requestId":"\ud83d\ude00"})",
       cmd(MemoryPressure{"\xf0\x9f\x98\x80"})},
      {R"({"version":3,"type":"shutdown"})", cmd(Shutdown{})},
      // The version is compared later, by the loop.
      {R"({"version":4294967295,"type":"shutdown"})", Command{4294967295u, Shutdown{}}},
  };
  for (const auto& c : cases) {
    const auto got = parse_command(c.line);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // command after a failure. The first refused line therefore ends the test and later rows are
    // not tried.
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    // The comparison includes which body type the variant holds, so a `SampleNow` and a
    // `MemoryPressure` with the same request id count as different.
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// The position depends on when an error is noticed. In the first row `sampleIntervalMs` can only
// be found missing after the closing brace, byte 44, hence column 44. A second "type" is refused
// as soon as its key is read, at column 25, before its colon. For trailing text the column is that
// of the first unread byte: the object ends at 31, a space is 32, and the next brace gives 33.
TEST(ParseCommand, DescribesErrorsWithPositions) {
  // Must list the names in the order of the parser's `kCommands` table, from which the message is
  // built; adding or moving a command there changes this text too.
  const std::string variants =
      "expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, "
      "`setStreaming`, `sampleNow`, `processTable`, `readHistory`, `memoryPressure`, "
      "`shutdown`";
  struct Case {
    // `want` is the complete description, compared character for character, so a change of
    // wording, quoting or column fails the row.
    std::string line, want;
  } cases[] = {
      // Member errors are found once the object has been read: at its closing brace.
      {R"({"version":3,"type":"configure","rootPid":1})",
       "missing field `sampleIntervalMs` at line 1 column 44"},
      {R"({"type":"shutdown"})", "missing field `version` at line 1 column 19"},
      {R"({"version":3})", "missing field `type` at line 1 column 13"},
      {R"({"version":3,"type":"sampleNow","requestId":"a","requestId":"b"})",
       "duplicate field `requestId` at line 1 column 64"},
      {R"({"version":3.0,"type":"shutdown"})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 33"},
      {R"({"version":3,"type":"configure","rootPid":-1,"sampleIntervalMs":0})",
       "invalid value: integer `-1`, expected u32 at line 1 column 66"},
      {R"({"version":3,"type":"configure","rootPid":4294967296,"sampleIntervalMs":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 74"},
      {R"({"version":3,"type":"setSampleInterval","sampleIntervalMs":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 80"},
      {R"({"version":-0,"type":"shutdown"})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 32"},
      {R"({"version":3,"type":"setStreaming","enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 51"},
      {R"({"version":3,"type":"sampleNow","requestId":null})",
       "invalid type: null, expected a string at line 1 column 49"},
      {R"({"version":3,"type":"sampleNow","requestId":5})",
       "invalid type: integer `5`, expected a string at line 1 column 46"},
      {R"({"version":3,"type":"setExternalProcesses","processes":{}})",
       "invalid type: map, expected a sequence at line 1 column 58"},
      {R"({"version":3,"type":"setExternalProcesses","processes":[5]})",
       "invalid type: integer `5`, expected struct ExternalProcess at line 1 column 59"},
      {R"({"version":3,"type":"setExternalProcesses","processes":[{"startTimeMs":1}]})",
       "missing field `pid` at line 1 column 75"},
      {R"({"version":3,"type":"setExternalProcesses","processes":[{"pid":1,"startTimeMs":"1"}]})",
       "invalid type: string \"1\", expected u64 at line 1 column 85"},
      // Errors about "type" are found while reading.
      {R"({"type":"shutdown","type":"shutdown","version":3})",
       "duplicate field `type` at line 1 column 25"},
      {R"({"version":3,"type":"bogus","x":)",
       "unknown variant `bogus`, " + variants + " at line 1 column 27"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {"[]", "invalid type: sequence, expected internally tagged enum Command at line 1 column 0"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum Command at line 1 column 1"},
      // Text after the value.
      {R"({"version":3,"type":"shutdown"} {"version":3,"type":"shutdown"})",
       "trailing characters at line 1 column 33"},
      // Syntax.
      {R"({"version":3,"type":"shutdown")", "EOF while parsing an object at line 1 column 30"},
      {R"({"version":3,"type":"shut)", "EOF while parsing a string at line 1 column 25"},
      {R"({"version":)", "EOF while parsing a value at line 1 column 11"},
      {R"({"a":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"a":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"version":3,})", "trailing comma at line 1 column 14"},
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"version" 3})", "expected `:` at line 1 column 12"},
      {R"({"version":3 "type"})", "expected `,` or `}` at line 1 column 14"},
      {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({version:3})", "key must be a string at line 1 column 2"},
      {R"({"version":tru})", "expected ident at line 1 column 15"},
      {R"({"version":01})", "invalid number at line 1 column 13"},
      {R"({"version":1.})", "invalid number at line 1 column 14"},
      {R"({"version":-})", "invalid number at line 1 column 13"},
      {R"({"version":1e999})", "number out of range at line 1 column 16"},
      {R"({"version":x})", "expected value at line 1 column 12"},
      {R"({"a":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"a":"\ud800x"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {std::string("{\"a\":\"\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto got = parse_command(c.line);
    // An accepted line has no error to read, so the test must stop here before the next line asks
    // for its text.
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.want) << c.line;
  }
}

// Blank means that nothing is left after trimming, so the empty line counts as well.
TEST(BlankLine, UnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank_line(""));
  // Vertical tab and form feed are not JSON white space, yet a line made of them still has to be
  // blank.
  EXPECT_TRUE(is_blank_line(" \t\v\f\r"));
  // Holds only multi-byte characters, so a check that looks at single ASCII bytes would fail here.
  EXPECT_TRUE(is_blank_line("\xc2\x85\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"));  // U+0085 A0 3000 2028
  EXPECT_FALSE(is_blank_line(" x "));
  // Shares its first two bytes, e2 80, with U+2028 above; only the last byte tells them apart, so
  // whole characters must be compared.
  EXPECT_FALSE(is_blank_line("\xe2\x80\x8b"));  // U+200B is not white space
}

}  // namespace
}  // namespace sidecar

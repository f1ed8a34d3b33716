/*
 * Checks the token format from both sides: what Encode writes, and which texts Parse takes or
 * refuses. Most inputs are built by Raw, which wraps handwritten JSON in a valid prefix and
 * encoding, so that a refusal comes from the JSON or its values and not from the wrapping. The
 * remaining tests cover the tunnel id check and the masking of run ids.
 */
#include "internal/token/token.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace token {
namespace {

constexpr char kID[] = "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71";

// A token text around arbitrary JSON.
std::string Raw(std::string_view json) { return "zf1." + common::base64::EncodeRawURL(json); }

TEST(Token, EncodeIsCompactOrderedAndParsesBack) {
  // The secret with an embedded NUL is given an explicit length of 10, because conversion from a
  // plain C string would stop after "nul".
  struct Case {
    std::string secret, edge;
  } cases[] = {
      {"s3cret", "edge.example:443"},    {" padded secret ", " edge:1 "},  // values are not trimmed
      {"<&>\"\\\n\u2028", "[::1]:7000"}, {std::string("nul\0inside", 10), "e:1"},
      {"\xc3\xa9t\xc3\xa9", "h:1"},
  };
  for (const auto& c : cases) {
    // The cases hold quotes, a backslash, control characters, U+2028 and non-ASCII letters, so the
    // writer's escaping and the reader's unescaping must cancel out exactly.
    const std::string text = Encode(kID, c.secret, c.edge);
    auto t = Parse(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->TunnelID, kID);
    EXPECT_EQ(t->Secret, c.secret);
    EXPECT_EQ(t->Edge, c.edge);
  }
  const std::string text = Encode(kID, "a<b", "h:1");
  // Pins the exact bytes, not just the round trip: member order t, s, e, no spaces, and "<"
  // written as an escape. substr(4) drops the prefix.
  EXPECT_EQ(common::base64::DecodeRawURL(text.substr(4)),
            std::string(R"({"t":")") + kID + R"(","s":"a\u003cb","e":"h:1"})");
  // Invalid UTF-8 is written as U+FFFD and so reads back replaced.
  EXPECT_EQ(Parse(Encode(kID, "x\xff", "h:1"))->Secret, "x\xef\xbf\xbd");
}

TEST(Token, AcceptsWhatTheFormatAllows) {
  const std::string good = Encode(kID, "s", "e:1");
  // The cut at 20 lies well past the four-byte prefix, so the line break inserted below falls
  // inside the base64 part.
  const std::string half = good.substr(0, 20), rest = good.substr(20);
  // Every entry must decode to the same three values, which lets one loop check them all. The JSON
  // variants cover upper-case names, a folded long s, skipped members that contain a nested "t",
  // duplicates, a null followed by a real value, inner spaces and 500 nested arrays.
  const std::string accepted[] = {
      good + "\n",
      "  " + good + " \t\r\n",
      "\xc2\xa0" + good + "\xe3\x80\x80",  // Unicode white space around it
      half + "\r\n" + rest,                // line breaks inside the base64
      Raw(std::string(R"({"T":")") + kID + R"(","S":"s","E":"e:1"})"),
      Raw(std::string(R"({"t":")") + kID + R"(","\u017f":"s","e":"e:1"})"),  // long s folds to s
      Raw(std::string(R"({"x":[1,{"t":5}],"t":")") + kID + R"(","s":"s","e":"e:1","n":null})"),
      Raw(std::string(R"({"t":")") + kID + R"(","s":"old","s":"s","e":null,"e":"e:1"} )"),
      Raw(std::string(R"( {"t" : ")") + kID + R"(", "s":"s", "e":"e:1"})"),
      Raw(std::string(R"({"deep":)") + std::string(500, '[') + std::string(500, ']') + R"(,"t":")" +
          kID + R"(","s":"s","e":"e:1"})"),
  };
  for (const auto& text : accepted) {
    auto t = Parse(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->TunnelID, kID);
    EXPECT_EQ(t->Secret, "s");
    EXPECT_EQ(t->Edge, "e:1");
  }
}

TEST(Token, RefusesEveryBrokenForm) {
  const std::string good = Encode(kID, "s", "e:1");
  const std::string id = kID;
  // Takes each value as raw JSON text, quotes included, so that a case can put a number, null or
  // container where a string belongs.
  auto obj = [](std::string_view t, std::string_view s, std::string_view e) {
    return Raw(std::string(R"({"t":)") + std::string(t) + R"(,"s":)" + std::string(s) + R"(,"e":)" +
               std::string(e) + "}");
  };
  const std::string q = "\"" + id + "\"";
  // 1533 bytes of JSON make 2044 base64 characters: a text of exactly 2048 bytes. A line feed
  // inside would be skipped, but makes the text one byte too long.
  const std::string at_limit = [] {
    const std::string head = std::string(R"({"t":")") + kID + R"(","s":")",
                      tail = R"(","e":"e:1"})";
    // The fixed parts take 49 and 12 bytes, which leaves 1472 filler characters in the secret.
    return Raw(head + std::string(1533 - head.size() - tail.size(), 'x') + tail);
  }();
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_TRUE(Parse(at_limit).has_value());
  // White space around the token does not count towards the limit, as it is trimmed before the
  // size is checked.
  EXPECT_TRUE(Parse(" " + at_limit + "\n").has_value());
  // One line feed inside makes 2049 bytes.
  const std::string over = at_limit.substr(0, 100) + "\n" + at_limit.substr(100);
  // Shows that an inner line feed is accepted in a short token, so the refusal of `over` can only
  // be due to its size.
  ASSERT_TRUE(Parse(good.substr(0, 20) + "\n" + good.substr(20)).has_value());

  // Several bad ids keep the length at 36, such as 34 characters of the id between braces, so that
  // the character checks have to refuse them. Others are one character short or long.
  const std::string refused[] = {
      "",
      "zf1.",
      "ZF1." + good.substr(4),
      "zf2." + good.substr(4),
      good.substr(4),
      good + "=",
      good.substr(0, good.size() - 1) + "=",
      good.substr(0, 10) + "+" + good.substr(11),
      good.substr(0, 10) + " " + good.substr(10),
      good.substr(0, good.size() - 1),  // cut short: JSON ends early
      over,
      "zf1." + std::string(1 << 20, 'A'),
      Raw(std::string(R"({"t":")") + kID + R"(","s":"s","e":"e:1"}x)"),
      Raw(std::string(R"({"t":")") + kID + R"(","s":"s","e":"e:1"}{})"),
      Raw("[]"),
      Raw("null"),
      Raw(q),
      obj(q, "\"\"", "\"e:1\""),
      obj(q, "\"s\"", "\"\""),
      obj(q, "null", "\"e:1\""),
      Raw(std::string(R"({"t":")") + kID + R"(","s":"s"})"),
      obj(q, "1", "\"e:1\""),
      obj(q, "true", "\"e:1\""),
      obj(q, "[\"s\"]", "\"e:1\""),
      obj(q, "{}", "\"e:1\""),
      obj("\"7C0E4F52-3d1a-4b8e-9f60-2a5b1c9d8e71\"", "\"s\"", "\"e:1\""),
      obj("\"" + id.substr(1) + "\"", "\"s\"", "\"e:1\""),
      obj("\"" + id + "0\"", "\"s\"", "\"e:1\""),
      obj("\"7c0e4f5-23d1a-4b8e-9f60-2a5b1c9d8e71\"", "\"s\"", "\"e:1\""),
      obj("\"{" + id.substr(1, 34) + "}\"", "\"s\"", "\"e:1\""),
      obj("\" " + id + "\"", "\"s\"", "\"e:1\""),
      Raw(std::string(R"({"deep":)") + std::string(1500, '[')),
      Raw(std::string(R"({"t":")") + kID + R"(","s":"s","e":"e:1",})"),
  };
  for (const auto& text : refused) {
    auto t = Parse(text);
    // Shortens the printed text, as one of the entries holds over a million characters.
    ASSERT_FALSE(t.has_value()) << text.substr(0, 200);
    EXPECT_EQ(t.error().text(), "malformed connector token");
    // The text and the kind are both compared, so no case may reveal which check failed.
    EXPECT_TRUE(t.error().Is(kErrMalformed));
  }
}

TEST(Token, ValidTunnelIDAndProxyName) {
  EXPECT_TRUE(ValidTunnelID(kID));
  EXPECT_TRUE(ValidTunnelID("00000000-0000-0000-0000-000000000000"));
  // In order: empty, 35 characters, 37 characters, an upper-case digit, a misplaced dash, a letter
  // in place of a dash, and a letter beyond f.
  for (const char* bad :
       {"", "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e7", "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e711",
        "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8E71", "7c0e4f52-3d1a-4b8e-9f602a5b1-c9d8e71",
        "7c0e4f52x3d1a-4b8e-9f60-2a5b1c9d8e71", "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8eg1"}) {
    EXPECT_FALSE(ValidTunnelID(bad)) << bad;
  }
  EXPECT_EQ(ProxyName(kID), std::string("zf-") + kID);
}

TEST(Token, RedactRunIDs) {
  const std::string run = std::string("zf-") + kID + "-";
  const std::string hex20 = "0123456789abcdef0123";
  // The unchanged cases are near misses: 19 digits, upper-case digits, and a bare proxy name
  // without a run id after it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[" + run + hex20 + "] login", "[" + run + "redacted] login"},
      {run + hex20 + "ff tail", run + "redactedff tail"},  // only 20 digits go
      {"a " + run + hex20 + " b " + run + hex20, "a " + run + "redacted b " + run + "redacted"},
      {"[" + run + hex20.substr(1) + "]", "[" + run + hex20.substr(1) + "]"},
      {"[" + run + "0123456789ABCDEF0123]", "[" + run + "0123456789ABCDEF0123]"},
      {"[zf-" + std::string(kID) + "] start proxy success",
       "[zf-" + std::string(kID) + "] start proxy success"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactRunIDs(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace token

// Reading follows the host's JSON library closely, including where it stops on each error, since
// the position is part of the description the host sees.
#include "process-sidecar/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/escape.h"
#include "common/utf8.h"

namespace sidecar {
namespace {

// The shortest text that reads back as `v`, laid out as the host's JSON library prints floats:
// plain digits with ".0" up to 16 integer digits, a decimal point inside, "0.000ddd" down to
// 1e-5, otherwise "d.ddde<exp>".
std::string float_text(double v) {
  char buf[64];
  // Yields the shortest round-trip digits as "d.ddde±xx"; the rest of the function only lays them
  // out again. The value must be finite, or there is no 'e' to split at; parse_number lets no
  // infinity through.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign and would leave exp10 at 0.
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int n = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and exp10 is 3, so kk is 4 and k is -1: the point falls
  // inside the digits, after the fourth.
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - n;
  // All digits lie before the point. 1e15 has kk 16 and k 15, giving a 1, fifteen zeros and ".0";
  // 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has the digits "12" and kk -3, so three zeros go between the point and the digits.
    // 1e-6 has kk -5 and falls through to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string as the host's library shows it inside "invalid type" texts: double-quoted with
// backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const common::utf8::Decoded d = common::utf8::DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    if (const std::string_view e = common::ShortEscape(r, "0"); !e.empty()) {
      out += e;
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      char hex[16];
      const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(r), 16);
      out += "\\u{";
      out.append(hex, res.ptr);
      out.push_back('}');
    } else {
      // Copies the source bytes as they are instead of encoding the rune again.
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe_failure(std::string_view input, const JsonFailure& failure) {
  std::size_t row = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < failure.index && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++row;
      column = 0;
    } else {
      ++column;
    }
  }
  return failure.message + " at line " + std::to_string(row) + " column " + std::to_string(column);
}

// Names the kind of a value, with its content for scalars. Arrays and objects are named without
// their content, so the text does not grow with them.
std::string found_text(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::kUnsigned:
      return "integer `" + std::to_string(v.u) + "`";
    case JsonValue::Kind::kSigned:
      return "integer `" + std::to_string(v.i) + "`";
    case JsonValue::Kind::kFloat:
      return "floating point `" + float_text(v.f) + "`";
    case JsonValue::Kind::kString:
      return "string " + debug_quote(v.s);
    case JsonValue::Kind::kArray:
      return "sequence";
    case JsonValue::Kind::kObject:
      return "map";
  }
  return "value";
}

// Leaves by exception, which unwinds the whole recursive parse at once. Functions that end in an
// error call therefore need no return value there.
void JsonReader::fail_at(std::size_t index, std::string message) const {
  throw JsonFailure{std::move(message), index};
}

// For a byte that was looked at but not consumed: the index counts it as if it had been read. At
// the end of the input there is no such byte, so the index is capped.
void JsonReader::peek_error(std::string message) const {
  fail_at(std::min(in_.size(), pos_ + 1), std::move(message));
}

// Returns the next byte without consuming it, or -1 at the end. The cast to unsigned char keeps
// bytes from 0x80 up from turning negative and passing for the end.
int JsonReader::skip_ws() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Consumes one whole value and stops right behind it. What may follow is left to the caller, so a
// container checks its own commas and closing bracket. Containers recurse into this method, with
// enter and leave counting the levels.
JsonValue JsonReader::parse_value() {
  const int c = skip_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  JsonValue v;
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      // The untouched default value stands for null.
      return v;
    case 't':
      eat();
      parse_ident("rue");
      v.kind = JsonValue::Kind::kBool;
      v.boolean = true;
      return v;
    case 'f':
      eat();
      parse_ident("alse");
      v.kind = JsonValue::Kind::kBool;
      return v;
    case '-':
      eat();
      return parse_number(false);
    case '"':
      eat();
      v.kind = JsonValue::Kind::kString;
      parse_string(v.s);
      return v;
    case '[':
      // Goes before eat() so that a depth error is reported at this bracket; after it, the index
      // would be one byte too far.
      enter();
      eat();
      v.kind = JsonValue::Kind::kArray;
      for (bool first = true; has_next_element(first);) v.items.push_back(parse_value());
      eat();  // ']'
      leave();
      return v;
    case '{': {
      enter();
      eat();
      v.kind = JsonValue::Kind::kObject;
      bool first = true;
      while (has_next_key(first)) {
        // Takes the opening quote, since parse_string starts behind it.
        eat();
        std::string key;
        parse_string(key);
        parse_colon();
        // keys and items grow in step, so keys[i] belongs to items[i]. Repeated keys are all kept,
        // in source order.
        v.keys.push_back(std::move(key));
        v.items.push_back(parse_value());
      }
      eat();  // '}'
      leave();
      return v;
    }
    default:
      if (c >= '0' && c <= '9') return parse_number(true);
      peek_error("expected value");
  }
}

// Moves to the opening quote of the next key, or returns false in front of '}'. `first` tells
// whether a comma is due: {"a":1,} eats the comma, meets the brace and fails with "trailing
// comma", while {} ends at once.
bool JsonReader::has_next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return false;
  if (c < 0) peek_error("EOF while parsing an object");
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (first) {
    first = false;
  } else {
    peek_error("expected `,` or `}`");
  }
  if (c == '"') return true;
  if (c == '}') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing a value");
  peek_error("key must be a string");
}

void JsonReader::parse_colon() {
  const int c = skip_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) peek_error("EOF while parsing an object");
  peek_error("expected `:`");
}

// Starts behind the opening quote and consumes the closing one. Ordinary bytes are copied in whole
// runs between escapes; UTF-8 sequences pass through intact, as none of their bytes can equal a
// quote, a backslash or a control character.
void JsonReader::parse_string(std::string& out) {
  out.clear();
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < in_.size()) {
      // With a signed char, bytes from 0x80 up would be negative and be taken for control
      // characters.
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    out.append(in_.substr(start, pos_ - start));
    if (pos_ >= in_.size()) error("EOF while parsing a string");
    const char b = in_[pos_++];
    if (b == '"') return;
    if (b != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
    parse_escape(out);
  }
}

void JsonReader::enter() {
  // Fails when the count reaches zero, so a starting value of n admits n - 1 open containers. This
  // bounds the recursion of parse_value.
  if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
}

void JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) error("EOF while parsing a value");
    // Moves past the byte before comparing, so the reported position includes the wrong letter.
    if (in_[pos_++] != expected) error("expected ident");
  }
}

bool JsonReader::has_next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return false;
  if (c < 0) peek_error("EOF while parsing a list");
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (first) {
    first = false;
  } else {
    peek_error("expected `,` or `]`");
  }
  if (c == ']') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing a value");
  // The byte itself is not checked, so "[,1]" passes here and fails in parse_value with "expected
  // value".
  return true;
}

// Starts on the first digit, or just behind the minus sign when `positive` is false. Integers are
// gathered in significand; a fraction, an exponent or an overflow switches to converting the
// source text as a float.
JsonValue JsonReader::parse_number(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (at_end()) error("EOF while parsing a value");
  const char first = in_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "0.5" goes on, "01" is refused.
    if (const int c = peek(); c >= '0' && c <= '9') peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow without causing it. With 1844674407370955161 gathered so far, a 5 still
      // fits and gives the 64-bit maximum, while a 6 does not. Later digits are still consumed,
      // but significand is no longer used.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else if (!overflow) {
        significand = significand * 10 + digit;
      }
      eat();
    }
  } else {
    error("invalid number");
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    std::size_t digits = 0;
    while (peek() >= '0' && peek() <= '9') {
      eat();
      ++digits;
    }
    if (digits == 0) {
      // Distinguishes "1." cut off by the end of the input from "1.x", where a wrong byte follows.
      if (at_end()) peek_error("EOF while parsing a value");
      peek_error("invalid number");
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (at_end()) error("EOF while parsing a value");
    const char d = in_[pos_++];
    if (d < '0' || d > '9') error("invalid number");
    while (peek() >= '0' && peek() <= '9') eat();
  }
  JsonValue v;
  if (!is_float) {
    if (positive) {
      v.kind = JsonValue::Kind::kUnsigned;
      v.u = significand;
      return v;
    }
    // -0 and values below the signed range become floats, as in the host's library.
    const auto neg = static_cast<std::int64_t>(0 - significand);
    // Negation wraps in 64 bits, so the sign shows whether the value fits. 9223372036854775808
    // becomes the lowest signed value and is kept; one more wraps to a positive number and becomes
    // a float. Zero is singled out so that -0 keeps its sign.
    if (significand != 0 && neg < 0) {
      v.kind = JsonValue::Kind::kSigned;
      v.i = neg;
      return v;
    }
    v.kind = JsonValue::Kind::kFloat;
    v.f = -static_cast<double>(significand);
    return v;
  }
  // strtod needs a terminated string, which a slice of the input is not. The slice includes the
  // minus sign.
  const std::string text(in_.substr(start, pos_ - start));
  v.kind = JsonValue::Kind::kFloat;
  v.f = std::strtod(text.c_str(), nullptr);
  // 1e999 ends here, while a number too small to represent is accepted as the nearest result.
  if (std::isinf(v.f)) error("number out of range");
  return v;
}

void JsonReader::parse_escape(std::string& out) {
  if (at_end()) error("EOF while parsing a string");
  const char c = in_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return;
    case '\\':
      out.push_back('\\');
      return;
    case '/':
      out.push_back('/');
      return;
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'u':
      break;
    default:
      error("invalid escape");
  }
  const std::uint32_t n = hex_escape();
  // A low half cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    common::utf8::AppendRune(out, n);
    return;
  }
  for (const char want : {'\\', 'u'}) {
    if (at_end()) error("EOF while parsing a string");
    if (in_[pos_++] != want) error("unexpected end of hex escape");
  }
  const std::uint32_t n2 = hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
  common::utf8::AppendRune(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

std::uint32_t JsonReader::hex_escape() {
  if (pos_ + 4 > in_.size()) {
    // With fewer than four bytes left, the position moves to the end before failing, even if one
    // of those bytes is not a hex digit.
    pos_ = in_.size();
    error("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = in_[pos_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      error("invalid escape");
    }
    // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0 and 0xE to
    // 0xE9.
    n = (n << 4) | d;
  }
  return n;
}

}  // namespace sidecar

// Strict command parsing and message writing. The parser is a small recursive reader that reports
// errors in the wording and at the positions the host's JSON library uses: syntax errors where
// the offending byte was read, member errors once the whole object has been read.
#include "process-sidecar/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace sidecar {
namespace {

// A parsed JSON value kept until the command's variant is known ("type" may come last).
struct Value {
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Value> items;       // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

struct ParseFailure {
  std::string message;
  std::size_t index;  // bytes of the line consumed when reading stopped
};

// The shortest text that reads back as `v`, laid out as the host's JSON library prints floats:
// plain digits with ".0" up to 16 integer digits, a decimal point inside, "0.000ddd" down to
// 1e-5, otherwise "d.ddde<exp>".
std::string float_text(double v) {
  char buf[64];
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
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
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
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
          char hex[16];
          const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(r), 16);
          out += "\\u{";
          out.append(hex, res.ptr);
          out.push_back('}');
        } else {
          out.append(s.substr(i, d.width));
        }
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string found_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kUnsigned:
      return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::kSigned:
      return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::kFloat:
      return "floating point `" + float_text(v.f) + "`";
    case Value::Kind::kString:
      return "string " + debug_quote(v.s);
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

// Reads one JSON value. Error positions follow the host's library: `error` reports the bytes
// consumed so far, `peek_error` includes the byte looked at.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  [[noreturn]] void fail_at(std::size_t index, std::string message) const {
    throw ParseFailure{std::move(message), index};
  }
  [[noreturn]] void error(std::string message) const { fail_at(pos_, std::move(message)); }
  [[noreturn]] void peek_error(std::string message) const {
    fail_at(std::min(in_.size(), pos_ + 1), std::move(message));
  }

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }
  void eat() { ++pos_; }

  // Skips JSON white space; the next byte, or -1 at the end.
  int skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }

  Value parse_value() {
    const int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    Value v;
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        return v;
      case 't':
        eat();
        parse_ident("rue");
        v.kind = Value::Kind::kBool;
        v.boolean = true;
        return v;
      case 'f':
        eat();
        parse_ident("alse");
        v.kind = Value::Kind::kBool;
        return v;
      case '-':
        eat();
        return parse_number(false);
      case '"':
        eat();
        v.kind = Value::Kind::kString;
        parse_string(v.s);
        return v;
      case '[':
        enter();
        eat();
        v.kind = Value::Kind::kArray;
        for (bool first = true; has_next_element(first);) v.items.push_back(parse_value());
        eat();  // ']'
        leave();
        return v;
      case '{': {
        enter();
        eat();
        v.kind = Value::Kind::kObject;
        bool first = true;
        while (has_next_key(first)) {
          eat();
          std::string key;
          parse_string(key);
          parse_colon();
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

  // Before a member name: true when one follows (the reader then stands on its quote), false at
  // the closing brace (not consumed).
  bool has_next_key(bool& first) {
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

  void parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
      eat();
      return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
  }

  // After the opening quote: reads up to and including the closing quote.
  void parse_string(std::string& out) {
    out.clear();
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < in_.size()) {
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

  void enter() {
    if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
  }
  void leave() { ++remaining_depth_; }

 private:
  void parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) error("EOF while parsing a value");
      if (in_[pos_++] != expected) error("expected ident");
    }
  }

  bool has_next_element(bool& first) {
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
    return true;
  }

  Value parse_number(bool positive) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (at_end()) error("EOF while parsing a value");
    const char first = in_[pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      if (const int c = peek(); c >= '0' && c <= '9') peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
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
    Value v;
    if (!is_float) {
      if (positive) {
        v.kind = Value::Kind::kUnsigned;
        v.u = significand;
        return v;
      }
      // -0 and values below the signed range become floats, as in the host's library.
      const auto neg = static_cast<std::int64_t>(0 - significand);
      if (significand != 0 && neg < 0) {
        v.kind = Value::Kind::kSigned;
        v.i = neg;
        return v;
      }
      v.kind = Value::Kind::kFloat;
      v.f = -static_cast<double>(significand);
      return v;
    }
    const std::string text(in_.substr(start, pos_ - start));
    v.kind = Value::Kind::kFloat;
    v.f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v.f)) error("number out of range");
    return v;
  }

  void parse_escape(std::string& out) {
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

  std::uint32_t hex_escape() {
    if (pos_ + 4 > in_.size()) {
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
      n = (n << 4) | d;
    }
    return n;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
};

constexpr std::array<std::string_view, 9> kTypeNames = {
    "configure",    "setExternalProcesses", "setSampleInterval", "setStreaming", "sampleNow",
    "processTable", "readHistory",          "memoryPressure",    "shutdown"};

struct Field {
  std::string_view name;
  bool required;
};

// Member conversions; a failure is reported where reading stopped (after the object).
class Members {
 public:
  explicit Members(std::size_t end) : end_(end) {}

  [[noreturn]] void fail(std::string message) const {
    throw ParseFailure{std::move(message), end_};
  }

  // Checks each member of `object` in the object's order, as the host's library does (repeats
  // and wrong types are found member by member; unknown members are ignored), then reports
  // missing required members in declaration order.
  template <std::size_t N, class Check>
  void take_fields(const Value& object, const std::array<Field, N>& fields, Check&& check) const {
    std::array<const Value*, N> slots{};
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
      for (std::size_t k = 0; k < N; ++k) {
        if (object.keys[i] != fields[k].name) continue;
        if (slots[k] != nullptr) fail("duplicate field `" + std::string(fields[k].name) + "`");
        slots[k] = &object.items[i];
        check(k, object.items[i]);
      }
    }
    for (std::size_t k = 0; k < N; ++k) {
      if (fields[k].required && slots[k] == nullptr) {
        fail("missing field `" + std::string(fields[k].name) + "`");
      }
    }
  }

  [[noreturn]] void invalid_type(const Value& v, std::string_view wanted) const {
    fail("invalid type: " + found_text(v) + ", expected " + std::string(wanted));
  }

  std::uint64_t to_unsigned(const Value& v, std::uint64_t max, std::string_view wanted) const {
    switch (v.kind) {
      case Value::Kind::kUnsigned:
        if (v.u > max)
          fail("invalid value: " + found_text(v) + ", expected " + std::string(wanted));
        return v.u;
      case Value::Kind::kSigned:
        fail("invalid value: " + found_text(v) + ", expected " + std::string(wanted));
      default:
        invalid_type(v, wanted);
    }
  }
  std::uint32_t to_u32(const Value& v) const {
    return static_cast<std::uint32_t>(to_unsigned(v, 0xFFFFFFFFu, "u32"));
  }
  std::uint64_t to_u64(const Value& v) const {
    return to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  bool to_bool(const Value& v) const {
    if (v.kind != Value::Kind::kBool) invalid_type(v, "a boolean");
    return v.boolean;
  }
  std::string to_string(const Value& v) const {
    if (v.kind != Value::Kind::kString) invalid_type(v, "a string");
    return v.s;
  }
  std::vector<ExternalProcess> to_externals(const Value& v) const {
    if (v.kind != Value::Kind::kArray) invalid_type(v, "a sequence");
    std::vector<ExternalProcess> out;
    for (const Value& item : v.items) {
      if (item.kind != Value::Kind::kObject) invalid_type(item, "struct ExternalProcess");
      ExternalProcess p;
      take_fields<2>(item, {{{"pid", true}, {"startTimeMs", false}}},
                     [&](std::size_t k, const Value& field) {
                       if (k == 0) p.pid = to_u32(field);
                       if (k == 1 && field.kind != Value::Kind::kNull) {
                         p.start_time_ms = to_u64(field);
                       }
                     });
      out.push_back(p);
    }
    return out;
  }

 private:
  std::size_t end_;
};

Command build_command(std::size_t type_index, const Value& object, std::size_t end) {
  const Members m(end);
  Command cmd;
  auto version = [&](const Value& v) { cmd.version = m.to_u32(v); };
  switch (type_index) {
    case 0: {
      Configure c;
      m.take_fields<4>(object,
                       {{{"version", true},
                         {"rootPid", true},
                         {"sampleIntervalMs", true},
                         {"externalProcesses", false}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) c.root_pid = m.to_u32(v);
                         if (k == 2) c.sample_interval_ms = m.to_u64(v);
                         if (k == 3) c.external_processes = m.to_externals(v);
                       });
      cmd.body = std::move(c);
      break;
    }
    case 1: {
      SetExternalProcesses c;
      m.take_fields<2>(object, {{{"version", true}, {"processes", true}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) c.processes = m.to_externals(v);
                       });
      cmd.body = std::move(c);
      break;
    }
    case 2: {
      SetSampleInterval c;
      m.take_fields<2>(object, {{{"version", true}, {"sampleIntervalMs", true}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) c.sample_interval_ms = m.to_u64(v);
                       });
      cmd.body = c;
      break;
    }
    case 3: {
      SetStreaming c;
      m.take_fields<2>(object, {{{"version", true}, {"enabled", true}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) c.enabled = m.to_bool(v);
                       });
      cmd.body = c;
      break;
    }
    case 4:
    case 7: {
      std::string id;
      m.take_fields<2>(object, {{{"version", true}, {"requestId", true}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) id = m.to_string(v);
                       });
      if (type_index == 4) {
        cmd.body = SampleNow{std::move(id)};
      } else {
        cmd.body = MemoryPressure{std::move(id)};
      }
      break;
    }
    case 5: {
      ProcessTable c;
      m.take_fields<3>(object, {{{"version", true}, {"identities", false}, {"requestId", true}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) c.identities = m.to_bool(v);
                         if (k == 2) c.request_id = m.to_string(v);
                       });
      cmd.body = std::move(c);
      break;
    }
    case 6: {
      ReadHistory c;
      m.take_fields<3>(object, {{{"version", true}, {"requestId", true}, {"windowMs", true}}},
                       [&](std::size_t k, const Value& v) {
                         if (k == 0) version(v);
                         if (k == 1) c.request_id = m.to_string(v);
                         if (k == 2) c.window_ms = m.to_u64(v);
                       });
      cmd.body = std::move(c);
      break;
    }
    default: {
      m.take_fields<1>(object, {{{"version", true}}},
                       [&](std::size_t, const Value& v) { version(v); });
      cmd.body = Shutdown{};
      break;
    }
  }
  return cmd;
}

std::string unknown_variant_text(std::string_view value) {
  std::string text = "unknown variant `" + std::string(value) + "`, expected one of ";
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`";
    text += kTypeNames[i];
    text += "`";
  }
  return text;
}

Command parse_or_throw(std::string_view line) {
  Reader r(line);
  const int c = r.skip_ws();
  if (c < 0) r.peek_error("EOF while parsing a value");
  if (c != '{') {
    const std::size_t before = r.pos();
    const Value v = r.parse_value();
    const bool container = v.kind == Value::Kind::kArray;
    r.fail_at(container ? before : r.pos(),
              "invalid type: " + found_text(v) + ", expected internally tagged enum Command");
  }
  r.enter();
  r.eat();
  Value object;
  object.kind = Value::Kind::kObject;
  std::optional<std::size_t> type_index;
  bool first = true;
  while (r.has_next_key(first)) {
    r.eat();
    std::string key;
    r.parse_string(key);
    if (key != "type") {
      r.parse_colon();
      object.keys.push_back(std::move(key));
      object.items.push_back(r.parse_value());
      continue;
    }
    if (type_index) r.error("duplicate field `type`");
    r.parse_colon();
    const int t = r.skip_ws();
    if (t == '"') {
      r.eat();
      std::string name;
      r.parse_string(name);
      const auto it = std::find(kTypeNames.begin(), kTypeNames.end(), name);
      if (it == kTypeNames.end()) r.error(unknown_variant_text(name));
      type_index = static_cast<std::size_t>(it - kTypeNames.begin());
      continue;
    }
    const std::size_t before = r.pos();
    if (t < 0) r.peek_error("EOF while parsing a value");
    const Value v = r.parse_value();
    const bool container = v.kind == Value::Kind::kArray || v.kind == Value::Kind::kObject;
    r.fail_at(container ? before : r.pos(),
              "invalid type: " + found_text(v) + ", expected variant identifier");
  }
  r.eat();  // '}'
  r.leave();
  if (!type_index) r.error("missing field `type`");
  Command cmd = build_command(*type_index, object, r.pos());
  if (r.skip_ws() >= 0) r.peek_error("trailing characters");
  return cmd;
}

bool is_unicode_space(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

void write_external(common::JsonWriter& w, const std::vector<ExternalProcess>& list) {
  w.BeginArray();
  for (const ExternalProcess& p : list) {
    w.BeginObject().Key("pid").Uint(p.pid).Key("startTimeMs");
    if (p.start_time_ms) {
      w.Uint(*p.start_time_ms);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
}

void write_float32(common::JsonWriter& w, float v) {
  if (!std::isfinite(v)) {
    w.Null();
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  w.Raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void write_snapshot(common::JsonWriter& w, const Snapshot& s, bool with_request_id) {
  w.BeginObject()
      .Key("version")
      .Uint(kProtocolVersion)
      .Key("type")
      .String("snapshot")
      .Key("sequence")
      .Uint(s.sequence)
      .Key("sampledAtUnixMs")
      .Uint(s.sampled_at_unix_ms)
      .Key("collectionDurationMicros")
      .Uint(s.collection_duration_micros)
      .Key("scannedProcessCount")
      .Uint(s.scanned_process_count)
      .Key("retainedProcessCount")
      .Uint(s.retained_process_count)
      .Key("inaccessibleProcessCount")
      .Uint(s.inaccessible_process_count);
  if (with_request_id && s.request_id) w.Key("requestId").String(*s.request_id);
  w.Key("externalProcesses");
  write_external(w, s.external_processes);
  w.Key("processes").BeginArray();
  for (const ProcessRecord& p : s.processes) {
    w.BeginObject()
        .Key("pid")
        .Uint(p.pid)
        .Key("ppid")
        .Uint(p.ppid)
        .Key("startTimeMs")
        .Uint(p.start_time_ms)
        .Key("runTimeMs")
        .Uint(p.run_time_ms)
        .Key("name")
        .String(p.name)
        .Key("command")
        .String(p.command());
    if (p.electron_role) {
      w.Key("electronRole")
          .String(*p.electron_role == ElectronRole::kRenderer ? "renderer" : "gpu");
    }
    w.Key("status").String(p.status).Key("cpuPercent");
    write_float32(w, p.cpu_percent);
    w.Key("cpuTimeMs")
        .Uint(p.cpu_time_ms)
        .Key("residentBytes")
        .Uint(p.resident_bytes)
        .Key("virtualBytes")
        .Uint(p.virtual_bytes)
        .Key("ioReadBytes")
        .Uint(p.io_read_bytes)
        .Key("ioWriteBytes")
        .Uint(p.io_write_bytes)
        .Key("ioSemantics")
        .String("storage")
        .EndObject();
  }
  w.EndArray().EndObject();
}

// Messages are JSON strings with the protocol's escaping: no HTML escapes.
common::JsonWriter begin_message(std::string_view type) {
  common::JsonWriter w(/*escape_html=*/false);
  w.BeginObject().Key("version").Uint(kProtocolVersion).Key("type").String(type);
  return w;
}

std::string finish(common::JsonWriter& w) {
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace

common::Result<Command> parse_command(std::string_view line) {
  try {
    return parse_or_throw(line);
  } catch (const ParseFailure& f) {
    std::size_t row = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < f.index && i < line.size(); ++i) {
      if (line[i] == '\n') {
        ++row;
        column = 0;
      } else {
        ++column;
      }
    }
    return common::Error(f.message + " at line " + std::to_string(row) + " column " +
                         std::to_string(column));
  }
}

bool is_blank_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const common::utf8::Decoded d = common::utf8::DecodeRune(line.substr(i));
    if (!d.valid || !is_unicode_space(d.rune)) return false;
    i += d.width;
  }
  return true;
}

std::string hello_message(const HelloInfo& info) {
  common::JsonWriter w = begin_message("hello");
  w.Key("sidecarVersion")
      .String(kSidecarVersion)
      .Key("sidecarPid")
      .Uint(info.sidecar_pid)
      .Key("platform")
      .String(info.platform)
      .Key("arch")
      .String(info.arch)
      .Key("capabilities")
      .BeginObject();
  for (const char* cap :
       {"cumulativeCpuTime", "currentCpuPercent", "residentMemory", "virtualMemory", "ioBytes",
        "processStartTime", "processTree", "processIdentities"}) {
    w.Key(cap).Bool(true);
  }
  w.EndObject();
  return finish(w);
}

std::string error_message(ErrorCode code, std::string_view message) {
  common::JsonWriter w = begin_message("error");
  const char* name = code == ErrorCode::kProtocolMismatch ? "protocol-mismatch"
                     : code == ErrorCode::kInvalidCommand ? "invalid-command"
                                                          : "not-configured";
  w.Key("code")
      .String(name)
      .Key("message")
      .String(message)
      .Key("recoverable")
      .Bool(code != ErrorCode::kProtocolMismatch);
  return finish(w);
}

std::string snapshot_message(const Snapshot& snapshot) {
  common::JsonWriter w(false);
  write_snapshot(w, snapshot, true);
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::string process_table_message(std::string_view request_id,
                                  const std::vector<ProcessTableEntry>& entries) {
  common::JsonWriter w = begin_message("processTable");
  w.Key("requestId").String(request_id).Key("processes").BeginArray();
  for (const ProcessTableEntry& e : entries) {
    w.BeginObject().Key("pid").Uint(e.pid).Key("ppid").Uint(e.ppid).Key("name").String(e.name);
    w.EndObject();
  }
  w.EndArray();
  return finish(w);
}

std::string identity_table_message(std::string_view request_id,
                                   const std::vector<ProcessIdentity>& entries) {
  common::JsonWriter w = begin_message("processTable");
  w.Key("requestId").String(request_id).Key("processes").BeginArray();
  for (const ProcessIdentity& e : entries) {
    w.BeginObject()
        .Key("pid")
        .Int(e.pid)
        .Key("ppid")
        .Int(e.ppid)
        .Key("pgid")
        .Int(e.pgid)
        .Key("startTimeMicros")
        .Int(e.start_time_micros)
        .Key("name")
        .String(e.name)
        .EndObject();
  }
  w.EndArray();
  return finish(w);
}

std::string history_chunk_message(std::string_view request_id, bool done,
                                  const Snapshot* const* snapshots, std::size_t count) {
  common::JsonWriter w = begin_message("historyChunk");
  w.Key("requestId").String(request_id).Key("done").Bool(done).Key("snapshots").BeginArray();
  for (std::size_t i = 0; i < count; ++i) write_snapshot(w, *snapshots[i], false);
  w.EndArray();
  return finish(w);
}

std::string memory_pressure_message(std::string_view request_id,
                                    std::optional<std::int32_t> level) {
  common::JsonWriter w = begin_message("memoryPressure");
  w.Key("requestId").String(request_id).Key("level");
  if (level) {
    w.Int(*level);
  } else {
    w.Null();
  }
  return finish(w);
}

std::string to_utf8_cut(std::string_view raw, std::size_t max_bytes) {
  std::string out;
  if (raw.size() <= max_bytes && common::utf8::Valid(raw)) {
    out.assign(raw);
    return out;
  }
  std::size_t i = 0;
  while (i < raw.size()) {
    const common::utf8::Decoded d = common::utf8::DecodeRune(raw.substr(i));
    const std::size_t width = d.valid ? d.width : 3;
    if (out.size() + width > max_bytes) break;
    if (d.valid) {
      out.append(raw.substr(i, d.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.width;
  }
  return out;
}

}  // namespace sidecar

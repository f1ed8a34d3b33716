/*
 * Turns message records into JSON text and back. Unmarshal first offers the body to the record's
 * direct reader, which rests on ScanFlatObject, and falls back to a parsed tree that DecodeTop
 * walks through the DecodeValue overloads. Those share one DecodeState: a mismatch is noted there
 * and decoding goes on, so a failed call can leave a record partly filled. A syntax error ends the
 * call before the record is touched.
 */
#include "tunnel-lib/msg/json/message.h"

#include <fmt/format.h>

#include "common/base64.h"

namespace trllib::msg::json {

using common::Error;
using common::Result;

std::string Marshal(const Message& m) {
  common::JsonWriter w;
  m.EncodeJson(w);
  return w.Take();
}

namespace {

// Go's texts for the two usual parse failures; nlohmann's own wording for anything else.
Error ParseError(std::string_view body, const nlohmann::json::parse_error& e) {
  // The parser counts bytes from 1, so a position past the size means the input ran out: {"a": is
  // 5 bytes long and fails at byte 6. An empty or blank body gets the same text.
  if (e.byte > body.size() || body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  // For {x} the parser stops at byte 2, giving offset 1 and the character 'x'. The check above
  // keeps this index inside the body.
  const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
  const auto c = static_cast<unsigned char>(body[at]);
  if (c >= 0x20 && c < 0x7F) {
    return Error(
        fmt::format("invalid character '{}' at offset {} of JSON input", static_cast<char>(c), at));
  }
  return Error(fmt::format("invalid character 0x{:02x} at offset {} of JSON input", c, at));
}

// Null has no word of its own and would read as number, but the decoders return on null before
// they report a mismatch.
const char* KindText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

Result<void> Unmarshal(std::string_view body, Message& m) {
  if (m.DecodeDirect(body)) return {};
  return UnmarshalTree(body, m);
}

Result<void> UnmarshalTree(std::string_view body, Message& m) {
  Json j;
  try {
    j = Json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    return ParseError(body, e);
  } catch (const nlohmann::json::exception& e) {
    // Well-formed text can still fail: a number too large for a double, such as 1e999, raises
    // out_of_range and not parse_error.
    return Error(e.what());
  }
  return m.DecodeJson(j);
}

namespace internal {

void Encoder::Value(const Bytes& b) {
  w_.String(common::base64::EncodeStd(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

// Keeps just the first mismatch. The path holds field names without list indexes or map keys, so a
// number inside a text list at a.b is reported against field a.b with type string. Numeric targets
// also quote the value, as in "number 70000" for a uint16.
void DecodeState::TypeError(const Json& found, const char* go_type, bool numeric_target) {
  if (first_error) return;
  std::string what = KindText(found);
  if (numeric_target && found.is_number()) what += " " + found.dump();
  if (path.empty()) {
    first_error = Error(
        fmt::format("json: cannot unmarshal {} into Go value of type msg.{}", what, type_name));
    return;
  }
  first_error = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  what, type_name, fmt::join(path, "."), go_type));
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void DecodeValue(const Json& j, std::string& out, DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_string()) return st.TypeError(j, "string", false);
  out = j.get_ref<const std::string&>();
}

void DecodeValue(const Json& j, bool& out, DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return st.TypeError(j, "bool", false);
  out = j.get<bool>();
}

void DecodeValue(const Json& j, std::int64_t& out, DecodeState& st) {
  if (j.is_null()) return;
  // The parser stores negative integers as signed and the others as unsigned, so this branch takes
  // values such as -5 and the next one 0 to 9223372036854775807. 1.0 and 9223372036854775808 match
  // neither and are reported.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return;
  }
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= INT64_MAX) {
    out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    return;
  }
  st.TypeError(j, "int64", true);
}

void DecodeValue(const Json& j, std::uint16_t& out, DecodeState& st) {
  if (j.is_null()) return;
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 0xFFFF) {
    out = static_cast<std::uint16_t>(j.get<std::uint64_t>());
    return;
  }
  // Signed values land here, for instance -0, which is parsed as a signed zero; -1 falls through
  // to the error.
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= 0xFFFF) {
    out = static_cast<std::uint16_t>(j.get<std::int64_t>());
    return;
  }
  st.TypeError(j, "uint16", true);
}

void DecodeValue(const Json& j, StringMap& out, DecodeState& st) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) return st.TypeError(j, "map[string]string", false);
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) {
      out[k];
    } else if (v.is_string()) {
      out[k] = v.get_ref<const std::string&>();
    } else {
      st.TypeError(v, "string", false);
    }
  }
}

void DecodeValue(const Json& j, StringList& out, DecodeState& st) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) return st.TypeError(j, "[]string", false);
  // Resetting to empty texts first makes a null or mistyped element read as empty text and not as
  // what the list held before, and keeps positions aligned with the body.
  out.assign(j.size(), std::string());
  for (std::size_t i = 0; i < j.size(); ++i) DecodeValue(j[i], out[i], st);
}

void DecodeValue(const Json& j, Bytes& out, DecodeState& st) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_string()) return st.TypeError(j, "[]uint8", false);
  auto decoded = common::base64::DecodeStd(j.get_ref<const std::string&>());
  if (!decoded) {
    if (!st.first_error) st.first_error = Error("illegal base64 data in JSON string");
    return;
  }
  out.assign(decoded->begin(), decoded->end());
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A quoted text of printable ASCII without escapes, from body[at] (the opening quote) on.
bool ScanPlainText(std::string_view body, std::size_t& at, std::string_view& out) {
  if (at >= body.size() || body[at] != '"') return false;
  const std::size_t begin = ++at;
  for (; at < body.size(); ++at) {
    const char c = body[at];
    if (c == '"') {
      out = body.substr(begin, at - begin);
      ++at;
      return true;
    }
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return false;
}

}  // namespace

int ScanFlatObject(std::string_view body, FlatMember (&out)[kMaxFlatMembers]) {
  std::size_t at = 0;
  auto skip = [&] {
    while (at < body.size() && IsSpace(body[at])) ++at;
  };
  auto next_is = [&](char c) { return at < body.size() && body[at] == c; };
  skip();
  if (!next_is('{')) return -1;
  ++at;
  skip();
  int n = 0;
  if (next_is('}')) {
    ++at;
  } else {
    for (;;) {
      if (n == kMaxFlatMembers) return -1;
      FlatMember& m = out[n++];
      if (!ScanPlainText(body, at, m.key)) return -1;
      skip();
      if (!next_is(':')) return -1;
      ++at;
      skip();
      if (next_is('"')) {
        m.is_text = true;
        if (!ScanPlainText(body, at, m.text)) return -1;
      } else {
        const std::size_t begin = at;
        std::uint64_t v = 0;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
          v = v * 10 + static_cast<std::uint64_t>(body[at] - '0');
          ++at;
        }
        const std::size_t digits = at - begin;
        // No digits covers a minus sign, true, null and nested values; 007 is refused while 0
        // passes. The sum may wrap on a long run, but more than 6 digits are refused, so a stored
        // number is at most 999999. 1.5 stops at the dot and fails the test for a comma or brace
        // below.
        if (digits == 0 || digits > 6 || (digits > 1 && body[begin] == '0')) return -1;
        m.is_text = false;
        m.number = v;
      }
      skip();
      if (next_is(',')) {
        ++at;
        skip();
        continue;
      }
      if (!next_is('}')) return -1;
      ++at;
      break;
    }
  }
  skip();
  return at == body.size() ? n : -1;
}

// The record travels as void* so that this function needs no template; decode must cast it back to
// the very type it was passed as.
Result<void> DecodeTop(const Json& j, std::string_view type_name,
                       void (*decode)(const Json&, void*, DecodeState&), void* record) {
  DecodeState st;
  st.type_name = type_name;
  decode(j, record, st);
  if (st.first_error) return *st.first_error;
  return {};
}

}  // namespace internal
}  // namespace trllib::msg::json

// A compact JSON writer with Go's encoding/json rules: strings escape `<`, `>`, `&`, U+2028 and
// U+2029 as \u003c etc. (unless asked not to), invalid UTF-8 becomes U+FFFD, floats use the
// shortest text that reads back. Members are written in the order the caller writes them.
//
// Not thread-safe; one writer builds one document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Appends `s` as a JSON string literal.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// Go's encoding of a float64 ('f' form between 1e-6 and 1e21, else 'e' with a short exponent).
// REQUIRES: std::isfinite(v).
void AppendJsonFloat(std::string& out, double v);

class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Writes a member name; the next value call writes its value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Float(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Writes already encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: whether it has a member/element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  bool escape_html_;
};

}  // namespace common

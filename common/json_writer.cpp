/*
 * Builds JSON text by appending to one string, with no tree in memory. Value calls and Key first
 * go through BeforeValue, which decides on a comma from a stack of flags for the open containers
 * and from a mark that a key was just written. Begin calls push onto that stack and End calls pop
 * from it, so they must pair up. The two free functions encode strings and floats and work without
 * a writer.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/escape.h"
#include "common/utf8.h"

namespace common {

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  // Copies the pending run in one append; the code after a call must move start past the input it
  // replaced.
  auto flush = [&](std::size_t end) { out.append(s.substr(start, end - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      if (const std::string_view e = ShortEscape(c, "bf"); !e.empty()) {
        out += e;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      flush(i);
      out += "\xEF\xBF\xBD";
      // Invalid input advances by one byte, so "\xff\xfe" yields two replacement characters.
      start = i += d.width;
      continue;
    }
    if (escape_html && (d.rune == 0x2028 || d.rune == 0x2029)) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += d.width;
      continue;
    }
    i += d.width;
  }
  flush(i);
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, although it is below 1e-6.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars picks the shortest digits that read back. The fixed form stops
  // below 1e21, so 64 bytes are enough.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // Go writes e-07 as e-07 -> "e-7" and e+21 as "e+21": no zero-padding of the exponent.
    const auto e = text.find('e');
    std::string_view mant = text.substr(0, e);
    std::string_view ex = text.substr(e + 1);
    char sign = '+';
    // For 1e-7 to_chars gives "1e-07": the sign is taken off, the leading zero dropped, and "1e-7"
    // written.
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
      sign = ex[0];
      ex.remove_prefix(1);
    }
    while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
    out.append(mant).push_back('e');
    out.push_back(sign);
    out.append(ex);
    return;
  }
  out.append(text);
}

void JsonWriter::BeforeValue() {
  // The comma, if one was due, already went in front of the key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, so that call marks the parent and not the new container.
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Requires an open container; pop_back on an empty vector is undefined.
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key, escape_html_);
  out_.push_back(':');
  // Set after BeforeValue, which would otherwise clear it and leave out the comma.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  // The longest int64_t, the minimum, takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Float(double v) {
  BeforeValue();
  AppendJsonFloat(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Copied without checks or escapes: the caller must pass one complete JSON value.
  out_.append(json);
  return *this;
}

}  // namespace common

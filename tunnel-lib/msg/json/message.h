// Message records and their JSON encoding.
//
// A message is a plain record deriving from Record<Derived>; the record lists its fields once,
// in wire order, in a static `Fields(self, visitor)` template, and the encoder and decoder below
// walk that list. The conventions are those of the relay protocol's JSON bodies:
// - writing: keys in listed order; an empty value (empty text, 0, false, empty list or map,
//   absent optional) is left out unless the field is marked kAlways; nested records are always
//   written; map entries in ascending key order; byte strings as standard Base64; "<", ">",
//   "&", U+2028 and U+2029 as \u escapes.
// - reading: keys are matched exactly first, then without regard to ASCII letter case; unknown
//   keys are ignored; null leaves a scalar alone and clears a list, map or optional; lists are
//   replaced and maps merged; a value of the wrong type is reported with Go's wording after the
//   remaining fields have been read.
// A record that sets `static constexpr bool kDirectDecode = true` (only text and uint16 fields)
// is read without a JSON tree when its body is the plain form a relay sends: one flat object
// whose keys name its fields exactly, once each, and whose values are texts without escapes or
// unsigned integers in range. Any other body, valid or not, takes the tree path, so the result
// and the errors are those of the rules above either way. The work-connection messages, read
// once per connection, use it.
//
// Records are values without locks; one task builds or reads a record at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace trllib::msg::json {

using Json = nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Field flag: write the field even when it is empty.
inline constexpr int kAlways = 1;

// The common base of every message kind.
class Message {
 public:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  virtual ~Message() = default;

  // The kind's name ("Login", "NewProxyResp", ...).
  virtual std::string_view TypeName() const = 0;
  virtual void EncodeJson(common::JsonWriter& w) const = 0;
  // Decodes a parsed body into this record (see the rules above).
  virtual common::Result<void> DecodeJson(const Json& body) = 0;
  // Decodes the plain form of a body without parsing it into a tree (see above). Returns false,
  // with the record untouched, for any other body and for records that do not read it so.
  virtual bool DecodeDirect(std::string_view /*body*/) { return false; }
};

using MessagePtr = std::shared_ptr<Message>;

// The record's JSON body as text.
std::string Marshal(const Message& m);
// Parses `body` and decodes it into `m`. Invalid JSON (an empty body included) is an error.
common::Result<void> Unmarshal(std::string_view body, Message& m);
// Unmarshal always through the JSON tree, for tests that compare the two paths.
common::Result<void> UnmarshalTree(std::string_view body, Message& m);

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- writing ----

class Encoder {
 public:
  explicit Encoder(common::JsonWriter& w) : w_(w) {}

  template <class T>
  void operator()(std::string_view key, const T& value, int flags = 0) {
    if (!(flags & kAlways) && IsEmpty(value)) return;
    w_.Key(key);
    Value(value);
  }

  template <class R>
  void Object(const R& record) {
    w_.BeginObject();
    R::Fields(record, *this);
    w_.EndObject();
  }

 private:
  template <class T>
  static bool IsEmpty(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, StringMap> ||
                  IsVector<T>::value) {
      return v.empty();
    } else if constexpr (std::is_same_v<T, bool>) {
      return !v;
    } else if constexpr (std::is_integral_v<T>) {
      return v == 0;
    } else if constexpr (IsOptional<T>::value) {
      return !v.has_value();
    } else {
      return false;  // a nested record is never empty
    }
  }

  void Value(const std::string& v) { w_.String(v); }
  void Value(bool v) { w_.Bool(v); }
  void Value(std::int64_t v) { w_.Int(v); }
  void Value(std::uint16_t v) { w_.Uint(v); }
  void Value(const StringMap& m) {
    w_.BeginObject();
    for (const auto& [k, v] : m) w_.Key(k).String(v);
    w_.EndObject();
  }
  void Value(const Bytes& b);
  void Value(const StringList& l) {
    w_.BeginArray();
    for (const auto& s : l) w_.String(s);
    w_.EndArray();
  }
  template <class T>
  void Value(const std::vector<T>& l) {
    w_.BeginArray();
    for (const auto& r : l) Object(r);
    w_.EndArray();
  }
  template <class T>
  void Value(const std::optional<T>& o) {
    Value(*o);
  }
  template <class R>
  void Value(const R& record) {
    Object(record);
  }

  common::JsonWriter& w_;
};

// ---- reading ----

// Collects the first type error while the rest of the body is still decoded.
struct DecodeState {
  std::string type_name;  // the top-level record's name
  std::vector<std::string_view> path;
  std::optional<common::Error> first_error;

  void TypeError(const Json& found, const char* go_type, bool numeric_target);
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

void DecodeValue(const Json& j, std::string& out, DecodeState& st);
void DecodeValue(const Json& j, bool& out, DecodeState& st);
void DecodeValue(const Json& j, std::int64_t& out, DecodeState& st);
void DecodeValue(const Json& j, std::uint16_t& out, DecodeState& st);
void DecodeValue(const Json& j, StringMap& out, DecodeState& st);
void DecodeValue(const Json& j, StringList& out, DecodeState& st);
void DecodeValue(const Json& j, Bytes& out, DecodeState& st);

template <class R>
void DecodeObject(const Json& j, R& record, DecodeState& st);

template <class T>
void DecodeValue(const Json& j, std::vector<T>& out, DecodeState& st) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) {
    st.TypeError(j, "[]struct", false);
    return;
  }
  out.assign(j.size(), T{});
  for (std::size_t i = 0; i < j.size(); ++i) DecodeObject(j[i], out[i], st);
}

template <class T>
void DecodeValue(const Json& j, std::optional<T>& out, DecodeState& st) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  DecodeValue(j, *out, st);
}

template <class R>
void DecodeValue(const Json& j, R& record, DecodeState& st) {
  DecodeObject(j, record, st);
}

// Finds the field named `key` (exactly, or ignoring case) and decodes `value` into it.
class Matcher {
 public:
  Matcher(std::string_view key, const Json& value, bool fold, DecodeState& st)
      : key_(key), value_(value), fold_(fold), st_(st) {}

  template <class T>
  void operator()(std::string_view name, T& field, int = 0) {
    if (matched_) return;
    if (fold_ ? !EqualFoldASCII(name, key_) : name != key_) return;
    matched_ = true;
    st_.path.push_back(name);
    DecodeValue(value_, field, st_);
    st_.path.pop_back();
  }
  bool matched() const { return matched_; }

 private:
  std::string_view key_;
  const Json& value_;
  bool fold_;
  DecodeState& st_;
  bool matched_ = false;
};

template <class R>
void DecodeObject(const Json& j, R& record, DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    st.TypeError(j, "struct", false);
    return;
  }
  for (const auto& [key, value] : j.items()) {
    Matcher exact(key, value, false, st);
    R::Fields(record, exact);
    if (exact.matched()) continue;
    Matcher folded(key, value, true, st);
    R::Fields(record, folded);
  }
}

common::Result<void> DecodeTop(const Json& j, std::string_view type_name,
                               void (*decode)(const Json&, void*, DecodeState&), void* record);

// ---- reading the plain form directly ----

// One member of a flat object: a text without escapes (`text`) or an unsigned integer.
struct FlatMember {
  std::string_view key;
  bool is_text = false;
  std::string_view text;
  std::uint64_t number = 0;
};

inline constexpr int kMaxFlatMembers = 8;

// Scans `body` as a flat object of at most kMaxFlatMembers members: keys and text values of
// printable ASCII without '"' and '\', numbers as unsigned integers of at most six digits
// without a leading zero, JSON whitespace around the tokens. Returns the member count, or -1
// for any other body.
int ScanFlatObject(std::string_view body, FlatMember (&out)[kMaxFlatMembers]);

template <class R>
bool DecodeDirect(std::string_view body, R& record) {
  FlatMember members[kMaxFlatMembers];
  const int n = ScanFlatObject(body, members);
  if (n < 0) return false;
  // Every member must name a field exactly, once, with a value the field takes as it is;
  // checked for all members before the first field is written.
  unsigned seen = 0;
  for (int i = 0; i < n; ++i) {
    const FlatMember& m = members[i];
    int index = 0;
    bool fits = false;
    auto check = [&](std::string_view name, auto& field, int = 0) {
      using T = std::decay_t<decltype(field)>;
      static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::uint16_t>,
                    "direct decoding reads text and uint16 fields only");
      const unsigned bit = 1u << index++;
      if (name != m.key) return;
      if constexpr (std::is_same_v<T, std::string>) {
        fits = m.is_text;
      } else {
        fits = !m.is_text && m.number <= 0xFFFF;
      }
      if (seen & bit) fits = false;
      seen |= bit;
    };
    R::Fields(record, check);
    if (!fits) return false;
  }
  for (int i = 0; i < n; ++i) {
    const FlatMember& m = members[i];
    auto assign = [&](std::string_view name, auto& field, int = 0) {
      if (name != m.key) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        field.assign(m.text);
      } else {
        field = static_cast<std::uint16_t>(m.number);
      }
    };
    R::Fields(record, assign);
  }
  return true;
}

template <class R>
concept DirectlyDecoded = R::kDirectDecode;

}  // namespace internal

// CRTP base that gives a record with a `Fields` list the Message operations.
template <class Derived>
class Record : public Message {
 public:
  std::string_view TypeName() const override { return Derived::kTypeName; }
  void EncodeJson(common::JsonWriter& w) const override {
    internal::Encoder(w).Object(static_cast<const Derived&>(*this));
  }
  common::Result<void> DecodeJson(const Json& body) override {
    return internal::DecodeTop(
        body, Derived::kTypeName,
        [](const Json& j, void* r, internal::DecodeState& st) {
          internal::DecodeObject(j, *static_cast<Derived*>(r), st);
        },
        static_cast<Derived*>(this));
  }
  bool DecodeDirect(std::string_view body) override {
    if constexpr (internal::DirectlyDecoded<Derived>) {
      return internal::DecodeDirect(body, static_cast<Derived&>(*this));
    } else {
      return false;
    }
  }
};

}  // namespace trllib::msg::json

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
};

using MessagePtr = std::shared_ptr<Message>;

// The record's JSON body as text.
std::string Marshal(const Message& m);
// Parses `body` and decodes it into `m`. Invalid JSON (an empty body included) is an error.
common::Result<void> Unmarshal(std::string_view body, Message& m);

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
};

}  // namespace trllib::msg::json

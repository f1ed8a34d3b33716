// A strict JSON reader that words its errors and places them as the host's JSON library does, so
// that a command's description ("expected `:` at line 1 column 12") is the text the host knows.
// It reads into a plain value tree; what the values mean is left to the caller.
//
// A reader works on a borrowed line and is used by one thread, the command reader thread; it
// shares nothing, so each thread may have its own. The values and functions are plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

// A read value. Object members stay in input order, repeats included: whoever gives them a
// meaning reports repeats and unknown members.
struct JsonValue {
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kSigned: always negative
  double f = 0;         // kFloat: also integers beyond the 64-bit ranges, and -0
  std::string s;
  std::vector<JsonValue> items;   // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

// Why reading stopped, and where: the bytes of the input consumed by then.
struct JsonFailure {
  std::string message;
  std::size_t index;
};

// The failure as the host's library prints it: "MESSAGE at line L column C", the line counted
// from 1 and the column in bytes consumed on that line (so it may be 0).
std::string describe_failure(std::string_view input, const JsonFailure& failure);

// A value as "invalid type" and "invalid value" texts name it: "null", "boolean `true`",
// "integer `-1`", "floating point `3.0`", "string \"x\"", "sequence" or "map".
std::string found_text(const JsonValue& v);

// Reads JSON from a line. Every reading call throws JsonFailure when the input is wrong; its
// index follows the host's library: `error` reports the bytes consumed so far, `peek_error`
// also counts the byte looked at. Nesting deeper than 127 arrays or objects is refused.
class JsonReader {
 public:
  explicit JsonReader(std::string_view in) : in_(in) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  [[noreturn]] void fail_at(std::size_t index, std::string message) const;
  [[noreturn]] void error(std::string message) const { fail_at(pos_, std::move(message)); }
  [[noreturn]] void peek_error(std::string message) const;

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }
  void eat() { ++pos_; }
  // The next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }

  // Skips JSON white space (space, tab, line feed, carriage return); the next byte, or -1.
  int skip_ws();

  // Reads one value after optional white space.
  JsonValue parse_value();

  // For a caller that reads an object's members itself: after `enter` and eating its '{', call
  // this before each member. True when a member follows (the reader then stands on its name's
  // quote), false at the closing brace, which is left for the caller to eat before `leave`.
  bool has_next_key(bool& first);
  // The ':' after a member name, after optional white space.
  void parse_colon();
  // After the opening quote: reads up to and including the closing quote into `out`.
  void parse_string(std::string& out);

  // Around the reading of each array or object, to bound the nesting.
  void enter();
  void leave() { ++remaining_depth_; }

 private:
  void parse_ident(std::string_view rest);
  bool has_next_element(bool& first);
  JsonValue parse_number(bool positive);
  void parse_escape(std::string& out);
  std::uint32_t hex_escape();

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace sidecar

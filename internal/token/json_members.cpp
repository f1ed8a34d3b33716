/*
 * Streams a JSON text through a SAX handler and writes the wanted strings straight into the
 * caller's variables, without building a document tree. At a top-level key the handler looks for a
 * matching member and remembers it; the value event that follows fills it, leaves it or fails. A
 * depth counter keeps nested keys from being taken for top-level ones. A callback that returns
 * false ends the parse, and the first error text recorded becomes the result.
 */
#include "internal/token/json_members.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace token {
namespace {

// True when `key` folds to the ASCII `name`.
bool FoldEqual(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const auto d = common::utf8::DecodeRune(key.substr(i));
    char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x17F) r = 's';
    if (r == 0x212A) r = 'k';
    const char32_t w = (want >= 'A' && want <= 'Z') ? want + ('a' - 'A') : want;
    if (!d.valid || r != w) return false;
    // Advances by encoded width: U+017F takes two bytes and U+212A three, so a matching key can be
    // longer than the name and the lengths cannot be compared up front.
    i += d.width;
  }
  // Refuses a key that merely begins with the name, such as "tx" for "t".
  return i == key.size();
}

class MemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberReader(std::initializer_list<StringMember> members) : members_(members) {}

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool) override { return Scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, "number"); }
  bool string(string_t& s) override { return Scalar(&s, "string"); }
  bool binary(binary_t&) override { return Fail("cannot read binary values"); }

  bool start_object(std::size_t) override { return Open("object"); }
  bool key(string_t& k) override {
    // In {"x":{"t":5}} the inner key arrives at depth 2 and is ignored, so current_ stays null as
    // "x" left it.
    if (depth_ == 1) {
      current_ = nullptr;
      for (const auto& m : members_) {
        if (FoldEqual(k, m.name)) current_ = &m;
      }
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's text names the position and the problem; drop its "[json.exception...]" tag.
    std::string_view what = e.what();
    if (const auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return Fail(std::string(what));
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string text) {
    // Keeps the first text, so a later failure cannot replace the original cause.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool TypeError(const char* found) {
    return Fail("cannot read " + std::string(found) + " into string member \"" +
                std::string(current_->name) + "\"");
  }
  bool Scalar(string_t* s, const char* found) {
    if (depth_ == 0) {
      // A null document has no members; any other scalar is not an object.
      return s == nullptr && std::string_view(found) == "null"
                 ? true
                 : Fail("cannot read " + std::string(found) + " as an object");
    }
    if (depth_ > 1 || current_ == nullptr) return true;
    // Clears the member along with taking it, so that one key accounts for one value.
    const StringMember* m = std::exchange(current_, nullptr);
    if (s != nullptr) {
      *m->value = std::move(*s);
      return true;
    }
    if (std::string_view(found) == "null") return true;
    // TypeError takes the member's name from current_, so it has to be put back first.
    current_ = m;
    return TypeError(found);
  }
  bool Open(const char* what) {
    if (depth_ == 0 && std::string_view(what) != "object") {
      return Fail("cannot read array as an object");
    }
    // A container is an error only as the value of a wanted member; elsewhere it just adds a
    // level.
    if (depth_ == 1 && current_ != nullptr) return TypeError(what);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // The list does not own its array, so the reader must not outlive the call that received it.
  std::initializer_list<StringMember> members_;
  std::size_t depth_ = 0;
  const StringMember* current_ = nullptr;  // the member whose value comes next, if wanted
  std::string error_;
};

}  // namespace

common::Result<void> ReadStringMembers(std::string_view json,
                                       std::initializer_list<StringMember> members) {
  MemberReader reader(members);
  if (!nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                 nlohmann::json::input_format_t::json, /*strict=*/true)) {
    // Members read before the failure keep their new values; a caller should discard them.
    return common::Error(reader.error().empty() ? "unreadable JSON" : reader.error());
  }
  return {};
}

}  // namespace token

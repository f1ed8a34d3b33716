#include "internal/token/token.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace token {
namespace {

constexpr std::string_view kPrefix = "zf1.";

common::Error Malformed() { return common::Error(kErrMalformed.name, &kErrMalformed); }

// Unicode white space as the trimming of the token text understands it.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // end of the last character that is not white space
  bool leading = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = common::utf8::DecodeRune(s.substr(i));
    const bool space = d.valid && IsSpace(d.rune);
    if (leading && space) {
      begin = i + d.width;
    } else if (!space) {
      leading = false;
      end = i + d.width;
    }
    i += d.width;
  }
  return end > begin ? s.substr(begin, end - begin) : std::string_view();
}

// Member names match without regard to case, as Unicode simple folding has it: besides the
// two ASCII letters, U+017F (long s) folds to "s".
std::string* FieldFor(Token& t, const std::string& key) {
  if (key == "\xC5\xBF") return &t.Secret;
  if (key.size() != 1) return nullptr;
  switch (key[0]) {
    case 't':
    case 'T':
      return &t.TunnelID;
    case 's':
    case 'S':
      return &t.Secret;
    case 'e':
    case 'E':
      return &t.Edge;
    default:
      return nullptr;
  }
}

// Reads one JSON object into a Token without building a document. Members other than the three
// are skipped whatever they hold; a member of the three with a value other than a string or null
// fails the read; null leaves the field as it is; the last of duplicate members wins. The parser
// keeps its nesting on the heap, so deep nesting cannot exhaust the stack.
class TokenReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TokenReader(Token& t) : token_(t) {}

  bool null() override { return Scalar(nullptr, true); }
  bool boolean(bool) override { return Scalar(nullptr, false); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, false); }
  bool string(string_t& s) override { return Scalar(&s, false); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // The document itself must be an object.
    if (depth_ == 0 && seen_root_) return false;
    if (depth_ == 0) seen_root_ = true;
    return Open();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = FieldFor(token_, k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && Open(); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar value; `s` is set for a string, `is_null` for null.
  bool Scalar(string_t* s, bool is_null) {
    if (depth_ == 0) return false;  // the document is not an object
    if (depth_ > 1 || field_ == nullptr) return true;
    std::string* field = std::exchange(field_, nullptr);
    if (s != nullptr) {
      *field = std::move(*s);
      return true;
    }
    return is_null;
  }
  bool Open() {
    // A container as the value of one of the three members is the wrong type.
    if (depth_ == 1 && field_ != nullptr) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  Token& token_;
  std::size_t depth_ = 0;
  bool seen_root_ = false;
  std::string* field_ = nullptr;  // the member whose value comes next, if one of the three
};

}  // namespace

std::string Encode(std::string_view tunnelID, std::string_view secret, std::string_view edge) {
  common::JsonWriter w;
  w.BeginObject().Key("t").String(tunnelID).Key("s").String(secret).Key("e").String(edge);
  w.EndObject();
  return std::string(kPrefix) + common::base64::EncodeRawURL(w.str());
}

common::Result<Token> Parse(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() > kMaxTokenBytes || !text.starts_with(kPrefix)) return Malformed();
  text.remove_prefix(kPrefix.size());

  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') encoded.push_back(c);
  }
  const auto json = common::base64::DecodeRawURL(encoded);
  if (!json) return Malformed();

  Token t;
  TokenReader reader(t);
  if (!nlohmann::json::sax_parse(json->begin(), json->end(), &reader,
                                 nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return Malformed();
  }
  if (!ValidTunnelID(t.TunnelID) || t.Secret.empty() || t.Edge.empty()) return Malformed();
  return t;
}

bool ValidTunnelID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string ProxyName(std::string_view tunnelID) { return "zf-" + std::string(tunnelID); }

std::string RedactRunIDs(std::string_view text) {
  static const RE2 kRunID(
      "(zf-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-)[0-9a-f]{20}");
  std::string out(text);
  RE2::GlobalReplace(&out, kRunID, "\\1redacted");
  return out;
}

}  // namespace token

/*
 * Turns locale text into subtags and back into a hyphenated tag. The constructor splits the text
 * at hyphens and underscores, then walks the pieces once in the order language, script, region,
 * variants, each slot taking a piece only if its length and character class fit. Casing is settled
 * while parsing, so writing the tag and comparing two values need no further normalizing.
 */
#include "q7-apple-speech/locale.h"

#include <algorithm>
#include <cctype>

namespace speech {
namespace {

// An empty piece fails, so a doubled separator never fills a slot. The cast is needed because the
// cctype functions are undefined for negative char values.
bool AllOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Locale::Locale(std::string_view identifier) {
  // ICU keywords ("en_US@calendar=...") carry nothing the transcriber uses.
  identifier = identifier.substr(0, identifier.find('@'));
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = identifier.find_first_of("-_");
    parts.push_back(identifier.substr(0, cut));
    if (cut == std::string_view::npos) break;
    identifier.remove_prefix(cut + 1);
  }
  std::size_t i = 0;
  if (parts[0].size() >= 2 && parts[0].size() <= 8 && AllOf(parts[0], isalpha)) {
    language_ = Lower(parts[0]);
    i = 1;
  } else if (parts[0].empty() || Lower(parts[0]) == "root") {
    // An empty first piece is stepped over and the language stays at its default, so "_US" gives
    // "und-US".
    i = 1;
  }
  if (i < parts.size() && parts[i].size() == 4 && AllOf(parts[i], isalpha)) {
    script_ = Lower(parts[i]);
    script_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script_[0])));
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && AllOf(parts[i], isalpha)) ||
                           (parts[i].size() == 3 && AllOf(parts[i], isdigit)))) {
    region_ = Upper(parts[i]);
    ++i;
  }
  for (; i < parts.size(); ++i) {
    if (!parts[i].empty() && AllOf(parts[i], isalnum)) variants_.push_back(Lower(parts[i]));
  }
}

std::string Locale::identifier() const {
  std::string out = language_;
  for (const std::string* part : {&script_, &region_}) {
    if (!part->empty()) out.append("-").append(*part);
  }
  for (const auto& v : variants_) out.append("-").append(v);
  return out;
}

}  // namespace speech

// A locale value as the transcriber exchanges it: parsed from a locale text in either the
// BCP-47 form ("en-US") or the POSIX/ICU form ("en_US"), and written back as a BCP-47 language
// tag with the usual casing (language lower case, script title case, region upper case).
//
// A plain value; copy freely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace speech {

class Locale {
 public:
  Locale() = default;
  // Never fails: a text that names no language gives the undetermined language "und".
  explicit Locale(std::string_view identifier);

  // The BCP-47 language tag, e.g. "en-US".
  std::string identifier() const;

  const std::string& languageCode() const { return language_; }
  const std::string& scriptCode() const { return script_; }
  // Empty when the text named no region.
  const std::string& regionCode() const { return region_; }

  friend bool operator==(const Locale&, const Locale&) = default;

 private:
  std::string language_ = "und";
  std::string script_;
  std::string region_;
  std::vector<std::string> variants_;
};

}  // namespace speech

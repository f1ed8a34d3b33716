/*
 * Pins locale parsing and writing through the public interface: a table of texts with the tags
 * they must give, then the accessors and equality.
 */
#include "q7-apple-speech/locale.h"

#include <gtest/gtest.h>

namespace speech {
namespace {

TEST(LocaleTest, IdentifierIsBcp47WhateverTheInputForm) {
  const struct {
    const char* text;
    const char* bcp47;
  } cases[] = {
      {"en-US", "en-US"},
      {"en_US", "en-US"},
      {"en-us", "en-US"},
      {"EN", "en"},
      {"zh_hant_tw", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"de_DE@collation=phonebook", "de-DE"},
      {"", "und"},
      {"sl-rozaj-biske", "sl-rozaj-biske"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Locale(c.text).identifier(), c.bcp47) << c.text;
  }
}

TEST(LocaleTest, ExposesLanguageAndRegion) {
  const Locale l("pt_BR");
  EXPECT_EQ(l.languageCode(), "pt");
  EXPECT_EQ(l.regionCode(), "BR");
  EXPECT_EQ(Locale("pt").regionCode(), "");
  // Both texts end up as the same stored parts, so the member-wise equality holds despite the
  // different separator and casing.
  EXPECT_EQ(Locale("en_US"), Locale("en-us"));
}

}  // namespace
}  // namespace speech

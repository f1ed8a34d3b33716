/*
 * Checks that decoding undoes encoding for lengths 0 to 39, and that malformed text gives nullopt.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace common::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(DecodeStd(EncodeStd(data)), data);
    ASSERT_EQ(DecodeRawURL(EncodeRawURL(data)), data);
    data.push_back(static_cast<char>(0xF9 + i * 7));
  }
  // These two bytes split into the 6-bit values 62, 63 and 60, so both characters that differ
  // between the alphabets appear.
  EXPECT_EQ(EncodeStd("\xfb\xff"), "+/8=");
  EXPECT_EQ(EncodeRawURL("\xfb\xff"), "-_8");
}

TEST(Base64, RejectsForeignCharacters) {
  for (const char* bad : {"-_8=", "+/8", "ab=c", "a", "ab c", "ab\n"}) {
    EXPECT_EQ(DecodeStd(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"-_8=", "+/8", "a", "ab c", "YQ==", "Y*"}) {
    EXPECT_EQ(DecodeRawURL(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace common::base64

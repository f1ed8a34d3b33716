// FFmpeg opened at run time: the table from the sonames built against, and the errors for a
// library or a function that the loader cannot find.
#include "q7-apple-speech/platform/ffmpeg_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace speech::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FfmpegLibraryTest, TheProcessTableResolvesEveryFunctionOnce) {
  auto first = Ffmpeg();
  ASSERT_TRUE(first) << first.error().text();
  const FfmpegFunctions& f = **first;
#define Q7_EXPECT_RESOLVED(library, name) EXPECT_NE(f.name, nullptr) << #name;
  Q7_FFMPEG_FUNCTIONS(Q7_EXPECT_RESOLVED)
#undef Q7_EXPECT_RESOLVED
  EXPECT_EQ(Ffmpeg().value(), *first);

  // The functions are the library's own: its description of an error code.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ASSERT_EQ(f.av_strerror(AVERROR(ENOENT), text, sizeof text), 0);
  EXPECT_STREQ(text, "No such file or directory");
}

TEST(FfmpegLibraryTest, WhatCannotBeLoadedIsNamedInTheError) {
  const struct {
    const char* name;
    FfmpegLibraryNames libraries;
    const char* described;
  } cases[] = {
      {"missing library",
       {kFfmpegLibraries.avutil, kFfmpegLibraries.swresample, kFfmpegLibraries.avcodec,
        "libavformat.so.0-missing"},
       "libavformat.so.0-missing: cannot open shared object file"},
      // A real library that lacks the functions asked of it.
      {"missing function",
       {kFfmpegLibraries.avutil, kFfmpegLibraries.swresample, kFfmpegLibraries.avcodec,
        kFfmpegLibraries.avutil},
       "undefined symbol: av_find_best_stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = LoadFfmpeg(c.libraries);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().text(), StartsWith("The audio decoder could not be loaded: "));
    EXPECT_THAT(loaded.error().text(), HasSubstr(c.described));
  }
}

}  // namespace
}  // namespace speech::platform

// A test fixture with a scratch folder and the recorded speech of the pocketsphinx test data,
// converted there at test time with sox and FFmpeg.
#pragma once

#include <gtest/gtest.h>

#include "q7-apple-speech/test_util.h"

namespace speech::testing {

class AudioFixture : public ::testing::Test {
 protected:
  static inline const std::filesystem::path kTestData = Q7_SPEECH_TESTDATA;

  // Runs a converter; the test fails when it does.
  void make(const std::vector<std::string>& argv) {
    const auto r = testing::Run(argv, {}, scratch_.path());
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }

  // The "go forward ten meters" recording as a 16 kHz mono wav file.
  std::filesystem::path goForward() {
    const auto path = scratch_ / "goforward.wav";
    if (!std::filesystem::exists(path)) {
      make({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
            (kTestData / "goforward.raw").string(), path.string()});
    }
    return path;
  }

  // The recording three times, each followed by 1.5 s of silence.
  std::filesystem::path goForwardThrice() {
    const auto padded = scratch_ / "padded.wav";
    const auto three = scratch_ / "three.wav";
    make({"sox", goForward().string(), padded.string(), "pad", "0", "1.5"});
    make({"sox", padded.string(), padded.string(), padded.string(), three.string()});
    return three;
  }

  ScratchDir scratch_;
};

}  // namespace speech::testing

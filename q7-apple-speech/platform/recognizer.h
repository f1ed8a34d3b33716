// Continuous speech recognition with pocketsphinx over 16 kHz mono 16-bit samples: the audio is
// cut into utterances at pauses, each finished utterance yields a final hypothesis and, while
// one is in progress, its growing partial hypothesis can be reported.
//
// The decoder's own log never reaches the standard streams: it is captured and only its last
// error is used, to describe a failure. Not thread-safe: one recognizer is used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace speech::platform {

inline constexpr int kRecognizerSampleRate = 16000;

// The files of one language's model.
struct ModelFiles {
  std::filesystem::path acousticModel;  // folder
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

struct Hypothesis {
  bool isFinal = false;
  std::string text;
  // Sample positions (at kRecognizerSampleRate) from the start of the audio.
  std::int64_t startSample = 0;
  std::int64_t endSample = 0;
};

class Recognizer {
 public:
  using Sink = std::function<void(Hypothesis)>;

  static common::Result<std::unique_ptr<Recognizer>> load(const ModelFiles& files);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Feeds the next samples; reports a final hypothesis for each utterance that ends in them
  // and, when `partials` is set, the partial hypothesis of the utterance in progress whenever
  // it changes.
  common::Result<void> process(std::span<const std::int16_t> samples, bool partials,
                               const Sink& sink);
  // Ends the utterance in progress, if any, and reports its final hypothesis.
  common::Result<void> finish(const Sink& sink);

 private:
  struct Decoder;
  explicit Recognizer(std::unique_ptr<Decoder> decoder);
  common::Result<void> endUtterance(const Sink& sink);
  std::string text() const;
  Hypothesis hypothesis(bool isFinal, std::string text) const;

  std::unique_ptr<Decoder> decoder_;
  bool started_ = false;      // an utterance is open in the decoder
  bool inUtterance_ = false;  // speech was heard in it
  std::string lastPartial_;
  std::int64_t samplesFed_ = 0;
  std::int64_t utteranceStart_ = 0;  // samples fed before the current utterance started
};

}  // namespace speech::platform

/*
 * Feeds 16 kHz samples to pocketsphinx and cuts them into utterances, handing hypotheses to the
 * caller's sink. load() returns with an utterance already open; process() feeds it and, once
 * speech has given way to silence, closes it through endUtterance() and opens the next, and
 * finish() closes the last one. Calls depend on whether an utterance is open, and a final
 * hypothesis is reported only if speech was heard in it. Error texts come from the decoder's log,
 * caught per thread, so the stored message is cleared before new work begins.
 */
#include "q7-apple-speech/platform/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace speech::platform {
namespace {

constexpr int kFramesPerSecond = 100;
// 160 samples. load() leaves the decoder's frame rate at its default of 100, which this has to
// match.
constexpr std::int64_t kSamplesPerFrame = kRecognizerSampleRate / kFramesPerSecond;

// The decoder's last error message on this thread, for describing a failed call.
thread_local std::string lastDecoderError;

// The message of a decoder log line, without its level and source position.
std::string MessageOf(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (const auto at = line.find(", line "); at != std::string::npos) {
    if (const auto colon = line.find(": ", at); colon != std::string::npos) {
      return line.substr(colon + 2);
    }
  }
  if (const auto colon = line.find(": "); colon != std::string::npos) return line.substr(colon + 2);
  return line;
}

void CaptureLog(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 511 characters.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  lastDecoderError = MessageOf(line);
  if (level == ERR_FATAL) {
    // The decoder ends the process with status 1 right after a fatal error; the host still
    // gets its one error line.
    const std::string text = "Speech recognition failed: " + lastDecoderError + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
}

// The log hooks are installed once per process, while the stored message is cleared on each call.
void CaptureDecoderLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The settings table is written straight to the log file; the rest goes to the callback.
    err_set_logfp(nullptr);
    err_set_callback(CaptureLog, nullptr);
  });
  lastDecoderError.clear();
}

common::Error DecoderError(std::string_view what) {
  std::string text(what);
  if (!lastDecoderError.empty()) text += ": " + lastDecoderError;
  return common::Error(std::move(text));
}

}  // namespace

struct Recognizer::Decoder {
  // Either pointer may be null when load() fails halfway.
  ~Decoder() {
    if (ps != nullptr) ps_free(ps);
    if (config != nullptr) cmd_ln_free_r(config);
  }
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
};

Recognizer::Recognizer(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
// Defined here because unique_ptr can delete a Decoder only where the type is complete.
Recognizer::~Recognizer() = default;

common::Result<std::unique_ptr<Recognizer>> Recognizer::load(const ModelFiles& files) {
  CaptureDecoderLog();
  auto decoder = std::make_unique<Decoder>();
  // Named strings keep the c_str() pointers below valid during the call.
  const auto hmm = files.acousticModel.string();
  const auto lm = files.languageModel.string();
  const auto dict = files.dictionary.string();
  // The argument list must end with a null pointer, and "16000" must stay equal to
  // kRecognizerSampleRate.
  decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                "-dict", dict.c_str(), "-samprate", "16000", nullptr);
  if (decoder->config == nullptr) return DecoderError("The speech model settings are invalid");
  decoder->ps = ps_init(decoder->config);
  if (decoder->ps == nullptr) return DecoderError("The speech model could not be loaded");
  if (ps_start_utt(decoder->ps) < 0) return DecoderError("Speech recognition could not start");
  // The constructor is private, so make_unique cannot reach it.
  auto recognizer = std::unique_ptr<Recognizer>(new Recognizer(std::move(decoder)));
  recognizer->started_ = true;
  return recognizer;
}

std::string Recognizer::text() const {
  const char* text = ps_get_hyp(decoder_->ps, nullptr);
  return text != nullptr ? text : "";
}

Hypothesis Recognizer::hypothesis(bool isFinal, std::string text) const {
  Hypothesis h;
  h.isFinal = isFinal;
  h.text = std::move(text);
  // Fallback range, used when the decoder has no segments.
  h.startSample = utteranceStart_;
  h.endSample = samplesFed_;
  bool first = true;
  // Must run to the end, where ps_seg_next frees the iterator.
  for (ps_seg_t* seg = ps_seg_iter(decoder_->ps); seg != nullptr; seg = ps_seg_next(seg)) {
    int start = 0, end = 0;
    ps_seg_frames(seg, &start, &end);
    if (first) h.startSample = start * kSamplesPerFrame;
    // The end frame is inclusive: frames 10 to 49 give samples 1600 up to 8000.
    h.endSample = (end + 1) * kSamplesPerFrame;
    first = false;
  }
  return h;
}

common::Result<void> Recognizer::endUtterance(const Sink& sink) {
  lastDecoderError.clear();
  // Cleared first, so after a failure process() refuses more samples and finish() does nothing.
  started_ = false;
  if (ps_end_utt(decoder_->ps) < 0) return DecoderError("Speech recognition failed");
  if (inUtterance_) sink(hypothesis(/*isFinal=*/true, text()));
  inUtterance_ = false;
  lastPartial_.clear();
  utteranceStart_ = samplesFed_;
  return {};
}

common::Result<void> Recognizer::process(std::span<const std::int16_t> samples, bool partials,
                                         const Sink& sink) {
  lastDecoderError.clear();
  if (!started_) return common::Error("Speech recognition has already finished.");
  // The two FALSE flags mean search right away and expect more audio.
  if (ps_process_raw(decoder_->ps, samples.data(), samples.size(), FALSE, FALSE) < 0) {
    return DecoderError("Speech recognition failed");
  }
  // Counted before any hypothesis is built, since the fallback range ends here.
  samplesFed_ += static_cast<std::int64_t>(samples.size());
  const bool inSpeech = ps_get_in_speech(decoder_->ps) != 0;
  if (inSpeech) inUtterance_ = true;
  if (!inSpeech && inUtterance_) {
    if (auto ended = endUtterance(sink); !ended) return ended;
    if (ps_start_utt(decoder_->ps) < 0) return DecoderError("Speech recognition failed");
    started_ = true;
  } else if (inUtterance_ && partials) {
    auto partial = text();
    // Unchanged text is not reported again.
    if (!partial.empty() && partial != lastPartial_) {
      lastPartial_ = partial;
      sink(hypothesis(/*isFinal=*/false, std::move(partial)));
    }
  }
  return {};
}

common::Result<void> Recognizer::finish(const Sink& sink) {
  if (!started_) return {};
  return endUtterance(sink);
}

}  // namespace speech::platform

// The speech-service seam: the operations the transcription engine needs from the platform's
// on-device speech recognition (availability, locales, asset inventory, audio files, an
// analyzer and its transcriber module). The engine holds the logic; an implementation of this
// layer does the recognition. One implementation uses pocketsphinx and FFmpeg (platform/);
// tests script a fake.
//
// Thread-safety: a service and the objects it makes are used by one operation at a time, except
// that a transcriber's `results()` sequence is read on a second thread while the analyzer is
// driven on the first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "q7-apple-speech/locale.h"

namespace speech {

// A resource location. Only file locations can be opened as audio.
class Url {
 public:
  Url(std::string scheme, std::string path) : scheme_(std::move(scheme)), path_(std::move(path)) {}
  // A file location; a relative path is resolved against the current directory, nothing else
  // is checked.
  static Url fileURLWithPath(std::string_view path);

  bool isFileURL() const { return scheme_ == "file"; }
  const std::string& scheme() const { return scheme_; }
  const std::string& path() const { return path_; }

 private:
  std::string scheme_;
  std::string path_;
};

// A time as a count of units of 1/timescale seconds (a sample count at the sample rate).
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  double seconds() const { return static_cast<double>(value) / timescale; }
  friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

struct MediaTimeRange {
  MediaTime start;
  MediaTime duration;
};

// A set of option flags of one enumeration.
template <class Option>
class OptionSet {
 public:
  OptionSet() = default;
  OptionSet(std::initializer_list<Option> options) {
    for (Option o : options) insert(o);
  }
  bool contains(Option o) const { return (bits_ & Bit(o)) != 0; }
  void insert(Option o) { bits_ |= Bit(o); }
  void remove(Option o) { bits_ &= ~Bit(o); }
  friend bool operator==(const OptionSet&, const OptionSet&) = default;

 private:
  static unsigned Bit(Option o) { return 1u << static_cast<unsigned>(o); }
  unsigned bits_ = 0;
};

enum class TranscriptionOption { etiquetteReplacements };
// volatileResults: also deliver tentative (non-final) results while audio is analysed.
enum class ReportingOption { volatileResults, alternativeTranscriptions, fastResults };
// audioTimeRange: results carry the audio time range they cover.
enum class AttributeOption { audioTimeRange, transcriptionConfidence };

struct TranscriberConfiguration {
  OptionSet<TranscriptionOption> transcriptionOptions;
  OptionSet<ReportingOption> reportingOptions;
  OptionSet<AttributeOption> attributeOptions;
  friend bool operator==(const TranscriberConfiguration&,
                         const TranscriberConfiguration&) = default;
};

struct TranscriptionResult {
  bool isFinal = false;
  std::string text;
  // Present when the configuration asked for audioTimeRange.
  std::optional<MediaTimeRange> range;
  // Filled only when the configuration asked for alternativeTranscriptions.
  std::vector<std::string> alternatives;
};

// The results of one transcriber, in order; single consumer.
class ResultSequence {
 public:
  virtual ~ResultSequence() = default;
  // Blocks until the next result arrives (a value), the sequence ends (no value), it fails, or
  // `stop` is requested (fails with common::kErrCanceled).
  virtual common::Result<std::optional<TranscriptionResult>> next(std::stop_token stop) = 0;
};

// A transcriber module for one locale and configuration.
class SpeechTranscriber {
 public:
  virtual ~SpeechTranscriber() = default;
  virtual const Locale& locale() const = 0;
  virtual const TranscriberConfiguration& configuration() const = 0;
  virtual ResultSequence& results() = 0;
};

using SpeechModules = std::vector<std::shared_ptr<SpeechTranscriber>>;

// The asset inventory's answer for a set of modules. Other values than these four can occur and
// must be handled by callers.
enum class AssetStatus : int { unsupported = 0, supported = 1, downloading = 2, installed = 3 };

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  // Returns once the assets are installed.
  virtual common::Result<void> downloadAndInstall() = 0;
};

// An audio file open for reading; what it offers is the layer's own business.
class AudioFile {
 public:
  virtual ~AudioFile() = default;
};

struct SpeechAnalyzerOptions {};

// Drives its modules over audio.
class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;
  // Feeds the whole file; returns the time of its last sample, or none (no audio at all).
  virtual common::Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) = 0;
  // Delivers every result up to `through` as final and ends the modules' result sequences.
  virtual common::Result<void> finalizeAndFinish(MediaTime through) = 0;
  // Stops at once and ends the result sequences after what was already delivered.
  virtual void cancelAndFinishNow() = 0;
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;

  virtual bool isAvailable() = 0;
  virtual std::vector<Locale> supportedLocales() = 0;
  // The supported locale that serves `locale` (e.g. "en" is served by "en-US"), or none.
  virtual std::optional<Locale> supportedLocale(const Locale& equivalentTo) = 0;
  // The layer's time-indexed transcription settings, alternatives included.
  virtual TranscriberConfiguration timeIndexedTranscriptionWithAlternatives() = 0;
  virtual std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberConfiguration& configuration) = 0;

  virtual AssetStatus status(const SpeechModules& modules) = 0;
  // None when nothing has to be installed.
  virtual common::Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const SpeechModules& modules) = 0;

  virtual common::Result<std::unique_ptr<AudioFile>> openAudioFile(const Url& url) = 0;
  virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechModules& modules,
                                                       const SpeechAnalyzerOptions& options) = 0;

  // The message shown to the user for one of this layer's errors.
  virtual std::string localizedDescription(const common::Error& error) = 0;
};

}  // namespace speech

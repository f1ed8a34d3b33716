/*
 * Connects the speech-service interface to a ModelStore, a Recognizer and FFmpeg audio files. A
 * transcriber owns a result queue; an analyzer reads samples from an audio file, feeds them in
 * chunks to its decoder and pushes each hypothesis into that queue, from which a reader on another
 * thread takes results. The analyzer loads its decoder on first use and keeps it until destroyed,
 * when the decoder passes to a pool shared with the service. Audio is analysed first and finalized
 * afterwards, because ending the results closes the queue for good.
 */
#include "q7-apple-speech/platform/pocketsphinx_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "q7-apple-speech/platform/audio_file.h"
#include "q7-apple-speech/platform/recognizer.h"

namespace speech::platform {
namespace {

// Samples per call into the decoder (128 ms); utterance ends are noticed at this granularity.
constexpr std::size_t kChunkSamples = 2048;

// Results handed from the analyzer's thread to the reader of the sequence.
class ResultQueue final : public ResultSequence {
 public:
  // Results arriving after finish() are dropped, so a decoder still busy during a cancellation
  // cannot add to a sequence that has ended.
  void push(TranscriptionResult result) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      items_.push_back(std::move(result));
    }
    // Notifying after the lock is released keeps the woken reader from blocking at once on the
    // same mutex.
    cv_.notify_all();
  }

  // Ends the sequence after the results already pushed.
  void finish() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // Queued results come first, even when the sequence has ended or a stop was requested. An empty
  // optional marks the end, and the cancellation error is returned only when the stop request
  // found nothing queued and the sequence still open.
  common::Result<std::optional<TranscriptionResult>> next(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // Waiting with a stop token is a feature of condition_variable_any, not of condition_variable.
    // The wait also returns when a stop is requested, so the state must be examined again below.
    cv_.wait(lock, stop, [this] { return !items_.empty() || ended_; });
    if (!items_.empty()) {
      auto result = std::move(items_.front());
      items_.pop_front();
      return std::optional<TranscriptionResult>(std::move(result));
    }
    if (ended_) return std::optional<TranscriptionResult>();
    return common::Error("The operation was cancelled.", &common::kErrCanceled);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<TranscriptionResult> items_;
  bool ended_ = false;
};

// Both accessors lead to one queue: the reader sees it as a ResultSequence through results(),
// while the analyzer uses queue() to push and finish.
class PocketsphinxTranscriber final : public SpeechTranscriber {
 public:
  PocketsphinxTranscriber(Locale locale, TranscriberConfiguration configuration)
      : locale_(std::move(locale)), configuration_(configuration) {}

  const Locale& locale() const override { return locale_; }
  const TranscriberConfiguration& configuration() const override { return configuration_; }
  ResultSequence& results() override { return queue_; }
  ResultQueue& queue() { return queue_; }

 private:
  Locale locale_;
  TranscriberConfiguration configuration_;
  ResultQueue queue_;
};

class InstallationRequest final : public AssetInstallationRequest {
 public:
  InstallationRequest(std::shared_ptr<const ModelStore> store, Locale locale)
      : store_(std::move(store)), locale_(std::move(locale)) {}
  common::Result<void> downloadAndInstall() override { return store_->install(locale_); }

 private:
  // Shared ownership keeps the store alive for a request that outlives the service.
  std::shared_ptr<const ModelStore> store_;
  Locale locale_;
};

}  // namespace

// Loaded decoders whose analyzers are gone. Freeing a language model takes tens of
// milliseconds, so a one-shot program hands that to the process's end instead of paying it
// before its answer; the service frees them when it is destroyed. Any thread.
class PocketsphinxSpeechService::RetiredDecoders {
 public:
  void keep(std::unique_ptr<Recognizer> recognizer) {
    // An analyzer that never loaded a decoder hands over null.
    if (!recognizer) return;
    std::lock_guard lock(mu_);
    kept_.push_back(std::move(recognizer));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Recognizer>> kept_;
};

namespace {

class PocketsphinxAnalyzer final : public SpeechAnalyzer {
 public:
  PocketsphinxAnalyzer(std::shared_ptr<const ModelStore> store, SpeechModules modules,
                       std::shared_ptr<PocketsphinxSpeechService::RetiredDecoders> retired)
      : store_(std::move(store)), modules_(std::move(modules)), retired_(std::move(retired)) {}

  // Ending the results first wakes a reader still waiting in next(), which would otherwise wait on
  // a queue that nobody fills any more.
  ~PocketsphinxAnalyzer() override {
    endResults();
    retired_->keep(std::move(recognizer_));
  }

  // Can be called for several files before finishing: the decoder stays loaded and the last
  // utterance stays open until finalizeAndFinish(). Returns the file's position after the last
  // read, or an empty optional when that is zero.
  common::Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) override {
    if (finished_) return common::Error("The speech analyzer has already finished.");
    PocketsphinxTranscriber* transcriber = onlyTranscriber();
    auto* audio = dynamic_cast<FfmpegAudioFile*>(&file);
    if (transcriber == nullptr || audio == nullptr) {
      return common::Error("The speech analyzer was given modules or audio of another kind.");
    }
    // Loading waits for the first audio, so a missing model is reported here and not by
    // makeAnalyzer(). After a failure recognizer_ stays null and another call tries again.
    if (!recognizer_) {
      auto files = modelFor(transcriber->locale());
      if (!files) return files.error();
      auto loaded = Recognizer::load(*files);
      if (!loaded) return loaded.error();
      recognizer_ = std::move(*loaded);
    }

    const auto& configuration = transcriber->configuration();
    const bool partials = configuration.reportingOptions.contains(ReportingOption::volatileResults);
    const Recognizer::Sink sink = [this, transcriber](Hypothesis h) { deliver(*transcriber, h); };
    std::vector<std::int16_t> pending;
    std::size_t used = 0;
    for (bool more = true; more;) {
      auto read = audio->read(pending);
      if (!read) return read.error();
      more = *read;
      // With 5000 samples pending, two chunks of 2048 are fed and 904 stay for the next read. If
      // that was the last read, the 904 go in as a short final chunk.
      while (pending.size() - used >= kChunkSamples || (!more && used < pending.size())) {
        const auto n = std::min(kChunkSamples, pending.size() - used);
        if (auto fed = recognizer_->process({pending.data() + used, n}, partials, sink); !fed) {
          return fed.error();
        }
        used += n;
        // Checked after each chunk, so a cancellation takes effect without waiting for the end of
        // the file.
        if (cancelled_) return common::Error("The operation was cancelled.", &common::kErrCanceled);
      }
      // The used samples are removed once per read, not once per chunk, so the remainder is moved
      // only once.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
    }
    const MediaTime end = audio->position();
    if (end.value == 0) return std::optional<MediaTime>();
    return std::optional<MediaTime>(end);
  }

  common::Result<void> finalizeAndFinish(MediaTime) override {
    // Everything fed has been analysed, so finalizing through the last sample ends the open
    // utterance.
    if (recognizer_ && !finished_) {
      // Not null here: recognizer_ is set only after analyzeSequence() has checked the
      // transcriber, and modules_ does not change.
      PocketsphinxTranscriber* transcriber = onlyTranscriber();
      auto ended =
          recognizer_->finish([this, transcriber](Hypothesis h) { deliver(*transcriber, h); });
      if (!ended) return ended;
    }
    // Must follow finish(), whose last hypotheses would be dropped by a queue that has already
    // ended.
    endResults();
    return {};
  }

  // The reader still gets the results queued so far and then the end of the sequence, not an
  // error; the error goes to the caller of analyzeSequence().
  void cancelAndFinishNow() override {
    cancelled_ = true;
    endResults();
  }

 private:
  PocketsphinxTranscriber* onlyTranscriber() const {
    if (modules_.size() != 1) return nullptr;
    return dynamic_cast<PocketsphinxTranscriber*>(modules_[0].get());
  }

  common::Result<ModelFiles> modelFor(const Locale& locale) const {
    // A transcriber may carry a looser locale such as "en". It is resolved to the store's own,
    // because installedFiles() accepts only known locales.
    const auto served = store_->equivalent(locale);
    if (!served) {
      return common::Error("Speech recognition is not supported for " + locale.identifier() + ".");
    }
    auto files = store_->installedFiles(*served);
    if (!files) {
      return common::Error("The speech model for " + served->identifier() + " is not installed.");
    }
    return *files;
  }

  void deliver(PocketsphinxTranscriber& transcriber, const Hypothesis& h) {
    TranscriptionResult result;
    result.isFinal = h.isFinal;
    result.text = h.text;
    if (transcriber.configuration().attributeOptions.contains(AttributeOption::audioTimeRange)) {
      // The second member is a length, not an end: samples 16000 to 40000 give a start of 16000
      // and a duration of 24000.
      result.range = MediaTimeRange{{h.startSample, kRecognizerSampleRate},
                                    {h.endSample - h.startSample, kRecognizerSampleRate}};
    }
    transcriber.queue().push(std::move(result));
  }

  // Repeating this is harmless, which matters because the destructor runs it again after a finish
  // or a cancellation.
  void endResults() {
    finished_ = true;
    for (const auto& module : modules_) {
      if (auto* t = dynamic_cast<PocketsphinxTranscriber*>(module.get())) t->queue().finish();
    }
  }

  std::shared_ptr<const ModelStore> store_;
  SpeechModules modules_;
  std::shared_ptr<PocketsphinxSpeechService::RetiredDecoders> retired_;
  std::unique_ptr<Recognizer> recognizer_;
  std::atomic<bool> cancelled_ = false;
  bool finished_ = false;
};

}  // namespace

PocketsphinxSpeechService::PocketsphinxSpeechService(ModelSettings settings)
    : store_(std::make_shared<const ModelStore>(std::move(settings))),
      retired_(std::make_shared<RetiredDecoders>()) {}

PocketsphinxSpeechService::~PocketsphinxSpeechService() = default;

bool PocketsphinxSpeechService::isAvailable() { return store_->anyRootExists(); }

std::vector<Locale> PocketsphinxSpeechService::supportedLocales() { return store_->knownLocales(); }

std::optional<Locale> PocketsphinxSpeechService::supportedLocale(const Locale& equivalentTo) {
  return store_->equivalent(equivalentTo);
}

// These options steer the analyzer: volatileResults makes it ask the decoder for unfinished
// hypotheses, and audioTimeRange makes deliver() fill in the range.
TranscriberConfiguration PocketsphinxSpeechService::timeIndexedTranscriptionWithAlternatives() {
  return {{},
          {ReportingOption::volatileResults, ReportingOption::alternativeTranscriptions},
          {AttributeOption::audioTimeRange}};
}

std::shared_ptr<SpeechTranscriber> PocketsphinxSpeechService::makeTranscriber(
    const Locale& locale, const TranscriberConfiguration& configuration) {
  return std::make_shared<PocketsphinxTranscriber>(locale, configuration);
}

AssetStatus PocketsphinxSpeechService::status(const SpeechModules& modules) {
  // The modules' assets are as ready as the least ready of them.
  auto overall = AssetStatus::installed;
  for (const auto& module : modules) {
    const auto s = store_->status(module->locale());
    // Relies on the numeric order of AssetStatus running from least to most ready; reordering the
    // enumerators would change the outcome. Without modules the answer is installed.
    if (static_cast<int>(s) < static_cast<int>(overall)) overall = s;
  }
  return overall;
}

// A null pointer in a successful result means that everything is installed already, so callers
// must test for it before using the request.
common::Result<std::unique_ptr<AssetInstallationRequest>>
PocketsphinxSpeechService::assetInstallationRequest(const SpeechModules& modules) {
  std::vector<Locale> missing;
  for (const auto& module : modules) {
    const auto s = store_->status(module->locale());
    if (s == AssetStatus::unsupported) {
      return common::Error("No speech model is known for " + module->locale().identifier() + ".");
    }
    // A model that is still downloading counts as missing too.
    if (s != AssetStatus::installed) missing.push_back(module->locale());
  }
  if (missing.empty()) return std::unique_ptr<AssetInstallationRequest>();
  if (missing.size() > 1) {
    return common::Error("Speech models can be installed for one locale at a time.");
  }
  // Checked before a request is made, so the caller learns of it here and not from
  // downloadAndInstall().
  if (!store_->hasAssetSource()) return noAssetSourceError(missing[0]);
  return std::unique_ptr<AssetInstallationRequest>(
      std::make_unique<InstallationRequest>(store_, missing[0]));
}

common::Result<std::unique_ptr<AudioFile>> PocketsphinxSpeechService::openAudioFile(
    const Url& url) {
  auto file = FfmpegAudioFile::open(url.path());
  if (!file) return file.error();
  // Callers see only the interface; analyzeSequence() casts back to FfmpegAudioFile and refuses
  // other kinds.
  return std::unique_ptr<AudioFile>(std::move(*file));
}

std::unique_ptr<SpeechAnalyzer> PocketsphinxSpeechService::makeAnalyzer(
    const SpeechModules& modules, const SpeechAnalyzerOptions&) {
  // The analyzer shares the store and the decoder pool, so it can outlive the service and still
  // hand over its decoder. The options are not used.
  return std::make_unique<PocketsphinxAnalyzer>(store_, modules, retired_);
}

std::string PocketsphinxSpeechService::localizedDescription(const common::Error& error) {
  return error.text();
}

}  // namespace speech::platform

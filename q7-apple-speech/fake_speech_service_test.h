// A scripted speech service for the engine's and the command line's tests: it answers from a
// script and records the calls it receives, in order.
//
// The results sequence behaves like the platform's: it delivers what the analyzer produced, ends
// when the analyzer finishes, fails when the script says so, and otherwise stays open until its
// reader is cancelled. The analyzer insists that the results are being read before it feeds
// anything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "q7-apple-speech/speech_service.h"

namespace speech::testing {

// The last two fields stay empty because the engine reads only the final flag and the text.
inline TranscriptionResult Final(std::string text) { return {true, std::move(text), {}, {}}; }
inline TranscriptionResult Partial(std::string text) { return {false, std::move(text), {}, {}}; }

// The defaults describe a run in which everything works, so a test sets only what it wants to
// differ. An empty error field means that step succeeds.
struct FakeScript {
  bool available = true;
  std::vector<std::string> locales;
  // Caller's identifier (after parsing) -> identifier of the supported locale serving it.
  std::map<std::string, std::string> equivalents;
  AssetStatus status = AssetStatus::installed;
  // When false, the request call succeeds with a null pointer, which is different from
  // `requestError`.
  bool returnsInstallationRequest = true;
  std::optional<common::Error> requestError;
  std::optional<common::Error> installError;
  std::optional<common::Error> openError;

  // Analysis: results delivered while the file is fed, then at finalization.
  std::vector<TranscriptionResult> resultsWhileFeeding;
  std::vector<TranscriptionResult> resultsAtFinalize;
  // Returned by a successful feeding; resetting it plays audio for which no last sample time is
  // known.
  std::optional<MediaTime> lastSampleTime = MediaTime{48000, 16000};
  std::optional<common::Error> analyzeError;
  std::optional<common::Error> finalizeError;
  // Makes the results sequence fail after the results delivered while feeding.
  std::optional<common::Error> resultsError;
};

// The log has a lock because the engine's reader thread writes to it too; the other records are
// touched only by the thread that calls the service. A transcriber must be made before an analyzer
// is used, since the analyzer reaches its sequence through `transcriber_`.
class FakeSpeechService final : public SpeechService {
 public:
  explicit FakeSpeechService(FakeScript script) : script_(std::move(script)) {}

  // Returns a copy made under the lock, so a test can keep it while further calls are logged.
  std::vector<std::string> calls() const {
    std::lock_guard lock(log_->mu);
    return log_->calls;
  }
  const std::vector<TranscriberConfiguration>& configurations() const { return configurations_; }
  const std::vector<std::string>& transcriberLocales() const { return transcriberLocales_; }
  const std::vector<std::string>& openedPaths() const { return openedPaths_; }

  bool isAvailable() override {
    record("isAvailable");
    return script_.available;
  }
  std::vector<Locale> supportedLocales() override {
    record("supportedLocales");
    std::vector<Locale> out;
    for (const auto& id : script_.locales) out.emplace_back(id);
    return out;
  }
  // Looks up the parsed identifier: a caller's "de_de" is searched as "de-DE", so keys in the
  // script must be in that form.
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override {
    record("supportedLocale " + equivalentTo.identifier());
    auto it = script_.equivalents.find(equivalentTo.identifier());
    if (it == script_.equivalents.end()) return std::nullopt;
    return Locale(it->second);
  }
  // Includes alternative transcriptions on purpose of the tests: the engine's removal of that
  // option could not be observed otherwise.
  TranscriberConfiguration timeIndexedTranscriptionWithAlternatives() override {
    return {{TranscriptionOption::etiquetteReplacements},
            {ReportingOption::volatileResults, ReportingOption::alternativeTranscriptions},
            {AttributeOption::audioTimeRange, AttributeOption::transcriptionConfidence}};
  }
  std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberConfiguration& configuration) override {
    record("makeTranscriber " + locale.identifier());
    configurations_.push_back(configuration);
    transcriberLocales_.push_back(locale.identifier());
    // Only the latest transcriber is remembered, and every analyzer feeds that one. The log is
    // shared with its sequence, which records what the reader sees.
    transcriber_ = std::make_shared<Transcriber>(locale, configuration, log_);
    return transcriber_;
  }
  AssetStatus status(const SpeechModules& modules) override {
    record("status " + std::to_string(modules.size()));
    return script_.status;
  }
  common::Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const SpeechModules&) override {
    record("assetInstallationRequest");
    // A scripted error wins over a missing request when both are set.
    if (script_.requestError) return *script_.requestError;
    if (!script_.returnsInstallationRequest) return std::unique_ptr<AssetInstallationRequest>();
    return std::unique_ptr<AssetInstallationRequest>(new Request(*this));
  }
  common::Result<std::unique_ptr<AudioFile>> openAudioFile(const Url& url) override {
    record("openAudioFile");
    // Recorded before the scripted failure, so a path that fails to open is listed as well.
    openedPaths_.push_back(url.path());
    if (script_.openError) return *script_.openError;
    return std::make_unique<AudioFile>();
  }
  // Of the modules only the count is used, for the log.
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechModules& modules,
                                               const SpeechAnalyzerOptions&) override {
    record("makeAnalyzer " + std::to_string(modules.size()));
    return std::make_unique<Analyzer>(*this);
  }
  // The mark shows in a test's output which messages went through this call.
  std::string localizedDescription(const common::Error& error) override {
    return "localized: " + error.text();
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
  };

  void record(std::string call) { Record(*log_, std::move(call)); }
  // Static so that `Sequence`, which holds only the log and not the service, can use it too.
  static void Record(Log& log, std::string call) {
    std::lock_guard lock(log.mu);
    log.calls.push_back(std::move(call));
  }

  // A queue between the analyzer on the caller's thread and the reader on the collector's. `next`
  // logs while holding `mu_`, so the log's lock is taken second; code holding the log's lock must
  // not call into a sequence.
  class Sequence final : public ResultSequence {
   public:
    explicit Sequence(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    common::Result<std::optional<TranscriptionResult>> next(std::stop_token stop) override {
      std::unique_lock lock(mu_);
      // Tells `awaitReader` that reading has begun. It is never reset, so one call to `next` is
      // enough for the whole run.
      readerWaiting_ = true;
      cv_.notify_all();
      // Wakes for an item, the end, a failure or a stop request; with a stop it returns even if
      // none of the others holds.
      cv_.wait(lock, stop, [this] { return !items_.empty() || ended_ || error_; });
      // The stop is checked first, so a cancelled reader gets no more results even if some are
      // queued.
      if (stop.stop_requested()) {
        Record(*log_, "collector cancelled");
        return common::Error("cancelled", &common::kErrCanceled);
      }
      // Items come before the error and the error before the end. Results pushed ahead of `fail`
      // or `end` are thus still delivered, and a failure is still reported when the sequence has
      // been ended after it.
      if (!items_.empty()) {
        auto r = std::move(items_.front());
        items_.pop_front();
        return std::optional<TranscriptionResult>(std::move(r));
      }
      if (error_) {
        Record(*log_, "collector failed");
        return *error_;
      }
      Record(*log_, "collector ended");
      return std::optional<TranscriptionResult>();
    }

    void push(const TranscriptionResult& r) {
      std::lock_guard lock(mu_);
      items_.push_back(r);
      cv_.notify_all();
    }
    void end() {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    void fail(common::Error e) {
      std::lock_guard lock(mu_);
      error_ = std::move(e);
      cv_.notify_all();
    }
    // Waits at most five seconds, so an engine that feeds before it reads gets an error instead of
    // a hanging test. It returns false on timeout.
    bool awaitReader() {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return readerWaiting_; });
    }

   private:
    std::shared_ptr<Log> log_;
    std::mutex mu_;
    // The `_any` variant is needed because only it can wait with a stop token.
    std::condition_variable_any cv_;
    std::deque<TranscriptionResult> items_;
    bool ended_ = false;
    bool readerWaiting_ = false;
    std::optional<common::Error> error_;
  };

  class Transcriber final : public SpeechTranscriber {
   public:
    Transcriber(Locale locale, TranscriberConfiguration configuration, std::shared_ptr<Log> log)
        : locale_(std::move(locale)), configuration_(configuration), sequence_(std::move(log)) {}
    const Locale& locale() const override { return locale_; }
    const TranscriberConfiguration& configuration() const override { return configuration_; }
    ResultSequence& results() override { return sequence_; }
    Sequence& sequence() { return sequence_; }

   private:
    Locale locale_;
    TranscriberConfiguration configuration_;
    Sequence sequence_;
  };

  class Request final : public AssetInstallationRequest {
   public:
    explicit Request(FakeSpeechService& service) : service_(service) {}
    common::Result<void> downloadAndInstall() override {
      service_.record("downloadAndInstall");
      if (service_.script_.installError) return *service_.script_.installError;
      return {};
    }

   private:
    FakeSpeechService& service_;
  };

  class Analyzer final : public SpeechAnalyzer {
   public:
    explicit Analyzer(FakeSpeechService& service) : service_(service) {}
    // Pushes the results, then the sequence failure if one is scripted, and only then returns its
    // own error or the last sample time. It never ends the sequence; that is left to
    // `finalizeAndFinish` and `cancelAndFinishNow`.
    common::Result<std::optional<MediaTime>> analyzeSequence(AudioFile&) override {
      service_.record("analyzeSequence");
      auto& sequence = service_.transcriber_->sequence();
      if (!sequence.awaitReader()) return common::Error("nobody reads the results");
      for (const auto& r : service_.script_.resultsWhileFeeding) sequence.push(r);
      if (service_.script_.resultsError) sequence.fail(*service_.script_.resultsError);
      if (service_.script_.analyzeError) return *service_.script_.analyzeError;
      return service_.script_.lastSampleTime;
    }
    common::Result<void> finalizeAndFinish(MediaTime through) override {
      service_.record("finalizeAndFinish " + std::to_string(through.value) + "/" +
                      std::to_string(through.timescale));
      // Returns before the sequence is ended, so after a failed finalization the reader waits
      // until it is cancelled.
      if (service_.script_.finalizeError) return *service_.script_.finalizeError;
      auto& sequence = service_.transcriber_->sequence();
      for (const auto& r : service_.script_.resultsAtFinalize) sequence.push(r);
      sequence.end();
      return {};
    }
    // Ends the sequence without the results scripted for finalization, while those already queued
    // stay readable. Calling it after a regular end only sets the same flag again.
    void cancelAndFinishNow() override {
      service_.record("cancelAndFinishNow");
      service_.transcriber_->sequence().end();
    }

   private:
    FakeSpeechService& service_;
  };

  FakeScript script_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::vector<TranscriberConfiguration> configurations_;
  std::vector<std::string> transcriberLocales_;
  std::vector<std::string> openedPaths_;
  // Shared with the engine, so the sequence outlives the engine's own handle and later analyzer
  // calls still find it.
  std::shared_ptr<Transcriber> transcriber_;
};

}  // namespace speech::testing

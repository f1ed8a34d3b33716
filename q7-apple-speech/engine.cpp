/*
 * Runs the speech operations against a `SpeechService` and turns its answers into results or
 * errors. Each operation checks availability first and stops at the first failure. Transcription
 * feeds audio on the caller's thread while a `Collector` reads results on another, and the two
 * meet again in `await`, which has to happen before the transcriber goes away. `Failure` travels
 * inside a `common::Error`: the kind's address tells which case it is, and the message text
 * carries the locale.
 */
#include "q7-apple-speech/engine.h"

#include <thread>
#include <utility>

#include "common/space.h"

namespace speech {
namespace {

using Failure = AppleSpeechEngine::Failure;

// `Failure::from` compares the addresses of these objects, not their names, so each must stay a
// single object with one address.
constexpr common::ErrorKind kUnsupportedLocale{"unsupportedLocale"};
constexpr common::ErrorKind kUnavailable{"unavailable"};
constexpr common::ErrorKind kUnknownAssetStatus{"unknownAssetStatus"};
// Shared by the code that writes the message and the code that cuts the locale back out of it, so
// both change together.
constexpr std::string_view kUnsupportedLocalePrefix = "Locale not supported: ";

// Reads a transcriber's results on its own thread and keeps the final texts.
class Collector {
 public:
  // The thread starts here and holds `this` and `results`, so the collector must stay where it is
  // and `results` must outlive the thread.
  explicit Collector(ResultSequence& results)
      : thread_([this, &results](std::stop_token stop) { outcome_ = Collect(results, stop); }) {}

  // Only signals the stop; `await` is still needed to know that the reader has ended.
  void cancel() { thread_.request_stop(); }
  // REQUIRES: called once.
  common::Result<std::vector<std::string>> await() {
    // Joining first makes the thread's write to `outcome_` visible here, which is why no lock is
    // needed.
    thread_.join();
    return std::move(outcome_);
  }

 private:
  static common::Result<std::vector<std::string>> Collect(ResultSequence& results,
                                                          std::stop_token stop) {
    std::vector<std::string> pieces;
    while (true) {
      // Three outcomes: an error discards the pieces gathered so far, an empty optional is the
      // regular end, and a value is one more result.
      auto next = results.next(stop);
      if (!next) return next.error();
      if (!next->has_value()) return pieces;
      const TranscriptionResult& result = **next;
      if (!result.isFinal) continue;
      const auto text = common::TrimSpace(result.text);
      // Blank texts are dropped after trimming so that joining cannot produce doubled blanks.
      // Finals "  go forward\n", " \t\r\n " and "ten" leave two pieces.
      if (!text.empty()) pieces.emplace_back(text);
    }
  }

  // Declared before the thread so that it exists when the thread starts writing it.
  common::Result<std::vector<std::string>> outcome_;
  // Being the last member, it is destroyed first: `std::jthread` requests a stop and joins while
  // `outcome_` still exists.
  std::jthread thread_;
};

std::string Join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out.append(separator);
    out.append(piece);
  }
  return out;
}

}  // namespace

std::string Failure::errorDescription() const {
  switch (kind) {
    case Case::unsupportedLocale:
      return std::string(kUnsupportedLocalePrefix) + locale;
    case Case::unavailable:
      return "Speech transcription is not available.";
    case Case::unknownAssetStatus:
      return "Unknown asset inventory status.";
  }
  return {};
}

// The case's value indexes the table, so its order must follow the enum's declaration:
// `unavailable` is 1 and picks `&kUnavailable`.
common::Error Failure::error() const {
  static constexpr const common::ErrorKind* kKinds[] = {&kUnsupportedLocale, &kUnavailable,
                                                        &kUnknownAssetStatus};
  return common::Error(errorDescription(), kKinds[static_cast<int>(kind)]);
}

// Errors of other kinds give `nullopt`. For an unsupported locale the prefix is cut off, so
// "Locale not supported: de_de" gives back "de_de"; this relies on the text written by
// `errorDescription`.
std::optional<Failure> Failure::from(const common::Error& error) {
  if (error.kind() == &kUnsupportedLocale) {
    return unsupportedLocale(error.text().substr(kUnsupportedLocalePrefix.size()));
  }
  if (error.kind() == &kUnavailable) return unavailable();
  if (error.kind() == &kUnknownAssetStatus) return unknownAssetStatus();
  return std::nullopt;
}

common::Error fileReadUnsupportedSchemeError() {
  return common::Error(
      "The file couldn\u2019t be opened because the specified URL type isn\u2019t supported.");
}

bool AppleSpeechEngine::isAvailable(SpeechService& service) { return service.isAvailable(); }

// Sharing this between `prepare` and `transcribe` means the assets are checked for the same
// options that transcription later uses.
TranscriberConfiguration AppleSpeechEngine::transcriberConfiguration(SpeechService& service) {
  auto configuration = service.timeIndexedTranscriptionWithAlternatives();
  configuration.reportingOptions.remove(ReportingOption::alternativeTranscriptions);
  return configuration;
}

common::Result<std::vector<std::string>> AppleSpeechEngine::supportedLocales(
    SpeechService& service) {
  if (!service.isAvailable()) return Failure::unavailable().error();
  std::vector<std::string> identifiers;
  for (const Locale& locale : service.supportedLocales()) {
    identifiers.push_back(locale.identifier());
  }
  return identifiers;
}

common::Result<std::string> AppleSpeechEngine::prepare(SpeechService& service,
                                                       std::string_view locale) {
  if (!service.isAvailable()) return Failure::unavailable().error();
  const auto equivalent = service.supportedLocale(Locale(locale));
  if (!equivalent) return Failure::unsupportedLocale(std::string(locale)).error();

  // This transcriber is never fed; it only tells the service which assets are meant.
  const SpeechModules modules{
      service.makeTranscriber(*equivalent, transcriberConfiguration(service))};
  switch (service.status(modules)) {
    case AssetStatus::unsupported:
      return Failure::unsupportedLocale(std::string(locale)).error();
    case AssetStatus::supported:
    // A download already under way takes the same path as one not yet begun. A null request is a
    // success with nothing left to install.
    case AssetStatus::downloading: {
      auto request = service.assetInstallationRequest(modules);
      if (!request) return request.error();
      if (*request) {
        if (auto installed = (*request)->downloadAndInstall(); !installed) {
          return installed.error();
        }
      }
      break;
    }
    case AssetStatus::installed:
      break;
    // Catches values outside the named states, which a cast can produce.
    default:
      return Failure::unknownAssetStatus().error();
  }
  return common::Result<std::string>(boost::system::in_place_value, equivalent->identifier());
}

common::Result<std::string> AppleSpeechEngine::transcribe(SpeechService& service,
                                                          std::string_view locale,
                                                          const Url& file) {
  if (!service.isAvailable()) return Failure::unavailable().error();
  if (!file.isFileURL()) return fileReadUnsupportedSchemeError();
  auto audio = service.openAudioFile(file);
  if (!audio) return audio.error();

  // The locale is used as given, without the lookup `prepare` makes.
  auto transcriber = service.makeTranscriber(Locale(locale), transcriberConfiguration(service));
  auto analyzer = service.makeAnalyzer({transcriber}, SpeechAnalyzerOptions{});

  // Reading starts before any audio is fed, so no result can be missed.
  Collector collector(transcriber->results());
  // Folds feeding and finishing into one outcome. Without a last sample time there is nothing to
  // finalize through, so the analyzer is cancelled and the results delivered so far still count as
  // success.
  auto analyzed = [&]() -> common::Result<void> {
    auto lastSample = analyzer->analyzeSequence(**audio);
    if (!lastSample) return lastSample.error();
    if (*lastSample) return analyzer->finalizeAndFinish(**lastSample);
    analyzer->cancelAndFinishNow();
    return {};
  }();
  if (!analyzed) {
    // The stop comes before the analyzer is cancelled, so the reader learns of it first. Waiting
    // then keeps the thread from outliving the transcriber, and its own outcome is ignored because
    // the analysis error takes precedence.
    collector.cancel();
    analyzer->cancelAndFinishNow();
    (void)collector.await();
    return analyzed.error();
  }
  // Blocks until the sequence ends, so the analyzer must have been finished or cancelled by now.
  auto pieces = collector.await();
  if (!pieces) {
    analyzer->cancelAndFinishNow();
    return pieces.error();
  }
  return common::Result<std::string>(boost::system::in_place_value, Join(*pieces, " "));
}

}  // namespace speech

// The engine's logic over a scripted service: the order of calls, the options, the asset states,
// the choice and joining of results and the failure paths.
#include "q7-apple-speech/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "q7-apple-speech/fake_speech_service_test.h"

namespace speech {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeScript;
using testing::FakeSpeechService;
using testing::Final;
using ::testing::Not;
using testing::Partial;
using Failure = AppleSpeechEngine::Failure;

const Url kFile = Url::fileURLWithPath("/audio/clip.wav");

// The script for a run that succeeds: the asset status keeps its default, `installed`. German has
// no equivalent, which the unsupported-locale test relies on.
FakeScript Installed() {
  FakeScript s;
  s.locales = {"en-US", "fr-FR"};
  s.equivalents = {{"en", "en-US"}, {"en-US", "en-US"}};
  return s;
}

// Gives `nullopt` for an error that is not the engine's own, so comparing with a case fails
// cleanly instead of reading an empty optional.
std::optional<Failure::Case> FailureCase(const common::Error& e) {
  auto f = Failure::from(e);
  return f ? std::optional(f->kind) : std::nullopt;
}

// The log holds four entries: one from `isAvailable` itself and one from each of the three
// operations, which must stop right there.
TEST(EngineTest, UnavailableFailsEveryOperationBeforeAskingAnythingElse) {
  FakeScript script = Installed();
  script.available = false;
  FakeSpeechService service(script);

  EXPECT_FALSE(AppleSpeechEngine::isAvailable(service));
  auto locales = AppleSpeechEngine::supportedLocales(service);
  auto prepared = AppleSpeechEngine::prepare(service, "en-US");
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  for (const common::Error& e : {locales.error(), prepared.error(), transcript.error()}) {
    EXPECT_EQ(FailureCase(e), Failure::Case::unavailable);
    EXPECT_EQ(e.text(), "Speech transcription is not available.");
  }
  EXPECT_THAT(service.calls(),
              ElementsAre("isAvailable", "isAvailable", "isAvailable", "isAvailable"));
}

// Spelling is normalized, "en-us" to "en-US" and "zh_Hant_TW" to "zh-Hant-TW", but the order is
// left alone: French stays first although it would sort after English.
TEST(EngineTest, SupportedLocalesAreBcp47InServiceOrder) {
  FakeScript script;
  script.locales = {"fr_FR", "en-us", "zh_Hant_TW"};
  FakeSpeechService service(script);
  auto locales = AppleSpeechEngine::supportedLocales(service);
  ASSERT_TRUE(locales) << locales.error().text();
  EXPECT_THAT(*locales, ElementsAre("fr-FR", "en-US", "zh-Hant-TW"));
}

// The transcriber is made for the equivalent "en-US", not for the requested "en". In "status 1"
// the number is the count of modules asked about, not the asset status.
TEST(EngineTest, PrepareReturnsTheEquivalentLocaleAndDownloadsNothingWhenInstalled) {
  FakeSpeechService service(Installed());
  auto prepared = AppleSpeechEngine::prepare(service, "en");
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(*prepared, "en-US");
  EXPECT_THAT(service.transcriberLocales(), ElementsAre("en-US"));
  EXPECT_THAT(service.calls(), ElementsAre("isAvailable", "supportedLocale en",
                                           "makeTranscriber en-US", "status 1"));
}

// `downloading` must not be taken as done: it leads to the same request and installation as
// `supported`, with the same six calls.
TEST(EngineTest, PrepareInstallsForSupportedAndDownloading) {
  for (auto status : {AssetStatus::supported, AssetStatus::downloading}) {
    FakeScript script = Installed();
    script.status = status;
    FakeSpeechService service(script);
    auto prepared = AppleSpeechEngine::prepare(service, "en-US");
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(*prepared, "en-US");
    EXPECT_THAT(service.calls(),
                ElementsAre("isAvailable", "supportedLocale en-US", "makeTranscriber en-US",
                            "status 1", "assetInstallationRequest", "downloadAndInstall"));
  }
}

// A null request is a successful answer from the service, so `prepare` has to test the pointer
// before using it and still return the locale.
TEST(EngineTest, PrepareWithoutInstallationRequestSucceeds) {
  FakeScript script = Installed();
  script.status = AssetStatus::supported;
  script.returnsInstallationRequest = false;
  FakeSpeechService service(script);
  EXPECT_EQ(AppleSpeechEngine::prepare(service, "en-US").value(), "en-US");
  EXPECT_THAT(service.calls(), Not(Contains("downloadAndInstall")));
}

// The error can come from asking for the request or from running it. In both cases it keeps its
// text and is not turned into one of the engine's failures, so `Failure::from` finds nothing.
TEST(EngineTest, PreparePassesInstallationFailuresOnUnchanged) {
  const common::Error denied("Permission denied");
  for (bool inRequest : {true, false}) {
    FakeScript script = Installed();
    script.status = AssetStatus::supported;
    (inRequest ? script.requestError : script.installError) = denied;
    FakeSpeechService service(script);
    auto prepared = AppleSpeechEngine::prepare(service, "en-US");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), "Permission denied");
    EXPECT_FALSE(Failure::from(prepared.error()));
  }
}

TEST(EngineTest, PrepareUnsupportedLocaleCarriesTheCallersText) {
  // No equivalent at all, and an equivalent whose assets the inventory does not support.
  for (auto status : {std::optional<AssetStatus>(), std::optional(AssetStatus::unsupported)}) {
    FakeScript script = Installed();
    if (status) {
      // The key is the normalized "de-DE" because the fake looks up the parsed identifier,
      // although the caller passes "de_de". With this entry the lookup succeeds and the failure
      // comes from the asset status instead.
      script.equivalents["de-DE"] = "de-DE";
      script.status = *status;
    }
    FakeSpeechService service(script);
    auto prepared = AppleSpeechEngine::prepare(service, "de_de");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(FailureCase(prepared.error()), Failure::Case::unsupportedLocale);
    EXPECT_EQ(prepared.error().text(), "Locale not supported: de_de");
    // The locale survives the trip through the error text in the caller's spelling, not as
    // "de-DE".
    EXPECT_EQ(Failure::from(prepared.error())->locale, "de_de");
    EXPECT_THAT(service.calls(), Not(Contains("assetInstallationRequest")));
  }
}

TEST(EngineTest, PrepareRejectsAnUnknownAssetStatus) {
  FakeScript script = Installed();
  // The value 7 matches none of the states `prepare` names, so its default branch has to answer,
  // and before any installation is requested.
  script.status = static_cast<AssetStatus>(7);
  FakeSpeechService service(script);
  auto prepared = AppleSpeechEngine::prepare(service, "en-US");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(FailureCase(prepared.error()), Failure::Case::unknownAssetStatus);
  EXPECT_EQ(prepared.error().text(), "Unknown asset inventory status.");
  EXPECT_THAT(service.calls(), Not(Contains("assetInstallationRequest")));
}

TEST(EngineTest, BothOperationsUseThePresetWithoutAlternatives) {
  FakeSpeechService service(Installed());
  ASSERT_TRUE(AppleSpeechEngine::prepare(service, "en-US"));
  ASSERT_TRUE(AppleSpeechEngine::transcribe(service, "en-US", kFile));
  // Built from the fake's preset rather than written out, so the comparison covers the options the
  // engine should leave untouched as well as the one it removes.
  auto expected = service.timeIndexedTranscriptionWithAlternatives();
  expected.reportingOptions.remove(ReportingOption::alternativeTranscriptions);
  // One configuration from `prepare` and one from `transcribe`.
  ASSERT_EQ(service.configurations().size(), 2u);
  for (const auto& c : service.configurations()) {
    EXPECT_EQ(c, expected);
    EXPECT_FALSE(c.reportingOptions.contains(ReportingOption::alternativeTranscriptions));
    EXPECT_TRUE(c.reportingOptions.contains(ReportingOption::volatileResults));
  }
}

// Of the seven scripted results two survive. The partials go because they are not final, " \t\r\n
// " and "" because nothing is left after trimming, and the no-break and ideographic spaces around
// "ten meters" are trimmed too.
TEST(EngineTest, TranscribeKeepsTrimmedFinalTextsJoinedByOneBlank) {
  FakeScript script = Installed();
  script.resultsWhileFeeding = {Partial("go"), Final("  go forward\n"), Partial("ten"),
                                Final(" \t\r\n "), Final("")};
  script.resultsAtFinalize = {Final("\u00a0ten meters\u3000"), Partial("ignored")};
  FakeSpeechService service(script);
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  ASSERT_TRUE(transcript) << transcript.error().text();
  EXPECT_EQ(*transcript, "go forward ten meters");
  // "collector ended" is logged by the reader thread, yet its place is certain: only the end of
  // the sequence, set inside `finalizeAndFinish`, lets the reader log it. The time in that call is
  // the last sample time the feeding returned.
  EXPECT_THAT(service.calls(),
              ElementsAre("isAvailable", "openAudioFile", "makeTranscriber en-US", "makeAnalyzer 1",
                          "analyzeSequence", "finalizeAndFinish 48000/16000", "collector ended"));
}

// "en_gb" is in neither the locales nor the equivalents of the script and still works:
// `transcribe` only parses it, to "en-GB", and asks for neither a lookup nor an asset status.
TEST(EngineTest, TranscribeTakesTheLocaleAsGivenWithoutLookup) {
  FakeSpeechService service(Installed());
  ASSERT_TRUE(AppleSpeechEngine::transcribe(service, "en_gb", kFile));
  EXPECT_THAT(service.transcriberLocales(), ElementsAre("en-GB"));
  EXPECT_THAT(service.calls(), Not(Contains(::testing::StartsWith("supportedLocale"))));
  EXPECT_THAT(service.calls(), Not(Contains(::testing::StartsWith("status"))));
}

// Speech without a final result is a success with an empty text, not an error.
TEST(EngineTest, NoFinalResultGivesTheEmptyTranscript) {
  FakeScript script = Installed();
  script.resultsWhileFeeding = {Partial("uh")};
  FakeSpeechService service(script);
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  ASSERT_TRUE(transcript) << transcript.error().text();
  EXPECT_EQ(*transcript, "");
}

// Cancelling ends the fake's sequence but leaves queued results readable, so "so far" arrives.
// What the script holds for finalization is never pushed, as `finalizeAndFinish` is not called.
TEST(EngineTest, NoLastSampleTimeCancelsAndReturnsTheResultsSoFar) {
  FakeScript script = Installed();
  script.lastSampleTime.reset();
  script.resultsWhileFeeding = {Final("so far")};
  script.resultsAtFinalize = {Final("never delivered")};
  FakeSpeechService service(script);
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  ASSERT_TRUE(transcript) << transcript.error().text();
  EXPECT_EQ(*transcript, "so far");
  EXPECT_THAT(service.calls(), Contains("cancelAndFinishNow"));
  EXPECT_THAT(service.calls(), Not(Contains(::testing::StartsWith("finalizeAndFinish"))));
}

// The file is opened before a transcriber or analyzer is made, so a bad path costs only these two
// calls.
TEST(EngineTest, OpenFailureIsPassedOnBeforeAnyAnalysis) {
  FakeScript script = Installed();
  script.openError = common::Error("No such file or directory");
  FakeSpeechService service(script);
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().text(), "No such file or directory");
  EXPECT_THAT(service.calls(), ElementsAre("isAvailable", "openAudioFile"));
}

// The scheme is checked after availability and before opening, hence the single call in the log.
TEST(EngineTest, NonFileLocationFailsWithTheUnsupportedSchemeError) {
  FakeSpeechService service(Installed());
  auto transcript =
      AppleSpeechEngine::transcribe(service, "en-US", Url("https", "//host/clip.wav"));
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().text(), fileReadUnsupportedSchemeError().text());
  EXPECT_THAT(service.calls(), ElementsAre("isAvailable"));
}

// A failure while feeding or finalizing stops the analyzer and the collector, and the collector
// has ended before the failure is reported (the fake's sequence would otherwise stay open).
TEST(EngineTest, FailureDuringAnalysisStopsEverythingAndReportsIt) {
  // In both rounds the fake returns its error without ending the sequence, so the reader would
  // block forever unless the engine stops it. The final "lost" must not reach the caller.
  for (bool whileFeeding : {true, false}) {
    SCOPED_TRACE(whileFeeding ? "feeding" : "finalizing");
    FakeScript script = Installed();
    script.resultsWhileFeeding = {Final("lost")};
    (whileFeeding ? script.analyzeError : script.finalizeError) =
        common::Error("Speech recognition failed");
    FakeSpeechService service(script);
    auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
    ASSERT_FALSE(transcript);
    EXPECT_EQ(transcript.error().text(), "Speech recognition failed");
    const auto calls = service.calls();
    EXPECT_THAT(calls, Contains("cancelAndFinishNow"));
    // Certain only because the engine stops the collector before it cancels the analyzer; in the
    // other order the reader could see a regular end first.
    EXPECT_THAT(calls, Contains("collector cancelled"));
  }
}

// The reader may meet the broken sequence or the stop request first, depending on timing. The
// outcome is the same either way, because the engine discards the collector's result once feeding
// has failed.
TEST(EngineTest, FeedingFailureWinsOverAFailingResultSequence) {
  FakeScript script = Installed();
  script.resultsError = common::Error("results broke");
  script.analyzeError = common::Error("feeding broke");
  FakeSpeechService service(script);
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().text(), "feeding broke");
}

// Feeding and finalizing both succeed here, so the error surfaces only when the collector is
// awaited. The final "partly" is dropped, since a broken sequence yields no partial transcript.
TEST(EngineTest, ResultSequenceFailureIsReportedAfterStoppingTheAnalyzer) {
  FakeScript script = Installed();
  script.resultsWhileFeeding = {Final("partly")};
  script.resultsError = common::Error("results broke");
  FakeSpeechService service(script);
  auto transcript = AppleSpeechEngine::transcribe(service, "en-US", kFile);
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().text(), "results broke");
  const auto calls = service.calls();
  ASSERT_GE(calls.size(), 2u);
  // The cancel is last because the engine joins the reader before it calls the analyzer again.
  EXPECT_EQ(calls.back(), "cancelAndFinishNow");
  EXPECT_THAT(calls, Contains("collector failed"));
}

}  // namespace
}  // namespace speech

// The command line over a scripted service: the argument grammar, the JSON document, the exit
// statuses and the error lines.
#include "q7-apple-speech/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "q7-apple-speech/fake_speech_service_test.h"

namespace speech {
namespace {

using testing::FakeScript;
using testing::FakeSpeechService;
using testing::Final;

// The mixed spelling "fr_FR" lets the `available` case show that identifiers come out normalized,
// as "fr-FR". Only "en" has an equivalent here, so `prepare` fails for any other locale, while
// `transcribe` does not look at this map.
FakeScript Ready() {
  FakeScript s;
  s.locales = {"en-US", "fr_FR"};
  s.equivalents = {{"en", "en-US"}};
  return s;
}

// Command words match in exact case and with an exact argument count: `available` takes none,
// `prepare` one, `transcribe` two. No arguments at all and an empty command word end in the same
// error.
TEST(CliTest, AnythingButTheThreeCommandsIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"available", "en-US"},
      {"prepare"},
      {"prepare", "en-US", "extra"},
      {"transcribe", "en-US"},
      {"transcribe", "en-US", "a.wav", "extra"},
      {"Available"},
      {"PREPARE", "en-US"},
      {"help"},
      {""},
  };
  for (const auto& args : cases) {
    FakeSpeechService service(Ready());
    const auto outcome = AppleSpeech(args, service);
    EXPECT_EQ(outcome.status, kExitUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome.standardError, "Unknown command.\n");
    EXPECT_EQ(outcome.standardOutput, "");
    // An empty call log shows that the grammar is settled before the service is asked anything,
    // even whether it is available.
    EXPECT_TRUE(service.calls().empty());
  }
}

TEST(CliTest, SuccessWritesOneObjectWithoutLineFeed) {
  // Identifiers are joined with a comma and no blank. An empty script has no locales, which still
  // succeeds with an empty value, and `prepare en` prints the equivalent "en-US" rather than its
  // argument.
  const struct {
    std::vector<std::string> args;
    FakeScript script;
    const char* out;
  } cases[] = {
      {{"available"}, Ready(), R"({"value":"en-US,fr-FR"})"},
      {{"available"}, FakeScript{}, R"({"value":""})"},
      {{"prepare", "en"}, Ready(), R"({"value":"en-US"})"},
  };
  for (const auto& c : cases) {
    FakeSpeechService service(c.script);
    const auto outcome = AppleSpeech(c.args, service);
    EXPECT_EQ(outcome.status, kExitSuccess);
    EXPECT_EQ(outcome.standardOutput, c.out);
    EXPECT_EQ(outcome.standardError, "");
  }
}

TEST(CliTest, TranscriptIsEscapedAsJsonRequires) {
  FakeScript script = Ready();
  // The two finals arrive as one transcript with a blank between them. The first exercises quotes,
  // a backslash and angle brackets, the second control characters and a non-ASCII letter.
  script.resultsWhileFeeding = {Final("say \"hi\"\\ <now>"), Final("line\none\ttab \u00e9")};
  FakeSpeechService service(script);
  const auto outcome = AppleSpeech({"transcribe", "en-US", "clip.wav"}, service);
  ASSERT_EQ(outcome.status, kExitSuccess) << outcome.standardError;
  // Parsing the output leaves the choice of escape forms open, since JSON allows several for one
  // character. The search for a raw line feed below then shows that the one inside the transcript
  // was escaped.
  const auto doc = nlohmann::json::parse(outcome.standardOutput);
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["value"], "say \"hi\"\\ <now> line\none\ttab \u00e9");
  EXPECT_EQ(outcome.standardOutput.find('\n'), std::string::npos);
}

// One service serves both runs, so the second path is found at index 1. An absolute path must
// reach the service unchanged.
TEST(CliTest, RelativePathIsResolvedAgainstTheCurrentDirectory) {
  FakeSpeechService service(Ready());
  AppleSpeech({"transcribe", "en-US", "sub/clip.wav"}, service);
  ASSERT_EQ(service.openedPaths().size(), 1u);
  EXPECT_EQ(service.openedPaths()[0], (std::filesystem::current_path() / "sub/clip.wav").string());
  AppleSpeech({"transcribe", "en-US", "/abs/clip.wav"}, service);
  EXPECT_EQ(service.openedPaths()[1], "/abs/clip.wav");
}

TEST(CliTest, FailuresMapToStatusAndOneLine) {
  FakeScript unavailable = Ready();
  unavailable.available = false;
  FakeScript unknownStatus = Ready();
  unknownStatus.status = static_cast<AssetStatus>(42);
  FakeScript openFails = Ready();
  // A service error is printed through `localizedDescription`, which the fake marks with
  // "localized: ". The engine's own failures in the other rows appear without that mark.
  openFails.openError = common::Error("Invalid data found when processing input");
  const struct {
    std::vector<std::string> args;
    FakeScript script;
    int status;
    const char* err;
  } cases[] = {
      {{"available"}, unavailable, kExitUnavailable, "Speech transcription is not available.\n"},
      {{"transcribe", "en-US", "a.wav"},
       unavailable,
       kExitUnavailable,
       "Speech transcription is not available.\n"},
      {{"prepare", "xx_YY \"q\""},
       Ready(),
       kExitUnsupportedLocale,
       "Locale not supported: xx_YY \"q\"\n"},
      {{"prepare", "en"}, unknownStatus, kExitFailure, "Unknown asset inventory status.\n"},
      {{"transcribe", "en-US", "a.wav"},
       openFails,
       kExitFailure,
       "localized: Invalid data found when processing input\n"},
  };
  for (const auto& c : cases) {
    FakeSpeechService service(c.script);
    const auto outcome = AppleSpeech(c.args, service);
    EXPECT_EQ(outcome.status, c.status) << c.err;
    EXPECT_EQ(outcome.standardError, c.err);
    EXPECT_EQ(outcome.standardOutput, "");
  }
}

}  // namespace
}  // namespace speech

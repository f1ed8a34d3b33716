/*
 * Runs one speech command and returns its exit status and output texts instead of printing or
 * exiting. AppleSpeech picks the command by its first word and exact argument count, then calls
 * AppleSpeechEngine with the given service. Results end in Succeeded, which wraps the value in
 * JSON, or in Failed, which maps the error to a status and a line of text.
 */
#include "q7-apple-speech/cli.h"

#include "common/json_writer.h"
#include "q7-apple-speech/engine.h"

namespace speech {
namespace {

using Failure = AppleSpeechEngine::Failure;

CommandOutcome Succeeded(std::string_view value) {
  CommandOutcome outcome;
  outcome.standardOutput = "{\"value\":";
  common::AppendJsonString(outcome.standardOutput, value, /*escape_html=*/false);
  outcome.standardOutput += "}";
  return outcome;
}

CommandOutcome Failed(SpeechService& service, const common::Error& error) {
  CommandOutcome outcome;
  // The engine's own failures carry a kind and a description; for other errors the service
  // supplies the text.
  if (const auto failure = Failure::from(error)) {
    switch (failure->kind) {
      case Failure::Case::unsupportedLocale:
        outcome.status = kExitUnsupportedLocale;
        break;
      case Failure::Case::unavailable:
        outcome.status = kExitUnavailable;
        break;
      // Shares its status with errors from outside the engine, so only the message tells them
      // apart.
      case Failure::Case::unknownAssetStatus:
        outcome.status = kExitFailure;
        break;
    }
    outcome.standardError = failure->errorDescription() + "\n";
  } else {
    outcome.status = kExitFailure;
    outcome.standardError = service.localizedDescription(error) + "\n";
  }
  return outcome;
}

template <class T>
CommandOutcome Render(SpeechService& service, const common::Result<T>& result) {
  if (!result) return Failed(service, result.error());
  return Succeeded(*result);
}

}  // namespace

CommandOutcome AppleSpeech(const std::vector<std::string>& arguments, SpeechService& service) {
  const auto count = arguments.size();
  if (count == 1 && arguments[0] == "available") {
    auto locales = AppleSpeechEngine::supportedLocales(service);
    if (!locales) return Failed(service, locales.error());
    std::string joined;
    for (const auto& identifier : *locales) {
      // Two locales give "a,b"; none gives an empty value, which is still a success.
      if (!joined.empty()) joined += ",";
      joined += identifier;
    }
    return Succeeded(joined);
  }
  if (count == 2 && arguments[0] == "prepare") {
    return Render(service, AppleSpeechEngine::prepare(service, arguments[1]));
  }
  if (count == 3 && arguments[0] == "transcribe") {
    return Render(service, AppleSpeechEngine::transcribe(service, arguments[1],
                                                         Url::fileURLWithPath(arguments[2])));
  }
  // Also reached by a known command with the wrong number of arguments, such as "prepare" alone.
  return {kExitUsage, {}, "Unknown command.\n"};
}

}  // namespace speech

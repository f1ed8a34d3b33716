// The transcription engine: the three operations behind the transcriber's commands (list the
// supported locales, make one locale's recognition assets ready, transcribe one audio file),
// written against the speech-service seam. The engine owns the order of the calls, the options
// it asks for, the handling of asset states, the choice and joining of results and its own
// failures; the recognition itself is the service's.
//
// Stateless: every operation takes the service it runs on and keeps nothing afterwards.
// `transcribe` reads the results on a thread of its own while it feeds the audio; the other
// operations run on the caller's thread alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "q7-apple-speech/speech_service.h"

namespace speech {

struct AppleSpeechEngine {
  AppleSpeechEngine() = delete;

  // The engine's own failures; everything else is passed on as the service reports it.
  struct Failure {
    enum class Case { unsupportedLocale, unavailable, unknownAssetStatus };

    static Failure unsupportedLocale(std::string locale) {
      return {Case::unsupportedLocale, std::move(locale)};
    }
    static Failure unavailable() { return {Case::unavailable, {}}; }
    static Failure unknownAssetStatus() { return {Case::unknownAssetStatus, {}}; }

    std::string errorDescription() const;
    // As an error value, recognised again by `from`.
    common::Error error() const;
    // The failure an error value carries, if it is one of the engine's.
    static std::optional<Failure> from(const common::Error& error);

    Case kind;
    std::string locale;  // unsupportedLocale: the locale text exactly as the caller passed it
  };

  static bool isAvailable(SpeechService& service);
  // BCP-47 identifiers in the service's order.
  static common::Result<std::vector<std::string>> supportedLocales(SpeechService& service);
  // Returns the identifier of the locale whose assets are now in place (the supported
  // equivalent of `locale`, which may differ from the text passed).
  static common::Result<std::string> prepare(SpeechService& service, std::string_view locale);
  // The final results' texts, trimmed, empty ones dropped, joined with single blanks.
  static common::Result<std::string> transcribe(SpeechService& service, std::string_view locale,
                                                const Url& file);

  // The configuration both `prepare` and `transcribe` build their transcriber with: the
  // service's time-indexed preset without alternative transcriptions.
  static TranscriberConfiguration transcriberConfiguration(SpeechService& service);
};

// The platform's file-reading error for a location that is not a file.
common::Error fileReadUnsupportedSchemeError();

}  // namespace speech

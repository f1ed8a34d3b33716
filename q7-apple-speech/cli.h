// The transcriber's command line: selects the command from the arguments, runs the engine
// operation and renders either one JSON object {"value": text} for standard output or one
// error line for standard error, with the exit status that tells the failures apart.
#pragma once

#include <string>
#include <vector>

#include "q7-apple-speech/speech_service.h"

namespace speech {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUnsupportedLocale = 2;
inline constexpr int kExitUnavailable = 3;
inline constexpr int kExitUsage = 64;

struct CommandOutcome {
  int status = kExitSuccess;
  std::string standardOutput;  // the JSON document, without a trailing line feed
  std::string standardError;   // one line ending in a line feed, or nothing
};

// `arguments` excludes the program path.
CommandOutcome AppleSpeech(const std::vector<std::string>& arguments, SpeechService& service);

}  // namespace speech

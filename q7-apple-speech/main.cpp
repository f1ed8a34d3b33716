// q7-apple-speech: lists the locales, prepares one locale's assets or transcribes one audio
// file, and prints one JSON object or one error line. Only wiring lives here.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "q7-apple-speech/cli.h"
#include "q7-apple-speech/platform/pocketsphinx_service.h"

namespace {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A host that stops reading must show up as a failed write, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  speech::platform::PocketsphinxSpeechService service(
      speech::platform::ModelSettings::fromEnvironment(Q7_SPEECH_DEFAULT_MODEL_ROOT));
  auto outcome = speech::AppleSpeech(arguments, service);
  if (!WriteAll(STDOUT_FILENO, outcome.standardOutput)) {
    // A result the host never received is no success.
    outcome.status = speech::kExitFailure;
    outcome.standardError =
        std::string("Could not write the result: ") + std::strerror(errno) + "\n";
  }
  WriteAll(STDERR_FILENO, outcome.standardError);
  // Everything is written; the loaded model's memory goes back with the process, which is much
  // quicker than freeing it piece by piece first.
  std::_Exit(outcome.status);
}

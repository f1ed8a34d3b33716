// process-sidecar: the process monitor the desktop host drives over JSON lines on standard
// input and output.
#include <unistd.h>

#include <csignal>

#include "process-sidecar/loop.h"

int main() {
  // A host that closes the pipe must see exit status 1 and the report, not a death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  return sidecar::run_sidecar(sidecar::platform::system_platform(), STDIN_FILENO, STDOUT_FILENO,
                              STDERR_FILENO);
}

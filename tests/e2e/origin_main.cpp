// zf-sample-origin: the sample origin as a program, for the demo and the benchmark. Prints
// "listening on ADDRESS" once it accepts connections and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/e2e/origin.h"

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  if (argc == 3 && std::string(argv[1]) == "--listen") {
    address = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: zf-sample-origin [--listen 127.0.0.1:PORT]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server thread starts
  e2e::Origin origin(address);
  std::printf("listening on %s\n", origin.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

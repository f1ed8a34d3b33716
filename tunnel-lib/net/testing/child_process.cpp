/*
 * Runs a program as a child through fork and exec, and offers the checks a test makes around it:
 * whether the program exists, which port to give it and when it accepts connections. The usual
 * order is HaveProgram, FreePort, construct the ChildProcess, then WaitForPort, since a
 * constructed object says only that the fork worked.
 */
#include "tunnel-lib/net/testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace trllib::net::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  // The pointers refer to the strings in `argv`; the list is ready before the fork, so the child
  // has only to redirect its output and exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child does not leave this branch: execvp replaces it, or _exit ends it without running the
  // parent's exit handlers.
  if (pid_ == 0) {
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // Port 0 from the zeroed address lets the kernel choose, and getsockname tells which one it
  // took.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(unsigned short port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a fresh socket, because one whose connect failed cannot portably be tried
    // again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    // The program is starting up in another process; there is no event to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool HaveProgram(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace trllib::net::testing

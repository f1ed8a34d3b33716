// Helpers for tests that run a real peer program (a proxy) in the foreground.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace trllib::net::testing {

// Starts `argv` with its output appended to `logFile`; terminates and reaps it on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that take a port number).
unsigned short FreePort();
// Waits until something accepts connections on 127.0.0.1:port; false after `limit`.
bool WaitForPort(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Whether `program` is on PATH.
bool HaveProgram(const std::string& program);

}  // namespace trllib::net::testing

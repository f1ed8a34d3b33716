// Test support for the end-to-end tests: the built zorvel-farhop started as the desktop host
// starts it, with its standard error read line by line as it comes, each line stamped with the
// time it arrived, so tests can wait on lines instead of sleeping.
//
// A ConnectorProcess belongs to one test; its destructor kills a process that is still running.
// The methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

struct LogLine {
  std::string text;  // without the line feed
  Clock::time_point at;
};

class ConnectorProcess {
 public:
  // Starts `binary` with `args` and exactly `env` (plus PATH and the sanitizer settings).
  static std::unique_ptr<ConnectorProcess> Start(const std::string& binary,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env);
  ConnectorProcess(const ConnectorProcess&) = delete;
  ConnectorProcess& operator=(const ConnectorProcess&) = delete;
  ~ConnectorProcess();

  // The index of the first line at or after `from` that contains `text`, waiting for it up to
  // `timeout`; empty when it did not come.
  std::optional<std::size_t> WaitLine(const std::string& text, std::chrono::milliseconds timeout,
                                      std::size_t from = 0);
  std::vector<LogLine> Lines();
  std::string Stderr();  // everything so far
  // The status server's address from its start line ("" before it).
  std::string MetricsAddress();

  void Signal(int sig);
  // The exit code once the process ended (waiting up to `timeout`), -1 for a time-out or a
  // death by signal.
  int Wait(std::chrono::milliseconds timeout);

 private:
  ConnectorProcess() = default;
  void ReadLoop();

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
  std::string partial_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace e2e

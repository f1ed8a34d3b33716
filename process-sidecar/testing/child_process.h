// Starts a program as the host starts the sidecar (pipes on its three standard streams) and
// talks to it line by line. For process-level tests only.
//
// Not thread-safe: one test thread owns a ChildProcess and drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const char* path) : ChildProcess(std::vector<std::string>{path}) {}
  // `argv` needs at least one element: the first is both the path to execute, with no PATH search,
  // and the program's own argv[0].
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2], err[2];
    // The dup2 copies in the child lose the close-on-exec flag, so the program keeps them while
    // the original pipe ends close at exec. Otherwise it would hold the write end of its own stdin
    // and never see end of input after close_stdin().
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child never leaves this block: either execv replaces it or it ends with status 127,
    // skipping the exit handlers inherited from the test.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    // After wait() the pid is already reaped and may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }

  void send(std::string_view text) {
    // A write to a pipe may take only part of the text; the rest goes out in the next round.
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("write to sidecar");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_line(std::string_view line) { send(std::string(line) + "\n"); }
  void close_stdin() {
    ::close(in_);
    // Keeps the destructor from closing the same descriptor number twice.
    in_ = -1;
  }
  void close_stdout() {
    ::close(out_);
    out_ = -1;
  }

  // The next output line without its line feed; none at end of output or after the time-out.
  std::optional<std::string> next_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Fixed once, so output that trickles in without a line feed can't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text is served before the clock is checked. If one read brings "a\nb\nc", this
      // call returns "a", the next "b", and "c" waits for its line feed.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A time-out or an interrupted poll goes round again, where the time left decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // An unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  nlohmann::json next_message(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto line = next_line(timeout);
    if (!line) throw std::runtime_error("no message from sidecar");
    return nlohmann::json::parse(*line);
  }

  // Waits for the exit; the raw wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return status;
  }

  // Blocks until every write end of the program's stderr is closed, normally at its exit.
  std::string read_stderr() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string buf_;
};

}  // namespace sidecar::testing

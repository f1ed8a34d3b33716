// Test support: the connector process (see connector.h).
#include "tests/e2e/connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace e2e {

// Spawns a program with its standard error on a pipe, while a reader thread splits that stream
// into lines stamped with their arrival time. The thread shares the lines, the unfinished rest and
// the end-of-stream flag with the callers under one mutex and wakes them through one condition
// variable. The end of the stream also tells Wait that the process can be collected, and a
// collected exit status stops later signals from going to its pid.
std::unique_ptr<ConnectorProcess> ConnectorProcess::Start(const std::string& binary,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  std::unique_ptr<ConnectorProcess> p(new ConnectorProcess());
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child and of other programs spawned meanwhile.
  // Only the dup2 copy below survives, so the stream can end when the connector does.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  env_s.push_back("PATH=/usr/bin:/bin");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> argv, envp;
  // Both string vectors are complete by now; growing one later could leave these pointers
  // dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&p->pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With this write end still open here, the reader would never see the end of the stream.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    p->pid_ = -1;
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    return nullptr;
  }
  p->err_fd_ = fds[0];
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

ConnectorProcess::~ConnectorProcess() {
  // Wait gives -1 for a death by signal too, so it is the empty status_ that shows a process still
  // running.
  if (pid_ > 0 && Wait(std::chrono::milliseconds(0)) == -1 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The reader uses err_fd_ until the stream ends, so it is joined before the close.
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
}

void ConnectorProcess::ReadLoop() {
  char buf[8192];
  for (;;) {
    const ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken before the lock, so that a caller holding it does not make the lines look later.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    // A read may end in mid-line: "ab\ncd" adds the line "ab" and keeps "cd" for the next read to
    // complete.
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back({partial_.substr(0, nl), now});
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

std::optional<std::size_t> ConnectorProcess::WaitLine(const std::string& text,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + timeout;
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (lines_[next].text.find(text) != std::string::npos) return next;
    }
    // Checked after the scan, so lines that came just before the end are still found.
    if (eof_) return std::nullopt;
    // A line may arrive just as time runs out; next is then behind the end of lines_, and one more
    // scan follows.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<LogLine> ConnectorProcess::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string ConnectorProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l.text + "\n";
  return out + partial_;
}

std::string ConnectorProcess::MetricsAddress() {
  constexpr std::string_view kStart = "Starting metrics server on ";
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_) {
    const auto p = l.text.find(kStart);
    if (p == std::string::npos) continue;
    std::string addr = l.text.substr(p + kStart.size());
    // "HOST:PORT/metrics" becomes "HOST:PORT", the form a client connects to.
    if (const auto s = addr.find("/metrics"); s != std::string::npos) addr.resize(s);
    return addr;
  }
  return "";
}

void ConnectorProcess::Signal(int sig) {
  // The system may give a collected pid to another process, hence the check of status_.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

int ConnectorProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (Clock::now() >= deadline) return -1;
    // No child-exit event to wait on without owning SIGCHLD; the end of standard error is
    // the event, and the process follows it at once.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return eof_; });
    if (eof_) {
      lock.unlock();
      if (waitpid(pid_, &st, 0) == pid_) status_ = st;
      break;
    }
  }
  {
    // The reader may not have taken in the last bytes yet: the process is gone, so the end of
    // standard error follows at once, and what a test reads after Wait is then complete.
    std::unique_lock<std::mutex> lock(mu_);
    // Even a timeout of 0 leaves the reader up to five seconds here.
    cv_.wait_until(lock, std::max(deadline, Clock::now() + std::chrono::seconds(5)),
                   [&] { return eof_; });
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

}  // namespace e2e

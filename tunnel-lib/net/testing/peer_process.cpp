/*
 * Spawns a peer program with its standard output on a pipe, and lets a test read its lines, signal
 * it, wait for its end and measure its CPU time. A pid_ of -1 means there is no child to signal or
 * reap, either because the start failed or because Wait has collected it.
 */
#include "tunnel-lib/net/testing/peer_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace trllib::net::testing {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), program);
  std::vector<char*> argv;
  // The pointers refer into `all`, which must not change from here until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its copy of the write end, or reading would not see the end of
  // output when the peer exits.
  close(fds[1]);
  out_ = fds[0];
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void PeerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::string PeerProcess::ReadLine() {
  std::string line;
  // Reading byte by byte leaves whatever follows the newline in the pipe for the next call. A
  // blank line also comes back empty.
  char c;
  while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::optional<int> PeerProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped and its number may be reused, so the destructor and Signal must no
      // longer use it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::chrono::microseconds PeerProcess::CpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold spaces or parentheses, so counting starts
  // after the last one.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return {};
  std::istringstream fields(text.substr(close_paren + 2));
  std::string f;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // Clock ticks to microseconds: at 100 ticks a second, 150 user and 50 system ticks give
  // 2,000,000.
  return std::chrono::microseconds((utime + stime) * 1000000 / ticks);
}

}  // namespace trllib::net::testing

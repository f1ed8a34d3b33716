// PeerProcess: an independent peer program (the Go yamux and kcp-go peers of the interoperability
// tests and benchmarks) run as a child process: its standard output is read line by line, and it
// is killed when the object goes. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trllib::net::testing {

class PeerProcess {
 public:
  // Starts `program` with `args`; its standard error goes to ours.
  PeerProcess(const std::string& program, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The next line the peer prints, without its line end; empty at the end of its output.
  std::string ReadLine();
  // The exit status once the peer ended within `limit` (-1 for a signal), else nothing.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // The user plus system CPU time the peer has used so far, from /proc/PID/stat.
  std::chrono::microseconds CpuTime() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace trllib::net::testing

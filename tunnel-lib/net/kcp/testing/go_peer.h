// GoPeer: a kcp-go program (testdata/kcp_peer, or the benchmark's peer) run as a child process
// for interoperability tests and benchmarks: its standard output is read line by line, and it
// is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trllib::net::kcp::testing {

class GoPeer {
 public:
  // Starts `program` with `args`; its standard error goes to ours.
  GoPeer(const std::string& program, const std::vector<std::string>& args);
  ~GoPeer();
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  pid_t pid() const { return pid_; }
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

}  // namespace trllib::net::kcp::testing

// The connector's entry: the command line, the version text, the connector log and token, the
// stop signals, and the hand-over to the run loop.
//
// Exit codes: 0 for the version text and for a run that ended because of a stop signal, 1 for a
// refused token or a failed run, 2 for a command-line error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "common/error.h"
#include "internal/shim/log.h"

namespace shim {

// What ParseArgs makes of the command line.
struct cliOptions {
  bool showVersion = false;  // when set, every other member is empty
  std::string logLevel = "info";
  std::string metrics;  // loopback "host:port" of the status server
  std::string protocol = "auto";
};

common::Result<cliOptions> ParseArgs(const std::vector<std::string>& args);

// "localhost" exactly, or an IP literal in 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopback(std::string_view host);

// The run loop: runs the connector until `ctx` is cancelled (success) or it fails. It runs as a
// task on the io_context that Main drives; Main keeps the logger alive until it returns.
using RunFunc = std::function<common::Task<common::Result<void>>(
    common::ContextPtr ctx, cliOptions opts, std::string tunnelID, std::string secret,
    std::string edge, std::shared_ptr<Logger> log)>;

// This build's run loop. Before it starts, it raises the process's soft open-file limit (a
// debug line when that fails).
common::Task<common::Result<void>> Run(common::ContextPtr ctx, cliOptions opts,
                                       std::string tunnelID, std::string secret, std::string edge,
                                       std::shared_ptr<Logger> log);

// `args` without the program name; `getenv` returns "" for an unset variable.
int Main(const std::vector<std::string>& args,
         const std::function<std::string(std::string_view)>& getenv, Writer& stdoutW,
         Writer& stderrW, const RunFunc& run);
// The same with this build's Run.
int Main(const std::vector<std::string>& args,
         const std::function<std::string(std::string_view)>& getenv, Writer& stdoutW,
         Writer& stderrW);

}  // namespace shim

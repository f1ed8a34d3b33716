// The tunnel log bridge: the tunnel client reports what happens on the relay connection only
// through its process-wide log, so the connector takes that log over. The bridge cuts the
// output into lines, redacts run ids, turns login, login failure, proxy start and proxy refusal
// into readiness changes and connector log lines, and passes every other line on at debug
// level (or as a warning when it was an error). Nothing of the tunnel client's log reaches
// standard error in its own form.
//
// Thread-safe. The tunnel-client logger serialises its writes, so a trlLines sees whole lines
// one write at a time; its mutex guards only the pending bytes, and lines are handled after it
// is released. The current trlLines is replaced atomically and stays in place after its run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "internal/shim/log.h"
#include "internal/shim/status.h"
#include "tunnel-lib/log/log.h"

namespace shim {

// The line splitter and translator of one run.
class trlLines final : public trllib::log::Writer {
 public:
  // `edge` is the token's "host:port", written in the ip fields.
  trlLines(std::shared_ptr<state> st, std::shared_ptr<Logger> log, std::string edge);
  trlLines(const trlLines&) = delete;
  trlLines& operator=(const trlLines&) = delete;

  // Handles every completed line; bytes after the last line feed wait for a later write.
  // Always reports all bytes as written.
  common::Result<std::size_t> Write(std::string_view bytes) override;
  // Handles one line (without its line feed).
  void line(std::string_view text);

 private:
  std::mutex mu_;
  std::string buf_;  // guarded by mu_

  const std::shared_ptr<state> state_;
  const std::shared_ptr<Logger> log_;
  const std::string edge_;
};

// The output of the process-wide tunnel-client logger: forwards to the current trlLines, or
// drops the bytes while there is none. Always reports all bytes as written.
class trlLogDispatch final : public trllib::log::Writer {
 public:
  common::Result<std::size_t> Write(std::string_view bytes) override;
};

// The first call replaces the process-wide tunnel-client logger with one that writes to a
// trlLogDispatch at level info without the caller; later calls do nothing.
void InstallTrlLogger();
// InstallTrlLogger, then makes `lines` the current trlLines.
void captureTrlLogs(std::shared_ptr<trlLines> lines);

// The message part of a tunnel-client line: without the time, the level tag and the bracketed
// prefixes.
std::string afterPrefix(std::string_view text);

}  // namespace shim

// Prefix logger: adds bracketed prefixes (the login's run id, a proxy name) in front of each
// message and hands the record to the process-wide tunnel-client logger of that moment.
//
// Prefixes are ordered by priority (smaller first, stable among equals) and rendered once into
// a text that is replaced as a whole; logging takes a reference to that text from its slot,
// never waiting for AddPrefix and ResetPrefixes, which change the list and render it under the
// logger's mutex. A Logger is shared by shared_ptr and safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/context.h"
#include "common/shared_slot.h"
#include "tunnel-lib/log/log.h"

namespace trl::xlog {

using trllib::log::Level;

struct LogPrefix {
  std::string Name;   // identity of the prefix
  std::string Value;  // what is shown
  int Priority = 10;  // smaller first; 10 when not positive

  bool operator==(const LogPrefix&) const = default;
};

class Logger : public trllib::log::LevelOps<Logger> {
 public:
  static std::shared_ptr<Logger> New() { return std::make_shared<Logger>(); }
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds a prefix, or replaces the value and priority of the one with the same name in place.
  Logger& AddPrefix(LogPrefix prefix);
  Logger& AddPrefix(std::string name, std::string value, int priority) {
    return AddPrefix(LogPrefix{std::move(name), std::move(value), priority});
  }
  // AddPrefix(value, value, 10).
  Logger& AppendPrefix(std::string value) { return AddPrefix(value, value, 10); }
  // Clears the list and returns what it held.
  std::vector<LogPrefix> ResetPrefixes();
  std::vector<LogPrefix> Prefixes() const;
  // A new logger with a copy of the prefixes.
  std::shared_ptr<Logger> Spawn() const;

  // The rendered prefix text, e.g. "[run] [web] ".
  std::string PrefixString() const { return *prefix_string_.Load(); }

  bool Enabled(Level level) const { return trllib::log::GetLogger()->Enabled(level); }
  void Emit(Level level, const std::source_location& loc, std::string_view message) const;

 private:
  void RenderLocked();

  mutable std::mutex mu_;
  std::vector<LogPrefix> prefixes_;  // guarded by mu_
  // Rendered from prefixes_ under mu_; read without it.
  common::SharedSlot<const std::string> prefix_string_{std::make_shared<const std::string>()};
};

using LoggerPtr = std::shared_ptr<Logger>;

// A child of `parent` that carries `xl` for everything started under it.
common::ContextPtr NewContext(const common::ContextPtr& parent, LoggerPtr xl);
// The logger `ctx` carries, or null.
LoggerPtr FromContext(const common::ContextPtr& ctx);
// The logger `ctx` carries, or a new one without prefixes.
LoggerPtr FromContextSafe(const common::ContextPtr& ctx);

// A byte writer for diagnostic output: each write is trimmed of surrounding white space and
// logged at trace level as one message; the whole input always counts as written.
std::shared_ptr<trllib::log::Writer> NewTraceWriter(LoggerPtr xl);

}  // namespace trl::xlog

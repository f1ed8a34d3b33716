// The connector log: one line per event on standard error, which the desktop host reads and
// parses. A line is the UTC time, a level tag, the message and key=value fields.
//
// Text from outside the connector (messages and values of Debug/Info/Warn/Error) is cleaned of
// control characters and has the reserved phrases of the trusted event lines neutralised, so
// those phrases appear verbatim only in the lines that Registered, Unregistered, Rejected and
// MetricsServer write.
//
// Thread-safe: a line is built without any lock and written with one Write under the logger's
// mutex, so lines never interleave. One Logger per process; it never closes its writer.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shim {

// A byte sink such as standard error. Write errors are the sink's business; callers ignore them.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// Writes to a file descriptor, each Write in as few write(2) calls as the kernel allows.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override;

 private:
  int fd_;
};

// One field of a line; make them with F (plain) and Q (quoted).
struct logField {
  std::string_view key;
  std::string_view value;
  bool quoted = false;
};
inline logField F(std::string_view key, std::string_view value) { return {key, value, false}; }
inline logField Q(std::string_view key, std::string_view value) { return {key, value, true}; }

// The level numbers of the names "debug", "info", "warn", "error" and "fatal" (0 to 4); empty
// for any other name. No line has level 4, so "fatal" silences the log.
std::optional<int> LogLevelNumber(std::string_view name);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // REQUIRES: `w` outlives the logger.
  Logger(Writer& w, int level, Clock now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Untrusted message and values.
  void Debug(std::string_view msg, std::initializer_list<logField> fields = {});
  void Info(std::string_view msg, std::initializer_list<logField> fields = {});
  void Warn(std::string_view msg, std::initializer_list<logField> fields = {});
  void Error(std::string_view msg, std::initializer_list<logField> fields = {});

  // The trusted event lines the host keys on.
  void Registered(std::string_view connectionID, std::string_view edge);
  void Unregistered(std::string_view edge);
  void Rejected(std::string_view reason, std::string_view edge);
  void MetricsServer(std::string_view address);

 private:
  void line(int level, std::string_view tag, std::string_view msg,
            std::initializer_list<logField> fields, bool trusted);

  std::mutex mu_;
  Writer& w_;
  const int level_;
  const Clock now_;
};

// A logger on `w` with the wall clock. REQUIRES: `levelName` is one of the level names.
std::shared_ptr<Logger> NewLogger(Writer& w, std::string_view levelName);

// Control characters out (line breaks and tabs become spaces), invalid UTF-8 bytes as U+FFFD,
// and the network time-out phrases shortened to "timed out".
std::string clean(std::string_view text);
// Every reserved phrase, in any letter case, lower-cased with its spaces, ":" and "=" turned
// into "-". REQUIRES: `text` is valid UTF-8 (as clean returns it).
std::string neutral(std::string_view text);

}  // namespace shim

// The tunnel client's leveled logger.
//
// A Logger writes one text line per record: local date and time with milliseconds, the level
// tag, optionally the caller's "dir/file:line", the prefix and the message, e.g.
//   2026-03-04 05:06:07.089 [I] [run-id] [proxy] start proxy success
// Each line is built in a buffer of its own and handed to the output in one write under the
// output mutex, so lines from different threads never interleave.
//
// Loggers are immutable after New and shared by shared_ptr; copies made by WithOptions share
// the output mutex when they share the output. The process-wide logger (GetLogger/SetLogger)
// is read afresh by every logging call of the tunnel client; replacing it is thread-safe.
//
// Messages: the *f operations take fmt format strings checked at compile time; with no
// arguments the text is written as it is. The other operations join their arguments as Go's
// Sprint does: a space between two neighbours of which neither is a text. Every operation
// records the place in the source it was called from; wrappers pass that place on.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace trllib::log {

enum class Level : std::int8_t { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// "trace" ... "error", or "Level(N)" for any other number.
std::string LevelName(Level level);
// "[T]" ... "[E]", or empty for any other number.
std::string_view LevelTag(Level level);
// The five names in any letter case; the empty text is info. Otherwise
// "unrecognized level: %q".
common::Result<Level> ParseLevel(std::string_view text);

using TimePoint = std::chrono::system_clock::time_point;

// A byte sink. Loggers ignore its errors.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual common::Result<std::size_t> Write(std::string_view bytes) = 0;
};

// A sink that also wants each line's level and time; a Logger uses WriteLevel instead of Write.
class LevelWriter : public Writer {
 public:
  virtual common::Result<std::size_t> WriteLevel(Level level, TimePoint when,
                                                 std::string_view line) = 0;
};

// Standard output, unbuffered.
std::shared_ptr<Writer> Stdout();

// A text together with where in the source it was written.
struct Text {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Text(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// A compile-time checked format string together with where in the source it was written.
template <class... Args>
struct Format {
  template <class S>
  consteval Format(const S& s, std::source_location where = std::source_location::current())
      : fmt(s), loc(where) {}
  // A format text known only at run time, marked with fmt::runtime(); a bad one throws.
  Format(decltype(fmt::runtime(std::string_view())) s,
         std::source_location where = std::source_location::current())
      : fmt(s), loc(where) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

namespace internal {

template <class T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

// Go's Sprint: a space between two operands of which neither is a text.
template <class... Args>
std::string Sprint(std::string_view first, const Args&... rest) {
  std::string out(first);
  bool prev_text = true;
  auto one = [&](const auto& a) {
    constexpr bool text = IsText<std::decay_t<decltype(a)>>;
    if (!text && !prev_text) out.push_back(' ');
    if constexpr (text) {
      out.append(std::string_view(a));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", a);
    }
    prev_text = text;
  };
  (one(rest), ...);
  return out;
}

}  // namespace internal

// The logging operations, shared by Logger, Entry and the prefix logger. `Derived` provides
//   bool Enabled(Level) const;
//   void Emit(Level, const std::source_location&, std::string_view message) const;
template <class Derived>
class LevelOps {
 public:
#define TRLLIB_LOG_LEVEL_OPS(Name, Lvl)                                                    \
  void Name##f(Text t) const { Logf(Lvl, 0, t); }                                          \
  template <class A0, class... Args>                                                       \
  void Name##f(Format<std::type_identity_t<A0>, std::type_identity_t<Args>...> f, A0&& a0, \
               Args&&... args) const {                                                     \
    Logf(Lvl, 0, f, std::forward<A0>(a0), std::forward<Args>(args)...);                    \
  }                                                                                        \
  template <class... Args>                                                                 \
  void Name(Text first, const Args&... rest) const {                                       \
    Log(Lvl, 0, first, rest...);                                                           \
  }
  TRLLIB_LOG_LEVEL_OPS(Trace, Level::Trace)
  TRLLIB_LOG_LEVEL_OPS(Debug, Level::Debug)
  TRLLIB_LOG_LEVEL_OPS(Info, Level::Info)
  TRLLIB_LOG_LEVEL_OPS(Warn, Level::Warn)
  TRLLIB_LOG_LEVEL_OPS(Error, Level::Error)
#undef TRLLIB_LOG_LEVEL_OPS

  // `extra_skip` is accepted for callers written against call-depth skipping; the place in
  // the source travels explicitly here, so it has no effect.
  void Logf(Level level, int /*extra_skip*/, Text t) const {
    if (self().Enabled(level)) self().Emit(level, t.loc, t.text);
  }
  template <class A0, class... Args>
  void Logf(Level level, int /*extra_skip*/,
            Format<std::type_identity_t<A0>, std::type_identity_t<Args>...> f, A0&& a0,
            Args&&... args) const {
    if (!self().Enabled(level)) return;
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), f.fmt, std::forward<A0>(a0),
                   std::forward<Args>(args)...);
    self().Emit(level, f.loc, std::string_view(buf.data(), buf.size()));
  }
  template <class... Args>
  void Log(Level level, int /*extra_skip*/, Text first, const Args&... rest) const {
    if (!self().Enabled(level)) return;
    if constexpr (sizeof...(rest) == 0) {
      self().Emit(level, first.loc, first.text);
    } else {
      self().Emit(level, first.loc, internal::Sprint(first.text, rest...));
    }
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

class Entry;

class Logger : public LevelOps<Logger>, public std::enable_shared_from_this<Logger> {
 public:
  using Clock = std::function<TimePoint()>;
  // Settings an option may set; what is left unset gets the default.
  struct Settings {
    std::shared_ptr<Writer> out;
    std::optional<Level> level;
    bool caller_enabled = false;
    int caller_skip = 0;
    Clock clock;
  };
  using Option = std::function<void(Settings&)>;

  // Applies the options in order, then fills the defaults: standard output, info, wall clock.
  static std::shared_ptr<Logger> New(std::initializer_list<Option> options = {});
  // A copy with further options applied.
  std::shared_ptr<Logger> WithOptions(std::initializer_list<Option> options) const;
  // An Entry that puts `prefix` in front of every message.
  Entry WithPrefix(std::string prefix) const;

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(settings_.level.value_or(Level::Info));
  }
  Level level() const { return *settings_.level; }
  bool caller_enabled() const { return settings_.caller_enabled; }
  int caller_skip() const { return settings_.caller_skip; }

  void Emit(Level level, const std::source_location& loc, std::string_view message) const {
    EmitWithPrefix(level, loc, {}, message);
  }
  // Writes one record (see the header comment). REQUIRES: Enabled(level).
  void EmitWithPrefix(Level level, const std::source_location& loc, std::string_view prefix,
                      std::string_view message) const;

  struct Private {};
  Logger(Private, Settings settings, std::shared_ptr<std::mutex> out_mu);

 private:
  Settings settings_;
  LevelWriter* level_out_ = nullptr;  // settings_.out when it wants levels
  std::shared_ptr<std::mutex> out_mu_;
};

Logger::Option WithOutput(std::shared_ptr<Writer> out);
Logger::Option WithLevel(Level level);
Logger::Option WithCaller(bool enabled);
Logger::Option AddCallerSkip(int n);
// Replaces the time source (tests).
Logger::Option WithClock(Logger::Clock clock);

class Entry : public LevelOps<Entry> {
 public:
  Entry(std::shared_ptr<const Logger> logger, std::string prefix)
      : logger_(std::move(logger)), prefix_(std::move(prefix)) {}

  bool Enabled(Level level) const { return logger_->Enabled(level); }
  void Emit(Level level, const std::source_location& loc, std::string_view message) const {
    logger_->EmitWithPrefix(level, loc, prefix_, message);
  }
  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<const Logger> logger_;
  std::string prefix_;
};

// The process-wide tunnel-client logger. Until replaced: standard output, level info, caller
// shown.
std::shared_ptr<Logger> GetLogger();
void SetLogger(std::shared_ptr<Logger> logger);

}  // namespace trllib::log

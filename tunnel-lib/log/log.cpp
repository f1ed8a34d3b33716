/*
 * Turns log records into finished text lines and hands each one to the output under a mutex.
 * Options edit a Settings value, the Logger constructor fills in what they left unset, and nothing
 * in a Logger changes afterwards, so only the output needs the lock. That mutex is common to
 * loggers on standard output, and WithOptions hands it on while the output stays the same.
 */
#include "tunnel-lib/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/quote.h"
#include "common/shared_slot.h"

namespace trllib::log {

using common::Error;
using common::Result;

namespace {

constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kTags[] = {"[T]", "[D]", "[I]", "[W]", "[E]"};

bool Known(Level level) {
  // Level has a fixed underlying type, so a cast can give it other numbers; this check guards the
  // table lookups at index n - 1.
  const int n = static_cast<int>(level);
  return n >= 1 && n <= 5;
}

class StdoutWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t done = 0;
    // write may accept only part of the bytes, so the loop goes on from done. EINTR means a signal
    // came first, and the call is repeated.
    while (done < bytes.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
};

// "dir/file" of a source path: its last two elements, or the whole path when shorter.
std::string_view ShortPath(std::string_view path) {
  const auto last = path.rfind('/');
  // For "a/b/c.cpp" last is 3 and before is 1, giving "b/c.cpp". A slash at index 0 returns early
  // because last - 1 would wrap round to npos and search the whole path again.
  if (last == std::string_view::npos || last == 0) return path;
  const auto before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

void AppendTime(fmt::memory_buffer& buf, TimePoint when) {
  using namespace std::chrono;
  // floor rounds towards the past, so millis stays within 0 to 999 even before 1970: 1 ms before
  // the epoch gives second -1 and 999 ms.
  const auto secs = floor<seconds>(when);
  const auto millis = duration_cast<milliseconds>(when - secs).count();
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(buf), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 millis);
}

}  // namespace

std::string LevelName(Level level) {
  if (Known(level)) return std::string(kNames[static_cast<int>(level) - 1]);
  return fmt::format("Level({})", static_cast<int>(level));
}

std::string_view LevelTag(Level level) {
  return Known(level) ? kTags[static_cast<int>(level) - 1] : std::string_view();
}

Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::Info;
  for (int i = 0; i < 5; ++i) {
    const std::string_view name = kNames[i];
    // Equal sizes keep text[j] in range below, where only ASCII capitals are folded: 'W' is 87,
    // plus 32 is 119, 'w'.
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      const char c = text[j];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == name[j];
    }
    if (same) return static_cast<Level>(i + 1);
  }
  return Error("unrecognized level: " + common::GoQuote(text));
}

std::shared_ptr<Writer> Stdout() {
  // One shared instance, because the Logger constructor recognises standard output by comparing
  // pointers.
  static const auto out = std::make_shared<StdoutWriter>();
  return out;
}

Logger::Logger(Private, Settings settings, std::shared_ptr<std::mutex> out_mu)
    : settings_(std::move(settings)), out_mu_(std::move(out_mu)) {
  // The output is settled first, since the cast and the mutex choice below depend on it.
  if (!settings_.out) settings_.out = Stdout();
  if (!settings_.level) settings_.level = Level::Info;
  if (!settings_.clock) settings_.clock = [] { return std::chrono::system_clock::now(); };
  // The raw pointer stays valid because settings_.out owns the same object and is not reassigned
  // later.
  level_out_ = dynamic_cast<LevelWriter*>(settings_.out.get());
  // Loggers writing to standard output share one mutex, like loggers copied from each other.
  static const auto stdout_mu = std::make_shared<std::mutex>();
  if (!out_mu_) out_mu_ = settings_.out == Stdout() ? stdout_mu : std::make_shared<std::mutex>();
}

std::shared_ptr<Logger> Logger::New(std::initializer_list<Option> options) {
  Settings s;
  for (const auto& o : options) o(s);
  return std::make_shared<Logger>(Private{}, std::move(s), nullptr);
}

std::shared_ptr<Logger> Logger::WithOptions(std::initializer_list<Option> options) const {
  Settings s = settings_;
  for (const auto& o : options) o(s);
  // settings_ already holds its defaults, so this compares real outputs; a null mutex lets the
  // constructor pick one for the new output.
  auto mu = s.out == settings_.out ? out_mu_ : nullptr;
  return std::make_shared<Logger>(Private{}, std::move(s), std::move(mu));
}

Entry Logger::WithPrefix(std::string prefix) const {
  // shared_from_this needs a logger owned by a shared_ptr, as New and WithOptions make.
  return Entry(shared_from_this(), std::move(prefix));
}

void Logger::EmitWithPrefix(Level level, const std::source_location& loc, std::string_view prefix,
                            std::string_view message) const {
  const TimePoint when = settings_.clock();
  fmt::memory_buffer buf;
  AppendTime(buf, when);
  buf.push_back(' ');
  const auto tag = LevelTag(level);
  buf.append(tag.data(), tag.data() + tag.size());
  buf.push_back(' ');
  if (settings_.caller_enabled) {
    const char* file = loc.file_name();
    if (file == nullptr || *file == '\0') {
      fmt::format_to(std::back_inserter(buf), "[???:0] ");
    } else {
      fmt::format_to(std::back_inserter(buf), "[{}:{}] ", ShortPath(file), loc.line());
    }
  }
  buf.append(prefix.data(), prefix.data() + prefix.size());
  buf.append(message.data(), message.data() + message.size());
  buf.push_back('\n');
  const std::string_view line(buf.data(), buf.size());
  // Locked only now, so threads format in parallel; lines land in the order the mutex is taken,
  // which may differ from their times.
  std::lock_guard lock(*out_mu_);
  if (level_out_ != nullptr) {
    (void)level_out_->WriteLevel(level, when, line);
  } else {
    (void)settings_.out->Write(line);
  }
}

Logger::Option WithOutput(std::shared_ptr<Writer> out) {
  return [out = std::move(out)](Logger::Settings& s) { s.out = out; };
}
Logger::Option WithLevel(Level level) {
  return [level](Logger::Settings& s) { s.level = level; };
}
Logger::Option WithCaller(bool enabled) {
  return [enabled](Logger::Settings& s) { s.caller_enabled = enabled; };
}
Logger::Option AddCallerSkip(int n) {
  return [n](Logger::Settings& s) { s.caller_skip += n; };
}
Logger::Option WithClock(Logger::Clock clock) {
  return [clock = std::move(clock)](Logger::Settings& s) { s.clock = clock; };
}

namespace {
common::SharedSlot<Logger>& Current() {
  static common::SharedSlot<Logger> current{
      Logger::New({WithCaller(true), AddCallerSkip(1), WithLevel(Level::Info)})};
  return current;
}
}  // namespace

// The caller gets its own reference, so the logger it uses outlives a SetLogger from another
// thread.
std::shared_ptr<Logger> GetLogger() { return Current().Load(); }
void SetLogger(std::shared_ptr<Logger> logger) { Current().Store(std::move(logger)); }

}  // namespace trllib::log

/*
 * Turns events into log lines and hands each one to a Writer. The public Logger methods all end in
 * Logger::line, which filters by level, stamps the time, treats the text, joins the fields and
 * writes under the mutex. Text given to Debug, Info, Warn and Error goes through clean and then
 * neutral, while the event methods use clean alone so that their fixed wording stays intact. That
 * order matters, because clean turns tabs and line breaks into spaces and so can complete a phrase
 * that neutral must find.
 */
#include "internal/shim/log.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/utf8.h"

namespace shim {
namespace {

constexpr std::string_view kRuneErrorUTF8 = "\xEF\xBF\xBD";

// Lower-cases the match and turns its separators into "-". The reserved phrases fold only to
// ASCII letters or to U+017F (already lower case), so ASCII lower-casing is the whole job.
void AppendNeutralised(std::string& out, std::string_view match) {
  for (char c : match) {
    if (c == ' ' || c == ':' || c == '=') {
      out.push_back('-');
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
}

// One pass of neutral; returns false when nothing matched.
bool NeutralPass(std::string_view text, std::string& out) {
  // Each alternative must hold a space, ":" or "=", since those are what the replacement removes;
  // a phrase without one would match again on every pass and neutral would never return. The fuzz
  // target repeats this pattern, so change both together.
  static const RE2 kReserved(
      "(?i)(un)?registered tunnel connection|register tunnel error from server side|"
      "starting metrics server on|protocol=|connindex=|unauthorized:|tunnel not found|"
      "invalid tunnel secret|failed to get tunnel");
  out.clear();
  std::size_t pos = 0;
  bool matched = false;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (pos < text.size() && kReserved.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into text itself, so the pointer difference is its offset; whatever lies
    // between pos and that offset is copied as it is.
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    AppendNeutralised(out, std::string_view(m.data(), m.size()));
    pos = start + m.size();
    matched = true;
  }
  out.append(text.substr(pos));
  return matched;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
    s.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so a replacement is never scanned again.
    pos += to.size();
  }
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Flooring drops the fraction, so 05.9 seconds prints as 05, and it rounds down for times before
  // 1970 too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a write of nothing, drops the rest of the data; retrying a zero result
    // could loop forever.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<int> LogLevelNumber(std::string_view name) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "fatal"};
  for (int i = 0; i < 5; ++i) {
    if (name == kNames[i]) return i;
  }
  return std::nullopt;
}

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::utf8::DecodeRune(text.substr(i));
    if (!d.valid) {
      out.append(kRuneErrorUTF8);
    } else if (d.rune == '\n' || d.rune == '\r' || d.rune == '\t') {
      out.push_back(' ');
    } else if (d.rune >= 0x20 && d.rune != 0x7F) {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  // These run on the finished text, so a phrase broken by a tab still matches. Letter case must
  // match exactly.
  ReplaceAll(out, "timeout: no recent network activity", "timed out");
  ReplaceAll(out, "timeout: handshake did not complete in time", "timed out");
  ReplaceAll(out, "initial tunnel connection failed", "timed out");
  return out;
}

// "failed to get tunnel not found" first becomes "failed-to-get-tunnel not found", then
// "failed-to-get-tunnel-not-found", and the third pass finds nothing. One byte replaces one byte,
// so the length never changes.
std::string neutral(std::string_view text) {
  // Phrases may overlap ("failed to get tunnel not found"): the leftmost one is neutralised
  // and the other would survive a single pass, so repeat until nothing matches. Every pass
  // that matches removes at least one separator, so this ends.
  std::string cur(text), next;
  while (NeutralPass(cur, next)) cur.swap(next);
  return cur;
}

Logger::Logger(Writer& w, int level, Clock now) : w_(w), level_(level), now_(std::move(now)) {}

std::shared_ptr<Logger> NewLogger(Writer& w, std::string_view levelName) {
  // An unknown name falls back to 1, the info level.
  return std::make_shared<Logger>(w, LogLevelNumber(levelName).value_or(1),
                                  [] { return std::chrono::system_clock::now(); });
}

void Logger::line(int level, std::string_view tag, std::string_view msg,
                  std::initializer_list<logField> fields, bool trusted) {
  if (level < level_) return;
  auto text = [trusted](std::string_view s) { return trusted ? clean(s) : neutral(clean(s)); };
  std::string out;
  out.reserve(64 + msg.size());
  AppendTime(out, now_());
  out.push_back(' ');
  out.append(tag);
  out.push_back(' ');
  out.append(text(msg));
  for (const logField& f : fields) {
    std::string v = text(f.value);
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    if (f.quoted) {
      for (char& c : v) {
        // An inner double quote would end the value early for a parser, so it becomes a single
        // quote.
        if (c == '"') c = '\'';
      }
      out.push_back('"');
      out.append(v);
      out.push_back('"');
    } else {
      for (char& c : v) {
        // Spaces separate fields, so an unquoted "two words" is written as two_words.
        if (c == ' ') c = '_';
      }
      out.append(v);
    }
  }
  out.push_back('\n');
  // The time was read before the lock, so lines from two threads may land slightly out of time
  // order.
  std::lock_guard<std::mutex> lock(mu_);
  w_.Write(out);
}

void Logger::Debug(std::string_view msg, std::initializer_list<logField> fields) {
  line(0, "DBG", msg, fields, false);
}
void Logger::Info(std::string_view msg, std::initializer_list<logField> fields) {
  line(1, "INF", msg, fields, false);
}
void Logger::Warn(std::string_view msg, std::initializer_list<logField> fields) {
  line(2, "WRN", msg, fields, false);
}
void Logger::Error(std::string_view msg, std::initializer_list<logField> fields) {
  line(3, "ERR", msg, fields, false);
}

// The event lines obey the level as well: with "warn" this one is dropped, while Rejected, at
// level 3, stays.
void Logger::Registered(std::string_view connectionID, std::string_view edge) {
  line(1, "INF", "Registered tunnel connection",
       {F("connIndex", "0"), F("connection", connectionID), F("event", "0"), F("ip", edge),
        F("location", "zorvel-farhop"), F("protocol", "wss")},
       true);
}

void Logger::Unregistered(std::string_view edge) {
  line(1, "INF", "Unregistered tunnel connection",
       {F("connIndex", "0"), F("event", "0"), F("ip", edge)}, true);
}

void Logger::Rejected(std::string_view reason, std::string_view edge) {
  // The field only views this string, which therefore has to live until line returns.
  const std::string error = "Unauthorized: " + std::string(reason);
  line(3, "ERR", "Register tunnel error from server side",
       {Q("error", error), F("connIndex", "0"), F("event", "0"), F("ip", edge)}, true);
}

void Logger::MetricsServer(std::string_view address) {
  line(1, "INF", "Starting metrics server on " + std::string(address) + "/metrics", {}, true);
}

}  // namespace shim

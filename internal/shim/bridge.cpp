// The tunnel log bridge (see bridge.h).
#include "internal/shim/bridge.h"

#include <re2/re2.h>

#include <vector>

#include "common/shared_slot.h"
#include "common/space.h"
#include "internal/token/token.h"

namespace shim {
namespace {

// Latin-1 so that every byte, valid UTF-8 or not, matches "." and negated classes: the lines
// may carry arbitrary bytes from the relay, and a refusal must be recognised all the same.
RE2::Options Latin1() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

// RE2 objects are thread-safe for matching; these live for the process.
const RE2& ProxyStarted() {
  // The bracketed name must be non-empty for a match, but line() asks for no captures here, so its
  // value is not used.
  static const RE2 re(R"(\[([^\]]+)\] start proxy success)", Latin1());
  return re;
}
const RE2& LoggedIn() {
  // Unlike the names in the proxy patterns, the run id may be empty: "[]" still counts as a login.
  static const RE2 re(R"(login to server success, get run id \[([^\]]*)\])", Latin1());
  return re;
}
const RE2& LoginFailed() {
  static const RE2 re(R"(connect to server error: (.*)$)", Latin1());
  return re;
}
const RE2& ProxyRefused() {
  static const RE2 re(R"(\[([^\]]+)\] start error: (.*)$)", Latin1());
  return re;
}

constexpr std::string_view kUnauthorized = "Unauthorized: ";

// The one slot shared by trlLogDispatch::Write, which reads it, and captureTrlLogs, which fills
// it. It holds nothing until the first capture.
common::SharedSlot<trlLines>& Current() {
  static common::SharedSlot<trlLines> current;
  return current;
}

}  // namespace

trlLines::trlLines(std::shared_ptr<state> st, std::shared_ptr<Logger> log, std::string edge)
    : state_(std::move(st)), log_(std::move(log)), edge_(std::move(edge)) {}

// Cuts under the lock and handles after it: "a\nb\nc" yields "a" and "b", leaves start at 4, and
// the erase keeps "c" for the next write. Without a line feed start stays 0 and nothing is erased.
common::Result<std::size_t> trlLines::Write(std::string_view bytes) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    buf_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(buf_, start, nl - start);
    }
    buf_.erase(0, start);
  }
  for (const std::string& l : lines) line(l);
  return bytes.size();
}

void trlLines::line(std::string_view raw) {
  // Redaction comes first because everything logged below is built from this text.
  const std::string text = token::RedactRunIDs(raw);
  std::string g1, g2;
  if (RE2::PartialMatch(text, ProxyStarted())) {
    state_->setLive(true);
    return;
  }
  if (RE2::PartialMatch(text, LoggedIn())) {
    log_->Debug("Connected to the edge", {F("ip", edge_)});
    return;
  }
  if (RE2::PartialMatch(text, LoginFailed(), &g1)) {
    // The state changes before the reason is logged, so an "Unregistered" line precedes its cause.
    state_->setLive(false);
    const std::string_view reason = common::TrimAsciiSpace(g1);
    // Trimming also strips the constant's own last space, so a bare "Unauthorized: " no longer has
    // the prefix and is logged as an ordinary failure.
    if (reason.starts_with(kUnauthorized)) {
      log_->Rejected(reason.substr(kUnauthorized.size()), edge_);
    } else {
      log_->Warn("Failed to connect to the edge", {Q("error", reason), F("ip", edge_)});
    }
    return;
  }
  if (RE2::PartialMatch(text, ProxyRefused(), &g1, &g2)) {
    state_->setLive(false);
    const std::string_view reason = common::TrimAsciiSpace(g2);
    if (reason.starts_with(kUnauthorized)) {
      log_->Rejected(reason.substr(kUnauthorized.size()), edge_);
    } else {
      // Trimming serves the comparison above; the logged reason is the untrimmed capture.
      log_->Warn("The edge refused the tunnel's route", {Q("error", g2), F("ip", edge_)});
    }
    return;
  }
  if (text.find(" [E] ") != std::string::npos) {
    log_->Warn("Edge connection error", {Q("error", afterPrefix(text))});
    return;
  }
  log_->Debug(afterPrefix(text));
}

common::Result<std::size_t> trlLogDispatch::Write(std::string_view bytes) {
  // One load serves both the null test and the write, so a capture in between cannot split this
  // chunk over two runs.
  if (const auto lines = Current().Load()) lines->Write(bytes);
  return bytes.size();
}

void InstallTrlLogger() {
  static std::once_flag once;
  // A concurrent first caller waits here until the logger has been set.
  std::call_once(once, [] {
    namespace tl = trllib::log;
    tl::SetLogger(tl::Logger::New({tl::WithOutput(std::make_shared<trlLogDispatch>()),
                                   tl::WithLevel(tl::Level::Info), tl::WithCaller(false)}));
  });
}

void captureTrlLogs(std::shared_ptr<trlLines> lines) {
  InstallTrlLogger();
  Current().Store(std::move(lines));
}

std::string afterPrefix(std::string_view text) {
  constexpr std::string_view kClose = "] ";
  // The first cut needs no opening bracket, so it takes the time along with the level tag. The
  // loop then drops one "[...] " at a time: "T [I] [run] [web] up" becomes "[run] [web] up", then
  // "[web] up", then "up".
  if (const auto p = text.find(kClose); p != std::string_view::npos) {
    text.remove_prefix(p + kClose.size());
  }
  while (!text.empty() && text.front() == '[') {
    const auto p = text.find(kClose);
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + kClose.size());
  }
  return std::string(text);
}

}  // namespace shim

/*
 * Keeps a named list of prefixes and a rendered text of it, and joins that text to messages bound
 * for the process-wide logger. Changes to the list happen under the mutex and end by rendering a
 * fresh text, which Emit loads without that mutex. The context functions carry a logger down a
 * context tree, and the trace writer turns byte writes into log calls.
 */
#include "tunnel/pkg/util/xlog/xlog.h"

#include <algorithm>

#include "common/space.h"

namespace trl::xlog {

Logger& Logger::AddPrefix(LogPrefix prefix) {
  // Done before the sort sees it: a prefix given priority 0 becomes 10 and lands after one with
  // priority 5.
  if (prefix.Priority <= 0) prefix.Priority = 10;
  std::lock_guard lock(mu_);
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const LogPrefix& p) { return p.Name == prefix.Name; });
  if (it != prefixes_.end()) {
    it->Value = std::move(prefix.Value);
    it->Priority = prefix.Priority;
  } else {
    prefixes_.push_back(std::move(prefix));
  }
  RenderLocked();
  return *this;
}

std::vector<LogPrefix> Logger::ResetPrefixes() {
  std::lock_guard lock(mu_);
  // A moved-from vector has an unspecified content, hence the explicit clear before rendering.
  std::vector<LogPrefix> old = std::move(prefixes_);
  prefixes_.clear();
  RenderLocked();
  return old;
}

std::vector<LogPrefix> Logger::Prefixes() const {
  std::lock_guard lock(mu_);
  return prefixes_;
}

std::shared_ptr<Logger> Logger::Spawn() const {
  auto copy = New();
  std::lock_guard lock(mu_);
  // List and text are copied under one lock, so they match; no other thread can see the copy yet,
  // so its own mutex is not needed.
  copy->prefixes_ = prefixes_;
  copy->prefix_string_.Store(prefix_string_.Load());
  return copy;
}

void Logger::RenderLocked() {
  // Sorts the stored list itself, so Prefixes and ResetPrefixes also return priority order.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const LogPrefix& a, const LogPrefix& b) { return a.Priority < b.Priority; });
  std::string text;
  for (const auto& p : prefixes_) text.append("[").append(p.Value).append("] ");
  prefix_string_.Store(std::make_shared<const std::string>(std::move(text)));
}

void Logger::Emit(Level level, const std::source_location& loc, std::string_view message) const {
  // The process-wide logger of this moment; it may have been replaced since Enabled().
  auto logger = trllib::log::GetLogger();
  if (!logger->Enabled(level)) return;
  // The loaded pointer keeps this text alive even if AddPrefix replaces it during the call.
  const auto prefix = prefix_string_.Load();
  logger->EmitWithPrefix(level, loc, *prefix, message);
}

namespace {
// The context key: the address of this object.
const char kLoggerKey = 0;
}  // namespace

common::ContextPtr NewContext(const common::ContextPtr& parent, LoggerPtr xl) {
  return common::Context::WithValue(parent, &kLoggerKey, std::move(xl));
}

LoggerPtr FromContext(const common::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  // Stored as a shared Logger; the logger is itself thread-safe, so handing it out mutable is
  // what its users need (AddPrefix on the service's root logger).
  return std::const_pointer_cast<Logger>(ctx->ValueAs<Logger>(&kLoggerKey));
}

LoggerPtr FromContextSafe(const common::ContextPtr& ctx) {
  if (auto xl = FromContext(ctx)) return xl;
  // This fallback is not stored in the context, so a later call gets a different logger.
  return Logger::New();
}

namespace {

class TraceWriter final : public trllib::log::Writer {
 public:
  explicit TraceWriter(LoggerPtr xl) : xl_(std::move(xl)) {}
  common::Result<std::size_t> Write(std::string_view bytes) override {
    xl_->Tracef(common::TrimAsciiSpace(bytes));
    return bytes.size();
  }

 private:
  LoggerPtr xl_;
};

}  // namespace

std::shared_ptr<trllib::log::Writer> NewTraceWriter(LoggerPtr xl) {
  // Replacing null here lets Write use xl_ without a check.
  return std::make_shared<TraceWriter>(xl ? std::move(xl) : Logger::New());
}

}  // namespace trl::xlog

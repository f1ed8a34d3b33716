// Test helpers for code that writes the connector log: a writer that keeps what it was given,
// and the log text without its time stamps.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/shim/log.h"

namespace shim::testing {

// Thread-safe, since loggers are written from several tasks and threads.
class StringWriter final : public Writer {
 public:
  void Write(std::string_view d) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += d;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Every line without its leading "YYYY-MM-DDTHH:MM:SSZ ".
inline std::string WithoutTimes(const std::string& log) {
  std::string out;
  for (std::size_t pos = 0; pos < log.size();) {
    std::size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size() - 1;
    const std::string_view line = std::string_view(log).substr(pos, nl + 1 - pos);
    out += line.size() > 21 && line[20] == ' ' ? line.substr(21) : line;
    pos = nl + 1;
  }
  return out;
}

}  // namespace shim::testing

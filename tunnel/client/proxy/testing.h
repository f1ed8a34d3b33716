// Test helpers for the proxy tests: the process-wide tunnel-client log captured into lines,
// and HTTP proxy configurations. Used on the test's thread; Lines locks what it holds, since
// the logger writes from whichever thread logs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel-lib/log/log.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace trl::proxy::testing {

namespace tlog = trllib::log;

// Records each log line without its 24-character time header, e.g. "[I] [web] proxy added".
class Lines final : public tlog::Writer {
 public:
  common::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    std::string line(b.substr(24));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    got_.push_back(std::move(line));
    return b.size();
  }
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The lines that begin with `tag` ("[E]", "[I]", ...).
  std::vector<std::string> WithTag(std::string_view tag) const {
    std::vector<std::string> out;
    for (auto& l : Got()) {
      if (l.rfind(tag, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

// Installs a trace-level process-wide logger into Lines for the test, and restores the old one.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tlog::SetLogger(
        tlog::Logger::New({tlog::WithOutput(lines_), tlog::WithLevel(tlog::Level::Trace)}));
  }
  void TearDown() override { tlog::SetLogger(saved_); }

  std::shared_ptr<tlog::Logger> saved_ = tlog::GetLogger();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A completed HTTP proxy record named `name` for the local service on 127.0.0.1:`port`.
inline std::shared_ptr<config::HTTPProxyConfig> HTTPProxy(const std::string& name,
                                                          std::int64_t port,
                                                          const std::string& domain = "a.test") {
  auto cfg = std::make_shared<config::HTTPProxyConfig>();
  cfg->Name = name;
  cfg->LocalPort = port;
  cfg->CustomDomains = std::vector<std::string>{domain};
  cfg->Complete();
  return cfg;
}

}  // namespace trl::proxy::testing

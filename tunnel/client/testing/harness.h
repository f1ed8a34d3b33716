// Test parts for the tunnel client: a log capture on the process-wide logger, a proxy manager
// stand-in that registers its proxies through the transporter, configuration helpers, and the
// service fixture that runs the client against the scripted relay (scripted_relay.h).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/signal.h"
#include "tunnel-lib/log/log.h"
#include "tunnel/client/proxy_manager.h"
#include "tunnel/client/service.h"
#include "tunnel/client/testing/scripted_relay.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace trl::client::testing {

inline constexpr char kToken[] = "test-token";

// Collects the tunnel client's log lines while it lives and notifies on each.
class LogCapture {
 public:
  explicit LogCapture(Notifier& n);
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Lines containing `text`.
  int Count(std::string_view text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<trllib::log::Logger> previous_;
};

// Registers each proxy with a NewProxy carrying the wire name, follows the relay's answers and
// keeps the work connections it gets.
class FakeProxyManager final : public ProxyManager {
 public:
  FakeProxyManager(ProxyManagerArgs args, Notifier& n) : args_(std::move(args)), n_(n) {}

  void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) override;
  common::Result<void> StartProxy(const std::string& name, const std::string& remoteAddr,
                                  const std::string& serverRespErr) override;
  void HandleWorkConn(const std::string& name, common::StreamPtr workConn,
                      msg::StartWorkConn m) override;
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const override;
  void SetInWorkConnCallback(InWorkConnCallback) override {}
  void Close() override;

  std::vector<std::string> updates;  // names of each UpdateAll, joined by ","
  std::vector<std::string> handed;   // proxy names of the work connections kept
  std::vector<common::StreamPtr> workConns;
  std::vector<std::string> refused;  // names without a proxy (connection closed)
  bool closed = false;

 private:
  ProxyManagerArgs args_;
  Notifier& n_;
  std::map<std::string, WorkingStatus> status_;
};

// The managers made so far, newest last.
struct ManagerLog {
  std::vector<std::shared_ptr<FakeProxyManager>> managers;
  ProxyManagerCreator Creator(Notifier& n);
};

// A common configuration for the scripted relay: plain TCP, yamux, the test token and the
// connector's login metadata for the relay's tunnel; login-fail-exit off.
config::ClientCommonConfig RelayCommon(unsigned short port);
config::ProxyConfigurerPtr HTTPProxy(const std::string& name, const std::string& domain);

// Runs `body(fixture)` on a fresh io_context until every task has ended; the fixture outlives
// them all, so tasks still winding down after the body may use it.
template <class Fixture, class Body>
void RunFixture(Body body) {
  boost::asio::io_context io;
  Fixture f(io);
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(f), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  io.run();
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(finished) << "the test task never finished";
}

// A service configured for the scripted relay and run on the test's io_context. The relay, the
// log capture and the proxy managers share one notifier, so waits wake on any of them.
struct ServiceFixture {
  boost::asio::io_context& io;
  std::shared_ptr<Notifier> shared = std::make_shared<Notifier>();
  Notifier& n = *shared;
  LogCapture logs{n};
  std::shared_ptr<ScriptedRelay> relay;
  ManagerLog managers;
  config::ClientCommonConfig common;
  ServicePtr svc;
  common::Signal ended;
  std::optional<common::Result<void>> result;
  bool realManager = false;  // the tunnel client's own proxy manager instead of the fake

  explicit ServiceFixture(boost::asio::io_context& io);

  void Make(std::vector<config::ProxyConfigurerPtr> proxies = {HTTPProxy("web", "a.test")});
  // Runs the service on a task of its own; `ended` closes when Run returns.
  void Run();
  void Start(std::vector<config::ProxyConfigurerPtr> proxies = {HTTPProxy("web", "a.test")}) {
    Make(std::move(proxies));
    Run();
  }

  common::Task<bool> Wait(std::function<bool()> pred,
                          std::chrono::nanoseconds limit = std::chrono::seconds(5)) {
    return n.WaitFor(std::move(pred), limit);
  }
  common::Task<bool> WaitLog(std::string text, int count = 1) {
    return Wait([this, text, count] { return logs.Count(text) >= count; });
  }
  common::Task<bool> WaitEnded(std::chrono::nanoseconds limit = std::chrono::seconds(5)) {
    return Wait([this] { return ended.IsClosed(); }, limit);
  }
  FakeProxyManager& pm() { return *managers.managers.back(); }

  // Closes the service and the relay at the end of a test.
  common::Task<void> Finish() {
    if (svc) {
      svc->Close();
      if (!ended.IsClosed()) co_await WaitEnded();
    }
    relay->Stop();
  }
};

}  // namespace trl::client::testing

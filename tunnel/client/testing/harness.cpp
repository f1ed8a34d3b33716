/*
 * Provides the surroundings for running the client in tests: a log capture, a fake proxy manager
 * that records its calls, ready-made configurations and a fixture that runs a Service against a
 * scripted relay. The log sink and the fakes record what happened first and then signal a shared
 * Notifier, so that a waiting test can check its condition again. ServiceFixture ties them
 * together: its constructor starts the relay, Make() builds the service from the current settings,
 * and Run() spawns it.
 */
#include "tunnel/client/testing/harness.h"

#include "common/async/task.h"
#include "tunnel/pkg/config/source/source.h"

namespace trl::client::testing {

// Keeps each Write as one entry. The logger shares ownership of the sink, so the Notifier it
// refers to must outlive both.
class LogCapture::Sink final : public trllib::log::Writer {
 public:
  explicit Sink(Notifier& n) : n_(n) {}
  common::Result<std::size_t> Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(bytes);
    }
    // Outside the lock, so a reader woken by it can call Lines() without meeting a held mutex.
    n_.Notify();
    return bytes.size();
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;

 private:
  Notifier& n_;
};

// The current logger is saved before it is replaced, so the destructor can restore it. Trace level
// lets tests count messages of low severity too.
LogCapture::LogCapture(Notifier& n)
    : sink_(std::make_shared<Sink>(n)), previous_(trllib::log::GetLogger()) {
  trllib::log::SetLogger(trllib::log::Logger::New(
      {trllib::log::WithOutput(sink_), trllib::log::WithLevel(trllib::log::Level::Trace)}));
}

LogCapture::~LogCapture() { trllib::log::SetLogger(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// Counts lines, not occurrences: a line that contains the text twice adds 1.
int LogCapture::Count(std::string_view text) const {
  int n = 0;
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Records every call but announces only new names: web2 followed by web2 and web3 gives the
// updates "web2" and "web2,web3", and the second call sends web3 alone.
void FakeProxyManager::UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) {
  std::string names;
  for (const auto& cfg : proxyCfgs) {
    const auto& base = cfg->GetBaseConfig();
    names += (names.empty() ? "" : ",") + base.Name;
    if (status_.count(base.Name)) continue;
    // Entered before the message goes out, so the server's answer finds the name.
    status_[base.Name] = WorkingStatus{base.Name, base.Type, "wait start", "", cfg, ""};
    auto m = std::make_shared<msg::NewProxy>();
    cfg->MarshalToMsg(*m);
    const std::string& user = args_.clientCfg->User;
    m->ProxyName = user.empty() ? base.Name : user + "." + base.Name;
    auto transporter = args_.msgTransporter;
    // UpdateAll is no coroutine, so sending runs as its own task. The lambda takes parameters
    // instead of captures because they are kept in the coroutine frame, while captures would die
    // with the temporary lambda.
    common::Spawn(args_.ex,
                  [](transport::MessageTransporterPtr t, msg::MessagePtr m) -> common::Task<void> {
                    (void)co_await t->Send(std::move(m));
                  }(transporter, m));
  }
  updates.push_back(names);
  n_.Notify();
}

// A non-empty serverRespErr means that the server refused the proxy; it is kept in the status and
// returned.
common::Result<void> FakeProxyManager::StartProxy(const std::string& name,
                                                  const std::string& remoteAddr,
                                                  const std::string& serverRespErr) {
  auto it = status_.find(name);
  if (it == status_.end()) return common::Error("proxy [" + name + "] not found");
  it->second.RemoteAddr = remoteAddr;
  n_.Notify();
  if (!serverRespErr.empty()) {
    it->second.Phase = "start error";
    it->second.Err = serverRespErr;
    return common::Error(serverRespErr);
  }
  it->second.Phase = "running";
  return {};
}

void FakeProxyManager::HandleWorkConn(const std::string& name, common::StreamPtr workConn,
                                      msg::StartWorkConn) {
  // A connection for an unknown name has no taker and is closed here; the others are held until
  // Close().
  if (!status_.count(name)) {
    workConn->Close();
    refused.push_back(name);
  } else {
    handed.push_back(name);
    workConns.push_back(std::move(workConn));
  }
  n_.Notify();
}

std::optional<WorkingStatus> FakeProxyManager::GetProxyStatus(const std::string& name) const {
  auto it = status_.find(name);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

// Entries stay in the map, so the status remains readable after closing.
void FakeProxyManager::Close() {
  closed = true;
  for (auto& [_, st] : status_) st.Phase = "closed";
  for (auto& c : workConns) c->Close();
  n_.Notify();
}

// The log keeps every manager alive in order of creation, so at(0) can be inspected after the
// first session is gone. Both this log and n must outlive the returned function.
ProxyManagerCreator ManagerLog::Creator(Notifier& n) {
  return [this, &n](ProxyManagerArgs args) {
    auto m = std::make_shared<FakeProxyManager>(std::move(args), n);
    managers.push_back(m);
    return m;
  };
}

config::ClientCommonConfig RelayCommon(unsigned short port) {
  config::ClientCommonConfig c;
  c.ServerAddr = "127.0.0.1";
  c.ServerPort = port;
  c.Auth.Method = config::AuthMethodToken;
  c.Auth.Token = kToken;
  // Must be set explicitly, since the service treats an unset value as true and would stop at the
  // first refusal.
  c.LoginFailExit = false;
  c.Transport.Protocol = "tcp";
  c.Transport.TLS.Enable = false;
  c.Metadatas = std::map<std::string, std::string>{{"zf_tunnel", "t1"}, {"zf_secret", "s3cret"}};
  return c;
}

config::ProxyConfigurerPtr HTTPProxy(const std::string& name, const std::string& domain) {
  auto p = std::make_shared<config::HTTPProxyConfig>();
  p->Name = name;
  p->LocalIP = "127.0.0.1";
  p->LocalPort = 8080;
  p->CustomDomains = std::vector<std::string>{domain};
  // UpdateAllConfigurer requires completed configurations, and tests pass these to it directly.
  p->Complete();
  return p;
}

// The relay has to be listening first, because its port goes into the common settings.
ServiceFixture::ServiceFixture(boost::asio::io_context& io)
    : io(io), relay(ScriptedRelay::Start(io.get_executor(), kToken, shared)) {
  common = RelayCommon(relay->port());
}

void ServiceFixture::Make(std::vector<config::ProxyConfigurerPtr> proxies) {
  auto source = std::make_shared<config::ConfigSource>();
  (void)source->ReplaceAll(proxies, {});
  ServiceOptions o;
  o.Common = common;
  o.ConfigSourceAggregator = std::make_shared<config::Aggregator>(source);
  // With realManager set the creator stays empty, and NewService falls back to the default proxy
  // manager.
  if (!realManager) o.ProxyManagerCreator = managers.Creator(n);
  svc = NewService(std::move(o)).value();
}

// The result is stored before ended is closed, so a test that has seen the end can read it. The
// task holds a plain pointer, so the fixture must outlive it.
void ServiceFixture::Run() {
  common::Spawn(io.get_executor(), [](ServiceFixture* f) -> common::Task<void> {
    f->result = co_await f->svc->Run(common::Context::Background());
    f->ended.Close();
    f->n.Notify();
  }(this));
}

}  // namespace trl::client::testing

/*
 * Keeps a map from proxy name to running wrapper and brings it in line with each new configuration
 * list. Changed or missing entries are stopped first, then absent ones are created and started.
 * Relay answers and work connections are looked up by name under a shared lock and passed to the
 * wrapper after the lock is released. Events from wrappers go straight to the message sender.
 */
#include "tunnel/client/proxy/manager.h"

#include <mutex>
#include <unordered_map>

namespace trl::proxy {

using common::Error;
using common::Result;

namespace {

Result<void> SendEvent(const MessageSender& send, const EventPayload& payload) {
  // get_if returns null when the variant holds another alternative, so a payload that is neither
  // start nor close falls through to the error.
  if (const auto* start = std::get_if<StartProxyPayload>(&payload)) {
    return send(start->NewProxyMsg);
  }
  if (const auto* close = std::get_if<CloseProxyPayload>(&payload)) {
    return send(close->CloseProxyMsg);
  }
  return Error("error payload type");
}

// Go's %v of a list of texts: "[a b c]".
std::string NameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

Manager::Manager(boost::asio::any_io_executor ex, MessageSender msgTransporter,
                 std::shared_ptr<const config::ClientCommonConfig> clientCfg,
                 std::string encryptionKey, common::ContextPtr ctx, std::string udpPacketCodec,
                 Options options)
    : ex_(std::move(ex)),
      msgTransporter_(std::move(msgTransporter)),
      clientCfg_(std::move(clientCfg)),
      encryptionKey_(std::move(encryptionKey)),
      ctx_(std::move(ctx)),
      udpPacketCodec_(std::move(udpPacketCodec)),
      options_(std::move(options)) {}

Manager::~Manager() { Close(); }

Result<void> Manager::HandleEvent(const EventPayload& payload) {
  return SendEvent(msgTransporter_, payload);
}

void Manager::UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs) {
  auto xl = xlog::FromContextSafe(ctx_);
  std::unordered_map<std::string, const config::ProxyConfigurerPtr*> byName;
  // The map points into proxyCfgs, so it is valid only during this call. For a repeated name
  // emplace keeps the first entry, which matches the adding loop below, where the later one is
  // skipped.
  for (const auto& cfg : proxyCfgs) byName.emplace(cfg->GetBaseConfig().Name, &cfg);

  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto found = byName.find(it->first);
    // A changed configuration is treated as a removal; the second loop then builds a new wrapper.
    // With a and b running, a list of unchanged a, changed b and new c logs "[b]" as removed and
    // "[b c]" as added.
    const bool keep =
        found != byName.end() && config::Equal(it->second->GetStatus().Cfg, *found->second);
    if (keep) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    // Taking the pointer out first keeps the wrapper alive through Stop after its map entry is
    // erased.
    WrapperPtr w = std::move(it->second);
    it = proxies_.erase(it);
    w->Stop();
  }
  if (!removed.empty()) xl->Infof("proxy removed: {}", NameList(removed));

  std::vector<std::string> added;
  for (const auto& cfg : proxyCfgs) {
    const std::string& name = cfg->GetBaseConfig().Name;
    if (proxies_.count(name)) continue;
    // The handler holds only the sender, so a wrapper never reaches back into the manager.
    EventHandler handler = [send = msgTransporter_](const EventPayload& p) {
      return SendEvent(send, p);
    };
    auto w = Wrapper::New(ex_, ctx_, cfg, clientCfg_, encryptionKey_, std::move(handler),
                          msgTransporter_, udpPacketCodec_, options_);
    // Set before Start, so the callback is in place when the wrapper begins to run. Wrappers
    // already in the map don't receive a callback set later.
    if (inWorkConnCallback_) w->SetInWorkConnCallback(inWorkConnCallback_);
    proxies_.emplace(name, w);
    added.push_back(name);
    w->Start();
  }
  if (!added.empty()) xl->Infof("proxy added: {}", NameList(added));
}

Result<void> Manager::StartProxy(const std::string& name, const std::string& remoteAddr,
                                 const std::string& errText) {
  WrapperPtr w;
  {
    std::shared_lock lock(mu_);
    auto it = proxies_.find(name);
    // The copied pointer keeps the wrapper alive once the lock is gone, even if its entry is
    // erased meanwhile.
    if (it != proxies_.end()) w = it->second;
  }
  if (!w) return Error("proxy [" + name + "] not found");
  return w->SetRunningStatus(remoteAddr, errText);
}

void Manager::HandleWorkConn(const std::string& name, common::StreamPtr workConn,
                             msg::StartWorkConn m) {
  WrapperPtr w;
  {
    std::shared_lock lock(mu_);
    auto it = proxies_.find(name);
    if (it != proxies_.end()) w = it->second;
  }
  if (!w) {
    // The connection is owned here, so with no wrapper to take it, it must be closed before
    // returning.
    workConn->Close();
    return;
  }
  w->InWorkConn(std::move(workConn), std::move(m));
}

std::optional<WorkingStatus> Manager::GetProxyStatus(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  return it->second->GetStatus();
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::shared_lock lock(mu_);
  std::vector<WorkingStatus> out;
  out.reserve(proxies_.size());
  // Statuses come out sorted by name, since the map is ordered.
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

void Manager::SetInWorkConnCallback(WorkConnCallback cb) {
  std::unique_lock lock(mu_);
  inWorkConnCallback_ = std::move(cb);
}

void Manager::Close() {
  std::unique_lock lock(mu_);
  for (auto& [name, w] : proxies_) w->Stop();
  // With the map emptied, a second call, such as the destructor's after an explicit Close, has
  // nothing to stop.
  proxies_.clear();
}

}  // namespace trl::proxy

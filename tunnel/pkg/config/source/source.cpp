/*
 * Keeps proxy and visitor records by name and merges them from several sources into sorted lists.
 * New records are validated into temporary maps and then swapped in under an exclusive lock, while
 * loading clones the enabled ones under a shared lock. The aggregator copies its source pointers
 * under its own lock, releases it, and loads the sources in order so that later ones override
 * earlier ones.
 */
#include "tunnel/pkg/config/source/source.h"

#include <mutex>

namespace trl::config {

using common::Error;
using common::Result;

namespace {

// Builds a name map from `list`, or fails with the kind's texts.
template <class Ptr>
Result<std::map<std::string, Ptr>> ByName(const std::vector<Ptr>& list, const char* kind) {
  std::map<std::string, Ptr> out;
  for (const auto& item : list) {
    // Checked before the name is read, since that dereferences the pointer.
    if (!item) return Error(std::string(kind) + " cannot be nil");
    const std::string& name = item->GetBaseConfig().Name;
    if (name.empty()) return Error(std::string(kind) + " name cannot be empty");
    out[name] = item;
  }
  return out;
}

// An unset value counts as enabled; only an explicit false disables a record.
bool Disabled(const std::optional<bool>& enabled) { return enabled.has_value() && !*enabled; }

}  // namespace

Result<void> ConfigSource::ReplaceAll(const std::vector<ProxyConfigurerPtr>& proxies,
                                      const std::vector<VisitorConfigurerPtr>& visitors) {
  std::unique_lock lock(mu_);
  // Both maps are complete before either member is assigned, so a bad visitor cannot leave new
  // proxies beside old visitors.
  auto p = ByName(proxies, "proxy");
  if (!p) return p.error();
  auto v = ByName(visitors, "visitor");
  if (!v) return v.error();
  proxies_ = std::move(*p);
  visitors_ = std::move(*v);
  return {};
}

Result<Configurers> ConfigSource::Load() const {
  std::shared_lock lock(mu_);
  Configurers out;
  for (const auto& [name, p] : proxies_) {
    if (!p) return Error("proxy cannot be nil");
    if (!Disabled(p->GetBaseConfig().Enabled)) out.proxies.push_back(p->Clone());
  }
  for (const auto& [name, v] : visitors_) {
    if (!v) return Error("visitor cannot be nil");
    if (!Disabled(v->GetBaseConfig().Enabled)) out.visitors.push_back(v->Clone());
  }
  return out;
}

Aggregator::Aggregator(std::shared_ptr<config::ConfigSource> config_source)
    : config_source_(config_source ? std::move(config_source)
                                   : std::make_shared<config::ConfigSource>()) {}

std::shared_ptr<ConfigSource> Aggregator::ConfigSource() const {
  std::shared_lock lock(mu_);
  return config_source_;
}

std::shared_ptr<Source> Aggregator::StoreSource() const {
  std::shared_lock lock(mu_);
  return store_source_;
}

void Aggregator::SetStoreSource(std::shared_ptr<Source> store) {
  std::unique_lock lock(mu_);
  store_source_ = std::move(store);
}

Result<Configurers> Aggregator::Load() const {
  // These copies keep each source alive after the lock is released, even if SetStoreSource
  // replaces the store meanwhile.
  std::vector<std::shared_ptr<const Source>> sources;
  {
    std::shared_lock lock(mu_);
    // The order sets precedence: the store comes second and overrides. Disabled config records are
    // gone before the merge, so their names can still come in from the store.
    if (config_source_) sources.push_back(config_source_);
    if (store_source_) sources.push_back(store_source_);
  }
  if (sources.empty()) return Error("no sources configured");

  std::map<std::string, ProxyConfigurerPtr> proxies;
  std::map<std::string, VisitorConfigurerPtr> visitors;
  for (const auto& s : sources) {
    auto loaded = s->Load();
    if (!loaded) return common::Wrap("load source", loaded.error());
    for (auto& p : loaded->proxies) {
      // std::move is only a cast here; the pointer is moved by the assignment, after its name has
      // served as the key.
      if (p) proxies[p->GetBaseConfig().Name] = std::move(p);
    }
    for (auto& v : loaded->visitors) {
      if (v) visitors[v->GetBaseConfig().Name] = std::move(v);
    }
  }
  Configurers out;
  // Map iteration gives the name order, compared byte by byte.
  for (auto& [name, p] : proxies) out.proxies.push_back(std::move(p));
  for (auto& [name, v] : visitors) out.visitors.push_back(std::move(v));
  return out;
}

}  // namespace trl::config

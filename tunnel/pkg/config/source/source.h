// Configuration sources through which the service receives its proxy records.
//
// ConfigSource holds the proxies and visitors handed to it by name; Aggregator merges the
// config source with an optional store source. Each guards its state with its own
// reader-writer lock, and Aggregator::Load releases its lock before loading the sources, so no
// operation holds an aggregator lock and a source lock at once. Loaded records are clones: the
// records handed in are never modified.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace trl::config {

// Anything that yields proxy and visitor records.
class Source {
 public:
  virtual ~Source() = default;
  virtual common::Result<Configurers> Load() const = 0;
};

class ConfigSource final : public Source {
 public:
  ConfigSource() = default;
  ConfigSource(const ConfigSource&) = delete;
  ConfigSource& operator=(const ConfigSource&) = delete;

  // Replaces both maps at once, a later record of a name replacing an earlier one. Fails with
  // "proxy cannot be nil", "proxy name cannot be empty", "visitor cannot be nil" or "visitor
  // name cannot be empty" and then leaves the source as it was.
  common::Result<void> ReplaceAll(const std::vector<ProxyConfigurerPtr>& proxies,
                                  const std::vector<VisitorConfigurerPtr>& visitors);
  // Clones of the records whose Enabled is not false, in name order.
  common::Result<Configurers> Load() const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProxyConfigurerPtr> proxies_;
  std::map<std::string, VisitorConfigurerPtr> visitors_;
};

class Aggregator {
 public:
  // A null config source is replaced by a new empty one.
  explicit Aggregator(std::shared_ptr<config::ConfigSource> config_source);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  std::shared_ptr<config::ConfigSource> ConfigSource() const;
  std::shared_ptr<Source> StoreSource() const;
  void SetStoreSource(std::shared_ptr<Source> store);

  // The merged records of the config source and then the store source (a later source wins for
  // a name), each list sorted by name. Fails with "no sources configured" or
  // "load source: %w".
  common::Result<Configurers> Load() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<config::ConfigSource> config_source_;
  std::shared_ptr<Source> store_source_;
};

}  // namespace trl::config

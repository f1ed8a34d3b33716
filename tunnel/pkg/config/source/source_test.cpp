/*
 * Checks the in-memory source alone and then the aggregator on top of it. Small helpers build
 * proxy records and reduce a loaded result to its names, so order and membership are compared in
 * one step. A fake store returns a fixed result, which lets the tests force both an override and a
 * failure.
 */
#include "tunnel/pkg/config/source/source.h"

#include <gtest/gtest.h>

namespace trl::config {
namespace {

// By default the enabled flag is unset, which is a different state from true and must load as
// well.
ProxyConfigurerPtr Proxy(std::string name, int port = 0, std::optional<bool> enabled = {}) {
  auto p = std::make_shared<HTTPProxyConfig>();
  p->Name = std::move(name);
  p->LocalPort = port;
  p->Enabled = enabled;
  return p;
}

std::vector<std::string> Names(const Configurers& c) {
  std::vector<std::string> n;
  for (const auto& p : c.proxies) n.push_back(p->GetBaseConfig().Name);
  return n;
}

// A store source that fails or yields fixed records.
class FixedSource : public Source {
 public:
  explicit FixedSource(common::Result<Configurers> r) : r_(std::move(r)) {}
  // Returns a copy, so the aggregator moving records out of the result does not empty r_ for the
  // next load.
  common::Result<Configurers> Load() const override { return r_; }

 private:
  common::Result<Configurers> r_;
};

TEST(ConfigSource, ReplaceAllKeepsTheLastOfANameAndFailsWithoutChange) {
  auto src = std::make_shared<ConfigSource>();
  auto first = Proxy("web", 1);
  ASSERT_TRUE(src->ReplaceAll({first, Proxy("web", 2), Proxy("api", 3)}, {}));
  auto loaded = src->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Names(*loaded), (std::vector<std::string>{"api", "web"}));
  // Index 1 is "web" because the list is in name order; port 2 shows that the second "web" won.
  EXPECT_EQ(loaded->proxies[1]->GetBaseConfig().LocalPort, 2);
  // Loads are clones: changing one leaves the stored record alone.
  loaded->proxies[1]->GetBaseConfig().LocalPort = 99;
  EXPECT_EQ(src->Load()->proxies[1]->GetBaseConfig().LocalPort, 2);

  struct Case {
    std::vector<ProxyConfigurerPtr> proxies;
    std::string_view error;
  };
  // The first case puts a valid "x" before the bad record, so a source that stored records while
  // still checking would show it in the names below.
  for (const auto& c : {Case{{Proxy("x"), Proxy("")}, "proxy name cannot be empty"},
                        Case{{nullptr}, "proxy cannot be nil"}}) {
    auto r = src->ReplaceAll(c.proxies, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(Names(*src->Load()), (std::vector<std::string>{"api", "web"}));
  }
  // The proxy list is valid and empty here; the failing visitor must stop it from clearing the
  // stored proxies.
  auto r = src->ReplaceAll({}, {nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "visitor cannot be nil");
}

TEST(Aggregator, MergesSortsAndDropsDisabled) {
  auto src = std::make_shared<ConfigSource>();
  ASSERT_TRUE(src->ReplaceAll({Proxy("zeta"), Proxy("Alpha"), Proxy("off", 0, false),
                               Proxy("mid", 1), Proxy("beta", 0, true)},
                              {}));
  Aggregator agg(src);
  EXPECT_EQ(agg.ConfigSource(), src);
  auto loaded = agg.Load();
  ASSERT_TRUE(loaded);
  // Upper case sorts before lower case in byte order, so "Alpha" leads. "off" is dropped, while
  // unset and true both stay.
  EXPECT_EQ(Names(*loaded), (std::vector<std::string>{"Alpha", "beta", "mid", "zeta"}));

  Configurers store;
  store.proxies = {Proxy("mid", 2), Proxy("extra")};
  agg.SetStoreSource(std::make_shared<FixedSource>(store));
  loaded = agg.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Names(*loaded), (std::vector<std::string>{"Alpha", "beta", "extra", "mid", "zeta"}));
  // Index 3 is "mid", after "Alpha", "beta" and "extra"; its port changes from 1 to 2.
  EXPECT_EQ(loaded->proxies[3]->GetBaseConfig().LocalPort, 2);  // the later source wins

  // Replaces the working store, and its failure fails the whole load although the config source is
  // still fine.
  agg.SetStoreSource(std::make_shared<FixedSource>(common::Error("store broken")));
  auto failed = agg.Load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "load source: store broken");
  // Wrapping adds a prefix to the text but keeps the original error reachable as the cause.
  ASSERT_TRUE(failed.error().cause());
  EXPECT_EQ(failed.error().cause()->text(), "store broken");

  Aggregator fresh(nullptr);  // gets an empty config source of its own
  ASSERT_TRUE(fresh.ConfigSource());
  // An empty source is still a source, so this succeeds with no records instead of reporting that
  // none is configured.
  auto empty = fresh.Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->proxies.empty());
}

}  // namespace
}  // namespace trl::config

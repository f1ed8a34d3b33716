/*
 * Checks the configuration records from the outside: which defaults Complete fills in and which
 * values it leaves alone, how an HTTP proxy record turns into a registration message and back, and
 * how cloning, equality, bandwidth parsing and proxy filtering behave. Tests that complete a
 * ClientCommonConfig first pin http_proxy with ScopedEnv, because Complete reads the process
 * environment. Table-driven tests name the current case through SCOPED_TRACE, so a failure tells
 * which entry it came from.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tunnel-lib/msg/json/message.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace trl::config {
namespace {

// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Copies the old value into a string before changing anything, because the pointer from getenv
  // may stop being valid once setenv or unsetenv runs. A null value clears the variable. The name
  // is kept as a bare pointer, so it must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty old_ means the variable did not exist, so it is removed again rather than set to an
  // empty string.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientCommonConfig, EmptyRecordCompletesToTheDefaults) {
  // Without this, a proxy set on the machine running the test would land in ProxyURL and break the
  // empty-string check below.
  ScopedEnv env("http_proxy", nullptr);
  ClientCommonConfig c;
  ASSERT_TRUE(c.Complete());
  EXPECT_EQ(c.ServerAddr, "0.0.0.0");
  EXPECT_EQ(c.ServerPort, 7000);
  EXPECT_EQ(c.LoginFailExit, true);
  EXPECT_EQ(c.NatHoleSTUNServer, kDefaultNatHoleSTUNServer);
  EXPECT_EQ(c.Auth.Method, "token");
  EXPECT_EQ(c.Log.To, "console");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.MaxDays, 3);
  const auto& t = c.Transport;
  EXPECT_EQ(t.Protocol, "tcp");
  EXPECT_EQ(t.WireProtocol, "v1");
  EXPECT_EQ(t.DialServerTimeout, 10);
  EXPECT_EQ(t.DialServerKeepAlive, 7200);
  EXPECT_EQ(t.ProxyURL, "");
  EXPECT_EQ(t.PoolCount, 1);
  EXPECT_EQ(t.TCPMux, true);
  EXPECT_EQ(t.TCPMuxKeepaliveInterval, 30);
  EXPECT_EQ(t.HeartbeatInterval, -1);
  EXPECT_EQ(t.HeartbeatTimeout, -1);
  EXPECT_EQ(t.QUIC, (QUICOptions{10, 30, 100000}));
  EXPECT_EQ(t.TLS.Enable, true);
  EXPECT_EQ(t.TLS.DisableCustomTLSFirstByte, true);
  EXPECT_EQ(c.WebServer.Addr, "127.0.0.1");
  EXPECT_EQ(c.WebServer.Port, 0);
  EXPECT_EQ(c.MetricsServer.Addr, "127.0.0.1");
  EXPECT_EQ(c.UDPPacketSize, 1500);
  EXPECT_FALSE(c.Metadatas);
  EXPECT_FALSE(c.FeatureGates);

  // The second run finds ProxyURL still empty and looks at the environment again, so equality also
  // depends on env still being in scope.
  ClientCommonConfig again = c;
  ASSERT_TRUE(again.Complete());
  EXPECT_EQ(again, c);  // idempotent
}

TEST(ClientCommonConfig, ExplicitValuesAndTriStates) {
  struct Case {
    const char* name;
    std::function<void(ClientCommonConfig&)> set;
    std::function<void(const ClientCommonConfig&)> check;
  };
  // Each entry changes an empty record, lets Complete run and checks the result. Entries setting
  // an optional to false guard the difference between false and unset: a test on the value instead
  // of on presence would turn them into true.
  const Case cases[] = {
      {"multiplexing off gives 30/90 heartbeats", [](auto& c) { c.Transport.TCPMux = false; },
       [](const auto& c) {
         EXPECT_EQ(c.Transport.TCPMux, false);
         EXPECT_EQ(c.Transport.HeartbeatInterval, 30);
         EXPECT_EQ(c.Transport.HeartbeatTimeout, 90);
       }},
      {"explicit interval survives with multiplexing on",
       [](auto& c) { c.Transport.HeartbeatInterval = 15; },
       [](const auto& c) {
         // Only the timeout is filled, because interval and timeout are defaulted one by one.
         EXPECT_EQ(c.Transport.HeartbeatInterval, 15);
         EXPECT_EQ(c.Transport.HeartbeatTimeout, -1);
       }},
      {"explicit false login-fail-exit survives", [](auto& c) { c.LoginFailExit = false; },
       [](const auto& c) { EXPECT_EQ(c.LoginFailExit, false); }},
      {"explicit TLS switches survive",
       [](auto& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.DisableCustomTLSFirstByte = false;
       },
       [](const auto& c) {
         EXPECT_EQ(c.Transport.TLS.Enable, false);
         EXPECT_EQ(c.Transport.TLS.DisableCustomTLSFirstByte, false);
       }},
      {"connector values stay",
       [](auto& c) {
         c.ServerAddr = "relay.example";
         c.ServerPort = 443;
         c.Transport.Protocol = "wss";
         c.Auth.Method = "token";
         c.Auth.Token = "zf-relay-26";
         c.Metadatas = StringMap{};
       },
       [](const auto& c) {
         EXPECT_EQ(c.ServerAddr, "relay.example");
         EXPECT_EQ(c.ServerPort, 443);
         EXPECT_EQ(c.Transport.Protocol, "wss");
         EXPECT_EQ(c.Auth.Token, "zf-relay-26");
         EXPECT_EQ(c.Metadatas, StringMap{});  // present and empty stays so
       }},
  };
  ScopedEnv env("http_proxy", nullptr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientCommonConfig c;
    tc.set(c);
    ASSERT_TRUE(c.Complete());
    tc.check(c);
  }
}

TEST(ClientCommonConfig, ProxyURLComesFromTheEnvironmentWhenComplete) {
  ScopedEnv env("http_proxy", "http://user:pw@proxy.local:3128");
  ClientCommonConfig from_env;
  ASSERT_TRUE(from_env.Complete());
  EXPECT_EQ(from_env.Transport.ProxyURL, "http://user:pw@proxy.local:3128");

  ClientCommonConfig explicit_url;
  explicit_url.Transport.ProxyURL = "socks5://127.0.0.1:1080";
  ASSERT_TRUE(explicit_url.Complete());
  EXPECT_EQ(explicit_url.Transport.ProxyURL, "socks5://127.0.0.1:1080");
}

std::shared_ptr<HTTPProxyConfig> ConnectorProxy() {
  auto p = std::make_shared<HTTPProxyConfig>();
  p->Name = "zf-tunnel1";
  p->LocalPort = 8080;
  p->CustomDomains = std::vector<std::string>{"app.example.com"};
  p->RequestHeaders.Set = StringMap{{"X-Forwarded-Proto", "https"}, {"Cf-Ray", "zorvel-farhop"}};
  p->ResponseHeaders.Set = StringMap{{"X-Zorvel-Farhop", "1"}};
  return p;
}

TEST(HTTPProxyConfig, CompleteAndRegistrationMessage) {
  auto p = ConnectorProxy();
  p->Complete();
  EXPECT_EQ(p->LocalIP, "127.0.0.1");
  EXPECT_EQ(p->Transport.BandwidthLimitMode, "client");
  msg::NewProxy m;
  p->MarshalToMsg(m);
  // The mode "client" that Complete filled in is absent from the text, as are the local address
  // and port. Header names come out in sorted order: Cf-Ray precedes X-Forwarded-Proto although it
  // was given second.
  EXPECT_EQ(
      trllib::msg::json::Marshal(m),
      R"({"proxy_name":"zf-tunnel1","proxy_type":"http","custom_domains":["app.example.com"],)"
      R"("headers":{"Cf-Ray":"zorvel-farhop","X-Forwarded-Proto":"https"},)"
      R"("response_headers":{"X-Zorvel-Farhop":"1"}})");

  p->Transport.BandwidthLimitMode = "server";
  p->Transport.BandwidthLimit = *BandwidthQuantity::Parse("2MB");
  p->Transport.UseEncryption = true;
  p->Locations = std::vector<std::string>{"/api"};
  p->HTTPUser = "u";
  p->HTTPPassword = "pw";
  p->Metadatas = StringMap{{"k", "v"}};
  msg::NewProxy m2;
  p->MarshalToMsg(m2);
  EXPECT_EQ(m2.BandwidthLimitMode, "server");
  EXPECT_EQ(m2.BandwidthLimit, "2MB");
  EXPECT_TRUE(m2.UseEncryption);
  EXPECT_EQ(m2.HTTPPwd, "pw");
  EXPECT_EQ(m2.Metas, (StringMap{{"k", "v"}}));
  EXPECT_TRUE(m2.RemotePort == 0 && m2.Sk.empty() && m2.AllowUsers.empty() &&
              m2.Multiplexer.empty());

  HTTPProxyConfig back;
  back.UnmarshalFromMsg(m2);
  // The message does not carry the local address and port, so they are copied over before the
  // comparison; the rest has to survive the round trip.
  back.LocalIP = p->LocalIP;
  back.LocalPort = p->LocalPort;
  EXPECT_TRUE(back.Equal(*p));
}

TEST(HTTPProxyConfig, CloneIsDeepAndEqualityTellsAbsentFromEmpty) {
  auto src = ConnectorProxy();
  src->Enabled = true;
  src->Locations = std::vector<std::string>{};  // present, empty
  src->HealthCheck.HTTPHeaders = std::vector<HTTPHeader>{{"a", "b"}};
  auto clone = src->Clone();
  ASSERT_TRUE(Equal(clone, src));
  auto& c = static_cast<HTTPProxyConfig&>(*clone);
  EXPECT_TRUE(c.Locations && c.Locations->empty());
  EXPECT_FALSE(c.Annotations);

  (*c.RequestHeaders.Set)["X-Extra"] = "1";
  // The edit above must reach the clone alone; a shared map would show X-Extra in the source too.
  EXPECT_EQ(src->RequestHeaders.Set->count("X-Extra"), 0u);
  EXPECT_FALSE(Equal(clone, src));

  auto other = src->Clone();
  static_cast<HTTPProxyConfig&>(*other).Annotations = StringMap{};
  EXPECT_FALSE(Equal(other, src));  // empty map is not an absent one
  auto unset = src->Clone();
  unset->GetBaseConfig().Enabled.reset();
  EXPECT_FALSE(Equal(unset, src));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(nullptr, src));
}

TEST(BandwidthQuantity, ParsesMegaAndKiloBytesOnly) {
  struct Case {
    std::string_view text;
    std::int64_t bytes;
    std::string_view error;
  };
  // Units are multiples of 1024: 1.5MB is 1.5 * 1048576 = 1572864, and 0.001KB is 1.024 bytes, cut
  // to 1. 1e400 does not fit a double; 1e30 does, but times 1048576 it exceeds a 64-bit integer,
  // and both give the range error.
  const Case cases[] = {
      {"1.5MB", 1572864, ""},
      {"  10KB \t", 10240, ""},
      {"", 0, ""},
      {"0.001KB", 1, ""},
      {"10kb", 0, "unit not support"},
      {"10", 0, "unit not support"},
      {"xMB", 0, "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"MB", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e400MB", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"1e30MB", 0, "strconv.ParseFloat: parsing \"1e30\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = BandwidthQuantity::Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(q) << q.error().text();
      EXPECT_EQ(q->Bytes(), c.bytes);
      // String gives back the text as written, surrounding blanks included, not a form rebuilt
      // from the byte count.
      EXPECT_EQ(q->String(), c.text);
    } else {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().text(), c.error);
    }
  }
  // Equality goes by size and not by spelling: both are 1048576 bytes.
  EXPECT_EQ(*BandwidthQuantity::Parse("1024KB"), *BandwidthQuantity::Parse("1MB"));
  EXPECT_FALSE(*BandwidthQuantity::Parse("1KB") == BandwidthQuantity());
}

TEST(FilterClientConfigurers, StartListThenEnabled) {
  auto make = [](std::string name, std::optional<bool> enabled) {
    auto p = std::make_shared<HTTPProxyConfig>();
    p->Name = std::move(name);
    p->Enabled = enabled;
    return ProxyConfigurerPtr(p);
  };
  const std::vector<ProxyConfigurerPtr> all = {make("c", std::nullopt), make("a", true),
                                               make("off", false), make("b", std::nullopt)};
  auto names = [](const Configurers& r) {
    std::vector<std::string> n;
    for (const auto& p : r.proxies) n.push_back(p->GetBaseConfig().Name);
    return n;
  };
  // A null common record means no Start list, so only "off" falls out, through its Enabled of
  // false; an unset Enabled counts as on.
  EXPECT_EQ(names(FilterClientConfigurers(nullptr, all, {})),
            (std::vector<std::string>{"c", "a", "b"}));
  ClientCommonConfig common;
  common.Start = {"b", "off", "c"};
  // The result keeps the order of the input, c before b, whatever order Start has, and naming
  // "off" in Start does not bring it back.
  EXPECT_EQ(names(FilterClientConfigurers(&common, all, {})), (std::vector<std::string>{"c", "b"}));
}

}  // namespace
}  // namespace trl::config

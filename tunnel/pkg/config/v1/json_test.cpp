// The records' JSON form: which key lands in which field, what is left to the defaults, what is
// ignored, and the errors a file can earn (each naming its key).
#include "tunnel/pkg/config/v1/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace trl::config {
namespace {

using nlohmann::json;

// The cast is on a reference, so a record of another kind throws std::bad_cast and fails the test
// instead of yielding null.
const HTTPProxyConfig& HTTP(const ProxyConfigurerPtr& p) {
  return dynamic_cast<const HTTPProxyConfig&>(*p);
}

// One JSON text and the edits that turn an empty record into what decoding it must give.
struct CommonCase {
  const char* text;
  std::function<void(ClientCommonConfig&)> want;  // applied to an empty record
};

TEST(DecodeClientConfig, CommonKeysLandInTheirFields) {
  // The texts cover the common record group by group. Expected values are written by hand instead
  // of being decoded, so a key read into the wrong field shows up as a difference.
  const CommonCase cases[] = {
      {R"({"version":"v9","serverAddr":"relay.test","serverPort":7443,"user":"u",
           "clientID":"c1","natHoleStunServer":"stun.test:3478","dnsServer":"10.0.0.53",
           "loginFailExit":false,"start":["a","b"],"udpPacketSize":1400,
           "includes":["more.json"]})",
       [](ClientCommonConfig& c) {
         c.Version = "v9";
         c.ServerAddr = "relay.test";
         c.ServerPort = 7443;
         c.User = "u";
         c.ClientID = "c1";
         c.NatHoleSTUNServer = "stun.test:3478";
         c.DNSServer = "10.0.0.53";
         c.LoginFailExit = false;
         c.Start = {"a", "b"};
         c.UDPPacketSize = 1400;
         c.IncludeConfigFiles = {"more.json"};
       }},
      {R"({"auth":{"method":"oidc","token":"t0k","additionalScopes":["HeartBeats","NewWorkConns"],
           "tokenSource":{"type":"exec","exec":{"command":"/bin/tok","args":["-x"],
                          "env":[{"name":"A","value":"1"}]}},
           "oidc":{"clientID":"id","clientSecret":"sec","audience":"aud","scope":"sc",
                   "tokenEndpointURL":"https://idp.test/token",
                   "additionalEndpointParams":{"k":"v"},"trustedCaFile":"ca.pem",
                   "insecureSkipVerify":true,"proxyURL":"http://proxy.test",
                   "tokenSource":{"type":"file","file":{"path":"/run/secret"}}}}})",
       [](ClientCommonConfig& c) {
         // The token source appears twice, directly under auth and under oidc, with a different
         // kind each time; swapping the two would make the comparison fail.
         auto& a = c.Auth;
         a.Method = "oidc";
         a.Token = "t0k";
         a.AdditionalScopes = {"HeartBeats", "NewWorkConns"};
         // Engages the optional and sets its type; File is left unset and must be unset in the
         // decoded record as well.
         a.TokenSource.emplace().Type = "exec";
         a.TokenSource->Exec = ExecSource{"/bin/tok", {"-x"}, {{"A", "1"}}};
         auto& o = a.OIDC;
         o.ClientID = "id";
         o.ClientSecret = "sec";
         o.Audience = "aud";
         o.Scope = "sc";
         o.TokenEndpointURL = "https://idp.test/token";
         o.AdditionalEndpointParams = StringMap{{"k", "v"}};
         o.TrustedCaFile = "ca.pem";
         o.InsecureSkipVerify = true;
         o.ProxyURL = "http://proxy.test";
         o.TokenSource.emplace().Type = "file";
         o.TokenSource->File = FileSource{"/run/secret"};
       }},
      {R"({"transport":{"protocol":"wss","wireProtocol":"v2","dialServerTimeout":3,
           "dialServerKeepalive":60,"connectServerLocalIP":"127.0.0.2",
           "proxyURL":"socks5://127.0.0.1:1080","poolCount":4,"tcpMux":false,
           "tcpMuxKeepaliveInterval":15,"heartbeatInterval":5,"heartbeatTimeout":20,
           "quic":{"keepalivePeriod":7,"maxIdleTimeout":8,"maxIncomingStreams":9},
           "tls":{"enable":false,"disableCustomTLSFirstByte":false,"certFile":"c.pem",
                  "keyFile":"k.pem","trustedCaFile":"ca.pem","useSystemCa":true,
                  "serverName":"relay.test"}}})",
       [](ClientCommonConfig& c) {
         auto& t = c.Transport;
         t.Protocol = "wss";
         t.WireProtocol = "v2";
         t.DialServerTimeout = 3;
         t.DialServerKeepAlive = 60;
         t.ConnectServerLocalIP = "127.0.0.2";
         t.ProxyURL = "socks5://127.0.0.1:1080";
         t.PoolCount = 4;
         t.TCPMux = false;
         t.TCPMuxKeepaliveInterval = 15;
         t.HeartbeatInterval = 5;
         t.HeartbeatTimeout = 20;
         // Positional: keepalive period, idle timeout, incoming streams. Three different numbers
         // reveal swapped keys.
         t.QUIC = {7, 8, 9};
         t.TLS.Enable = false;
         t.TLS.DisableCustomTLSFirstByte = false;
         t.TLS.CertFile = "c.pem";
         t.TLS.KeyFile = "k.pem";
         t.TLS.TrustedCaFile = "ca.pem";
         t.TLS.UseSystemCa = true;
         t.TLS.ServerName = "relay.test";
       }},
      {R"({"log":{"to":"/tmp/x.log","level":"debug","maxDays":9,"disablePrintColor":true},
           "webServer":{"addr":"0.0.0.0","port":7400,"user":"admin","password":"pw",
                        "assetsDir":"/srv","pprofEnable":true,"tls":{"certFile":"w.pem"}},
           "metricsServer":{"addr":"::1","port":9100,"user":"m","password":"mp",
                            "pprofEnable":true,"tls":{"serverName":"metrics.test"}}})",
       [](ClientCommonConfig& c) {
         // Aggregate initialisation follows the declaration order in client.h, so reordering the
         // members there changes what this list means, with no compile error between members of
         // one type.
         c.Log = {"/tmp/x.log", "debug", 9, true};
         // The trailing TLSConfig{} engages the optional, which the next line needs before it can
         // use ->.
         c.WebServer = {"0.0.0.0", 7400, "admin", "pw", "/srv", true, TLSConfig{}};
         c.WebServer.TLS->CertFile = "w.pem";
         c.MetricsServer = {"::1", 9100, "m", "mp", true, TLSConfig{}};
         c.MetricsServer.TLS->ServerName = "metrics.test";
       }},
      {R"({"metadatas":{"zf_tunnel":"t1","zf_secret":"s1"},"featureGates":{"X":true,"Y":false},
           "virtualNet":{"address":"100.64.0.1/24"},"store":{"path":"/var/store.json"}})",
       [](ClientCommonConfig& c) {
         c.Metadatas = StringMap{{"zf_tunnel", "t1"}, {"zf_secret", "s1"}};
         c.FeatureGates = std::map<std::string, bool>{{"X", true}, {"Y", false}};
         c.VirtualNet.Address = "100.64.0.1/24";
         c.Store.Path = "/var/store.json";
       }},
      // Present but empty stays present; null is the same as missing.
      {R"({"metadatas":{},"featureGates":{},"auth":{"tokenSource":{}},"start":[]})",
       [](ClientCommonConfig& c) {
         c.Metadatas = StringMap{};
         c.FeatureGates = std::map<std::string, bool>{};
         // `start` has no line here: it is a plain vector, so [] and a missing key decode to the
         // same empty list.
         c.Auth.TokenSource = ValueSource{};
       }},
      {R"({"serverAddr":null,"metadatas":null,"transport":null,"loginFailExit":null,
           "auth":{"tokenSource":null}})",
       [](ClientCommonConfig&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = DecodeClientConfig(tc.text);
    ASSERT_TRUE(got) << got.error().text();
    // Starts from an empty record, not a completed one, because decoding must not add defaults: a
    // serverPort missing from the text has to stay 0.
    ClientCommonConfig want;
    tc.want(want);
    // Compares the whole record, so a value that strays into a field the case does not mention is
    // caught too.
    EXPECT_TRUE(got->Common == want);
    // None of the texts has a "proxies" key, which must give an empty list and no error.
    EXPECT_TRUE(got->Proxies.empty());
  }
}

TEST(DecodeClientConfig, ProxyKeysLandInTheirFields) {
  // The first proxy uses every key the http decoder reads, the second only a few, two of them with
  // empty containers. A key added to the decoder belongs in the first one and in `want`.
  auto got = DecodeClientConfig(R"({"proxies":[
      {"name":"web","type":"http","enabled":false,"annotations":{"a":"1"},
       "transport":{"useEncryption":true,"useCompression":true,"bandwidthLimit":"1.5MB",
                    "bandwidthLimitMode":"server","proxyProtocolVersion":"v2"},
       "metadatas":{"m":"2"},"loadBalancer":{"group":"g","groupKey":"gk"},
       "healthCheck":{"type":"http","timeoutSeconds":3,"maxFailed":4,"intervalSeconds":5,
                      "path":"/health","httpHeaders":[{"name":"H","value":"v"}]},
       "localIP":"127.0.0.9","localPort":8080,
       "plugin":{"type":"static_file","localPath":"/srv","enable":true},
       "customDomains":["app.test","www.app.test"],"subdomain":"app","locations":["/api"],
       "httpUser":"hu","httpPassword":"hp","hostHeaderRewrite":"origin.test",
       "requestHeaders":{"set":{"X-Forwarded-Proto":"https"}},
       "responseHeaders":{"set":{"X-Served-By":"trl"}},"routeByHTTPUser":"hu"},
      {"name":"bare","type":"http","customDomains":[],"requestHeaders":{}}]})");
  ASSERT_TRUE(got) << got.error().text();
  // An assertion, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(got->Proxies.size(), 2u);

  HTTPProxyConfig want;
  want.Name = "web";
  want.Enabled = false;
  want.Annotations = StringMap{{"a", "1"}};
  want.Transport.UseEncryption = true;
  want.Transport.UseCompression = true;
  want.Transport.BandwidthLimit = *BandwidthQuantity::Parse("1.5MB");
  want.Transport.BandwidthLimitMode = "server";
  want.Transport.ProxyProtocolVersion = "v2";
  want.Metadatas = StringMap{{"m", "2"}};
  want.LoadBalancer = {"g", "gk"};
  want.HealthCheck = {"http", 3, 4, 5, "/health", std::vector<HTTPHeader>{{"H", "v"}}};
  want.LocalIP = "127.0.0.9";
  want.LocalPort = 8080;
  // Plugin options are kept as text: the JSON boolean true becomes the string "true", while "/srv"
  // loses its quotes. The type has its own field and does not show up among the options.
  want.Plugin = {"static_file", StringMap{{"localPath", "/srv"}, {"enable", "true"}}};
  want.CustomDomains = std::vector<std::string>{"app.test", "www.app.test"};
  want.SubDomain = "app";
  want.Locations = std::vector<std::string>{"/api"};
  want.HTTPUser = "hu";
  want.HTTPPassword = "hp";
  want.HostHeaderRewrite = "origin.test";
  want.RequestHeaders.Set = StringMap{{"X-Forwarded-Proto", "https"}};
  want.ResponseHeaders.Set = StringMap{{"X-Served-By", "trl"}};
  want.RouteByHTTPUser = "hu";
  EXPECT_TRUE(got->Proxies[0]->Equal(want));
  // Quantities compare by size, so Equal would accept another spelling of the same 1572864 bytes;
  // this checks that the original text is kept.
  EXPECT_EQ(HTTP(got->Proxies[0]).Transport.BandwidthLimit.String(), "1.5MB");

  // An empty customDomains list is present, whereas requestHeaders as {} leaves Set absent because
  // its "set" key is missing.
  HTTPProxyConfig bare;
  bare.Name = "bare";
  bare.CustomDomains = std::vector<std::string>{};
  EXPECT_TRUE(got->Proxies[1]->Equal(bare));
}

// Keys are matched exactly, case included: "ServerPort" and "serverport" are both unknown, so even
// the string given for the latter raises no type error. Unknown keys are tried at the top, in the
// transport and inside a proxy.
TEST(DecodeClientConfig, UnknownKeysAreIgnored) {
  const char* plain = R"({"serverAddr":"relay.test","transport":{"protocol":"wss"},
      "proxies":[{"name":"web","type":"http","localPort":80,"customDomains":["a.test"]}]})";
  const char* extra = R"({"serverAddr":"relay.test","ServerPort":1,"comment":"x",
      "transport":{"protocol":"wss","tls":{"enable":true},"nested":{"deep":[1,2]}},
      "visitors":[{"name":"v","type":"stcp"}],"serverport":"not even an integer",
      "proxies":[{"name":"web","type":"http","localPort":80,"customDomains":["a.test"],
                  "remotePort":6000,"transport":{"speed":"fast"}}]})";
  auto a = DecodeClientConfig(plain);
  auto b = DecodeClientConfig(extra);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  a->Common.Transport.TLS.Enable = true;  // the one known key that `extra` adds
  EXPECT_TRUE(a->Common == b->Common);
  ASSERT_EQ(b->Proxies.size(), 1u);
  // remotePort and the unknown transport key must leave no trace in the proxy.
  EXPECT_TRUE(a->Proxies[0]->Equal(*b->Proxies[0]));
}

TEST(LoadClientConfig, FillsTheDefaultsWithoutOverridingWhatIsSet) {
  // The text sets nothing in the common part, so its record must equal one that went straight
  // through Complete. Both runs read http_proxy from the same environment, so the test does not
  // need to clear it.
  auto got = LoadClientConfig(
      R"({"proxies":[{"name":"web","type":"http","localPort":8080,"customDomains":["a.test"]}]})");
  ASSERT_TRUE(got) << got.error().text();
  ClientCommonConfig defaults;
  ASSERT_TRUE(defaults.Complete());
  EXPECT_TRUE(got->Common == defaults);
  EXPECT_EQ(got->Common.ServerAddr, "0.0.0.0");
  EXPECT_EQ(got->Common.ServerPort, 7000);
  EXPECT_EQ(got->Common.Transport.Protocol, "tcp");
  EXPECT_EQ(got->Common.Transport.WireProtocol, "v1");
  // Refers into the first result; it must not be used once `got` is assigned again below.
  const auto& p = HTTP(got->Proxies[0]);
  EXPECT_EQ(p.LocalIP, "127.0.0.1");
  EXPECT_EQ(p.Transport.BandwidthLimitMode, "client");

  // Set values survive, and the defaults that depend on them follow them.
  got = LoadClientConfig(R"({"loginFailExit":false,"serverPort":7443,
      "transport":{"tcpMux":false,"tls":{"enable":false}},
      "proxies":[{"name":"web","type":"http","localIP":"127.0.0.5","localPort":8080,
                  "subdomain":"app"}]})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Common.LoginFailExit, false);
  EXPECT_EQ(got->Common.ServerPort, 7443);
  EXPECT_EQ(got->Common.Transport.TCPMux, false);
  // Multiplexing is off, so the heartbeats get 30 and 90 instead of -1; this fails if they are
  // filled before tcpMux is looked at.
  EXPECT_EQ(got->Common.Transport.HeartbeatInterval, 30);
  EXPECT_EQ(got->Common.Transport.HeartbeatTimeout, 90);
  EXPECT_EQ(got->Common.Transport.TLS.Enable, false);
  EXPECT_EQ(HTTP(got->Proxies[0]).LocalIP, "127.0.0.5");
}

// `error` is the complete message, compared for equality, so a change of wording in json.cpp has
// to be repeated here.
struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(DecodeClientConfig, WrongTextAndTypesNameTheirKey) {
  // 18446744073709551615 is 2^64 - 1, an unsigned number to the parser, and gets the 64-bit
  // message; 7000.5 is a float and gets the plain integer one. Paths show the way down: dots for
  // members, an index for list elements, as in auth.tokenSource.exec.env[0]. In the entry with two
  // proxies the first one decodes, so the error has to carry index 1.
  const ErrorCase cases[] = {
      {"[]", "top level: expected an object, found array"},
      {R"({"serverPort":"7000"})", R"(serverPort: expected an integer, found string "7000")"},
      {R"({"serverPort":7000.5})", "serverPort: expected an integer, found number 7000.5"},
      {R"({"serverPort":18446744073709551615})",
       "serverPort: expected a 64-bit signed integer, found number 18446744073709551615"},
      {R"({"loginFailExit":"yes"})", R"(loginFailExit: expected a boolean, found string "yes")"},
      {R"({"transport":[]})", "transport: expected an object, found array"},
      {R"({"transport":{"tls":{"enable":1}}})",
       "transport.tls.enable: expected a boolean, found number 1"},
      {R"({"transport":{"quic":{"maxIdleTimeout":true}}})",
       "transport.quic.maxIdleTimeout: expected an integer, found boolean true"},
      {R"({"metadatas":{"zf_tunnel":5}})",
       "metadatas.zf_tunnel: expected a string, found number 5"},
      {R"({"featureGates":{"X":"on"}})",
       R"(featureGates.X: expected a boolean, found string "on")"},
      {R"({"start":["a",2]})", "start[1]: expected a string, found number 2"},
      {R"({"auth":{"tokenSource":{"exec":{"env":[["A","1"]]}}}})",
       "auth.tokenSource.exec.env[0]: expected an object, found array"},
      {R"({"proxies":{}})", "proxies: expected an array, found object"},
      {R"({"proxies":[5]})", "proxies[0]: expected an object, found number 5"},
      {R"({"proxies":[{"name":"a"}]})", "proxies[0].type: missing"},
      {R"({"proxies":[{"type":7}]})", "proxies[0].type: expected a string, found number 7"},
      {R"({"proxies":[{"name":"a","type":"http"},{"name":"b","type":"tcp"}]})",
       R"(proxies[1].type: proxy type "tcp" is not available in this build)"},
      {R"({"proxies":[{"name":"a","type":"ftp"}]})",
       R"(proxies[0].type: unknown proxy type "ftp")"},
      {R"({"proxies":[{"type":"http","customDomains":"a.test"}]})",
       R"(proxies[0].customDomains: expected an array, found string "a.test")"},
      {R"({"proxies":[{"type":"http","requestHeaders":{"set":{"X":1}}}]})",
       "proxies[0].requestHeaders.set.X: expected a string, found number 1"},
      {R"({"proxies":[{"type":"http","transport":{"bandwidthLimit":"10kb"}}]})",
       "proxies[0].transport.bandwidthLimit: unit not support"},
  };
  for (const auto& tc : cases) {
    auto got = DecodeClientConfig(tc.text);
    // Stops here if the text decodes, since there is then no error to compare.
    ASSERT_FALSE(got) << tc.text;
    EXPECT_EQ(got.error().text(), tc.error) << tc.text;
  }
}

TEST(DecodeClientConfig, TextThatIsNotJSONSaysWhere) {
  // Empty text, an object cut off, a missing value, a second document after the first and single
  // quotes: the parser has to refuse them all, the fourth because json::parse wants the whole text
  // to be one value.
  for (const char* text : {"", "{", R"({"serverAddr": })", "{} {}", "{'a':1}"}) {
    auto got = DecodeClientConfig(text);
    ASSERT_FALSE(got) << text;
    // Only the start is compared, so the test does not depend on the column or on the parser's
    // further wording. That the text begins with "parse error" also shows that the exception
    // prefix was removed.
    EXPECT_TRUE(got.error().text().starts_with("parse error at line 1, column "))
        << got.error().text();
  }
  // The bad number stands on the third line, so this checks that line breaks are counted and not
  // just the column.
  auto got = DecodeClientConfig("{\n  \"serverAddr\": \"a\",\n  \"serverPort\": 70x0\n}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("parse error at line 3, column "))
      << got.error().text();
}

// A configuration that loads, and a patch (RFC 7386 style) that breaks it.
struct ValidationCase {
  // With a merge patch, objects merge member by member, null removes a key, and anything else,
  // arrays included, replaces the old value whole.
  json commonPatch;
  json proxyPatch;    // applied to the first proxy
  const char* error;  // null: still valid
};

TEST(LoadClientConfig, RecordsThatFailValidationNameTheirKey) {
  // Loads without error as it stands, which the first case confirms; otherwise a case could fail
  // for a reason other than its patch.
  const json base = {{"serverAddr", "127.0.0.1"},
                     {"serverPort", 7443},
                     {"auth", {{"token", "secret-token"}}},
                     {"transport", {{"protocol", "wss"}}},
                     {"proxies", json::array({{{"name", "web"},
                                               {"type", "http"},
                                               {"localPort", 8080},
                                               {"customDomains", json::array({"app.test"})}}})}};
  // The bad values are ones that Complete leaves alone, since validation runs after it: serverPort
  // is tried with -1 and 70000, as 0 would become 7000, and poolCount with -2, as 0 would become
  // 1. localPort gets no default, so 0 reaches the check. The port limit is tried just outside,
  // with 65536 against 65535. The mixed-case "QuIc" passes while "WSS" does not. A
  // heartbeatInterval of -1 passes with tcpMux off, the timeout then being filled with 90.
  const ValidationCase cases[] = {
      {json::object(), json::object(), nullptr},
      {json::object(), {{"customDomains", nullptr}, {"subdomain", "app"}}, nullptr},
      {{{"transport", {{"protocol", "quic"}, {"wireProtocol", "v2"}}}}, json::object(), nullptr},
      {{{"transport", {{"protocol", "QuIc"}}}}, json::object(), nullptr},
      {{{"transport", {{"protocol", "WSS"}}}},
       json::object(),
       R"(transport.protocol: must be one of "tcp", "kcp", "quic", "websocket", "wss", got "WSS")"},
      {{{"transport", {{"heartbeatInterval", -1}, {"tcpMux", false}}}}, json::object(), nullptr},
      {{{"serverPort", 70000}},
       json::object(),
       "serverPort: must be a port from 1 to 65535, got 70000"},
      {{{"serverPort", -1}}, json::object(), "serverPort: must be a port from 1 to 65535, got -1"},
      {{{"auth", {{"method", "basic"}}}},
       json::object(),
       R"(auth.method: must be one of "token", "oidc", got "basic")"},
      {{{"auth", {{"additionalScopes", {"HeartBeats", "Pings"}}}}},
       json::object(),
       R"(auth.additionalScopes: must be one of "HeartBeats", "NewWorkConns", got "Pings")"},
      {{{"webServer", {{"port", 65536}}}},
       json::object(),
       "webServer.port: must be a port from 0 to 65535, got 65536"},
      {{{"transport", {{"protocol", "udp"}}}},
       json::object(),
       R"(transport.protocol: must be one of "tcp", "kcp", "quic", "websocket", "wss", got "udp")"},
      {{{"transport", {{"wireProtocol", "v3"}}}},
       json::object(),
       R"(transport.wireProtocol: must be one of "v1", "v2", got "v3")"},
      {{{"transport", {{"poolCount", -2}}}},
       json::object(),
       "transport.poolCount: must be above 0, got -2"},
      {{{"transport", {{"dialServerTimeout", -1}}}},
       json::object(),
       "transport.dialServerTimeout: must be above 0, got -1"},
      {{{"transport", {{"heartbeatInterval", -5}}}},
       json::object(),
       "transport.heartbeatInterval: must be above 0, or -1 for off, got -5"},
      {{{"transport", {{"tls", {{"certFile", "c.pem"}}}}}},
       json::object(),
       "transport.tls: certFile is set without keyFile"},
      {{{"transport", {{"tls", {{"keyFile", "k.pem"}}}}}},
       json::object(),
       "transport.tls: keyFile is set without certFile"},
      {json::object(), {{"name", ""}}, "proxies[0].name: must not be empty"},
      {json::object(),
       {{"localPort", 0}},
       "proxies[0].localPort: must be a port from 1 to 65535, got 0"},
      {json::object(),
       {{"localPort", 65536}},
       "proxies[0].localPort: must be a port from 1 to 65535, got 65536"},
      {json::object(),
       {{"customDomains", json::array()}},
       "proxies[0].customDomains: an http proxy needs customDomains or subdomain"},
      {json::object(),
       {{"customDomains", {"a.test", ""}}},
       "proxies[0].customDomains: must not hold an empty name"},
      {json::object(),
       {{"transport", {{"bandwidthLimitMode", "both"}}}},
       R"(proxies[0].transport.bandwidthLimitMode: must be one of "client", "server", got "both")"},
      {json::object(),
       {{"transport", {{"proxyProtocolVersion", "v3"}}}},
       R"(proxies[0].transport.proxyProtocolVersion: must be one of "", "v1", "v2", got "v3")"},
      {json::object(),
       {{"plugin", {{"type", "static_file"}}}},
       "proxies[0].plugin: client plugins are not available in this build"},
      {json::object(),
       {{"healthCheck", {{"type", "tcp"}}}},
       "proxies[0].healthCheck: health checks are not available in this build"},
  };
  for (const auto& tc : cases) {
    // A fresh copy per case, so no patch carries over to the next.
    json doc = base;
    doc.merge_patch(tc.commonPatch);
    // The proxy is patched on its own because a merge patch replaces arrays whole: a "proxies"
    // member in commonPatch would wipe out the rest of the proxy's keys.
    doc["proxies"][0].merge_patch(tc.proxyPatch);
    // Going back to text sends the case through parsing, decoding, defaults and validation, the
    // whole path of LoadClientConfig.
    auto got = LoadClientConfig(doc.dump());
    if (!tc.error) {
      EXPECT_TRUE(got) << doc.dump() << "\n" << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << doc.dump();
    EXPECT_EQ(got.error().text(), tc.error) << doc.dump();
  }

  // Names are unique across the list; the error points at the second use.
  json twice = base;
  twice["proxies"].push_back(twice["proxies"][0]);
  // Changing the domain rules it out as a cause of the error; the shared name is left to be found.
  twice["proxies"][1]["customDomains"] = {"other.test"};
  auto got = LoadClientConfig(twice.dump());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(proxies[1].name: "web" is already the name of proxies[0])");
}

}  // namespace
}  // namespace trl::config

// The end-to-end setting: devrelay, the sample origin and the connector on loopback, started
// as the desktop host starts the connector (`tunnel --metrics 127.0.0.1:0 run`, TUNNEL_TOKEN,
// devrelay's CA trusted through SSL_CERT_FILE). Every test checks at its end that standard
// error never showed the tunnel secret, the login token or a run id's digits.
#pragma once

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "common/build_config.h"
#include "tests/e2e/connector.h"
#include "tests/e2e/origin.h"
#include "tools/devrelay/testing.h"

namespace e2e {

using namespace std::chrono_literals;
using devrelay::testing::DevRelayProcess;
using devrelay::testing::Fetch;
using devrelay::testing::HttpAnswer;
using devrelay::testing::HttpRequest;

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = DevRelayProcess::Start(DEVRELAY_PATH);
    ASSERT_NE(relay, nullptr);
  }
  void TearDown() override {
    if (!connector) return;
    const std::string err = connector->Stderr();
    if (!secret.empty()) {
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
    EXPECT_EQ(err.find(common::build::kLoginToken), std::string::npos) << err;
    static const RE2 kRunID("zf-[0-9a-f-]{36}-[0-9a-f]{20}");
    EXPECT_FALSE(RE2::PartialMatch(err, kRunID)) << err;
  }

  // Adds a tunnel to devrelay (an empty hostname: no route yet) and keeps its id and secret.
  void AddTunnel(const std::string& hostname, const std::string& originAddr) {
    auto t = relay->AddTunnel(
        {{"hostname", hostname}, {"origin", originAddr.empty() ? "" : "http://" + originAddr}});
    tunnelID = t.value("tunnelId", "");
    secret = t.value("secret", "");
    token = t.value("token", "");
    ASSERT_FALSE(token.empty()) << t.dump();
  }
  // With `openFiles`, the connector starts with that soft limit on open files (the hard limit
  // stays), set before it runs as a host's launcher sets it.
  void StartConnector(const std::string& level = "info", int openFiles = 0) {
    std::vector<std::string> args = {"tunnel",     "--metrics", "127.0.0.1:0",
                                     "--loglevel", level,       "run"};
    std::string program = ZF_PROGRAM;
    if (openFiles > 0) {
      args.insert(args.begin(), {"--nofile=" + std::to_string(openFiles) + ":", program});
      program = "/usr/bin/prlimit";
    }
    connector = ConnectorProcess::Start(
        program, args, {"TUNNEL_TOKEN=" + token, "SSL_CERT_FILE=" + relay->ca_file()});
    ASSERT_NE(connector, nullptr);
  }
  // A request to the status server.
  HttpAnswer Status(const std::string& path) {
    HttpRequest r;
    r.target = path;
    return Fetch(connector->MetricsAddress(), r, "", 5s);
  }
  // A request through devrelay's public entry for `host`.
  HttpAnswer Public(const std::string& host, HttpRequest r) {
    r.host = host;
    return Fetch(relay->public_address(), r, "", 60s);
  }
  // The edge's next `count` answers (0: all) are `status`.
  void ScriptEdge(int status, int count) {
    auto a = relay->Admin("PUT", "/edge", {{"status", status}, {"count", count}});
    ASSERT_EQ(a.status, 200) << a.body;
  }

  std::unique_ptr<DevRelayProcess> relay;
  std::unique_ptr<ConnectorProcess> connector;
  std::string tunnelID, secret, token;
};

}  // namespace e2e

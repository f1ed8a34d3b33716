// Test support for running the built trl-client against devrelay: devrelay with one tunnel,
// the sample origin, and a configuration under which trl-client logs in to devrelay and
// publishes the origin under the tunnel's host name. A test changes that JSON (another
// transport, wire protocol, proxy settings) before it starts the client, then waits on the
// client's log lines and on devrelay's counters, never on the clock.
//
// The fixture belongs to one test and runs on its thread; the processes it starts are stopped
// when it ends, and the files it wrote are removed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/connector.h"
#include "tests/e2e/origin.h"
#include "tools/devrelay/testing.h"

namespace e2e {

class TrlClientTest : public ::testing::Test {
 protected:
  // The public host name of the tunnel and the name of the one proxy in Config().
  static constexpr char kHostname[] = "app.example";
  static constexpr char kProxyName[] = "web";

  void SetUp() override;
  void TearDown() override;

  // Logs in over "wss" with devrelay's CA as the trusted CA file and the tunnel's metadatas,
  // and publishes the origin as the HTTP proxy kProxyName for kHostname.
  nlohmann::json Config() const;

  // Writes `text` to a fresh file in this test's folder and returns its path.
  std::string WriteFile(const std::string& text);
  // Starts trl-client with `args` (and exactly `env`); the process lands in `client`.
  void StartProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Starts trl-client with `config` written to a file.
  void StartClient(const nlohmann::json& config) { StartProcess({WriteFile(config.dump(2))}); }

  // Waits until the client has logged in and devrelay has the proxy registered.
  ::testing::AssertionResult WaitServing(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A request through devrelay's public entry for `host` (kHostname when empty).
  devrelay::testing::HttpAnswer Public(devrelay::testing::HttpRequest r,
                                       const std::string& host = "");
  // Sends `size` bytes through the tunnel to the origin and fetches as many back, checking that
  // both arrive intact (their SHA-256).
  void ExpectTransfersIntact(std::size_t size);
  // The exit code once the client ended and all it wrote to standard error has been read
  // (-1: it did not end within `timeout`).
  int Exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then Exit().
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::unique_ptr<devrelay::testing::DevRelayProcess> relay;
  Origin origin;
  std::unique_ptr<ConnectorProcess> client;
  std::string tunnelID, secret;

 private:
  std::string dir_;
  int files_ = 0;
};

}  // namespace e2e

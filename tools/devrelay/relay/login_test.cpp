// The relay's login rules on their own: privilege key, tunnel metas, run ids.
#include "tools/devrelay/relay/login.h"

#include <gtest/gtest.h>

#include <regex>

namespace devrelay::relay {
namespace {

// Only hex digits and hyphens, so the run id test can put it into a regular expression unescaped.
constexpr char kTunnel[] = "0f4c8a2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(PrivilegeKey, IsTheMd5OfTokenAndDecimalTimestamp) {
  // Fixed digests, because a value computed by PrivilegeKey itself would still match after a
  // change to the hashed text.
  EXPECT_EQ(PrivilegeKey("zf-relay-26", 1700000000), "b9b2e87d8fd680805c6699d45562dc39");
  // With an empty token the hashed text is just "-5", sign included.
  EXPECT_EQ(PrivilegeKey("", -5), "47c1b025fa18ea96c33fbb6718688c0f");
}

TEST(CheckLogin, RefusesWithTheTextsTheClientReports) {
  std::map<std::string, Tunnel> tunnels;
  tunnels[kTunnel] = Tunnel{kTunnel, "s3cr3t", "h", "o"};
  const std::string gone = "11111111-2222-4333-8444-555555555555";
  // Its case below sends the right secret, so only `gone` can cause the refusal.
  tunnels[gone] = Tunnel{gone, "x", "", "", true};
  // An empty tunnel or secret leaves the meta out. `key_token` makes the key, so a token other
  // than the relay's gives a well-formed key that does not match.
  auto login = [&](std::string tunnel, std::string secret, std::string key_token) {
    trl::msg::Login l;
    l.Timestamp = 1700000000;
    l.PrivilegeKey = PrivilegeKey(key_token, l.Timestamp);
    if (!tunnel.empty()) l.Metas["zf_tunnel"] = tunnel;
    if (!secret.empty()) l.Metas["zf_secret"] = secret;
    return l;
  };
  // The wrong secret is the right one short of its last character, so a comparison of the common
  // prefix alone would accept it.
  const struct {
    const char* name;
    trl::msg::Login login;
    std::string error;
  } cases[] = {
      {"accepted", login(kTunnel, "s3cr3t", "tok"), ""},
      {"wrong login token", login(kTunnel, "s3cr3t", "other"),
       "token in login doesn't match token from configuration"},
      {"no metas", login("", "", "tok"), "Unauthorized: Tunnel not found"},
      {"unknown tunnel", login("99999999-2222-4333-8444-555555555555", "s3cr3t", "tok"),
       "Unauthorized: Tunnel not found"},
      {"deleted tunnel", login(gone, "x", "tok"), "Unauthorized: Tunnel not found"},
      {"wrong secret", login(kTunnel, "s3cr3", "tok"), "Unauthorized: Invalid tunnel secret"},
      {"no secret", login(kTunnel, "", "tok"), "Unauthorized: Invalid tunnel secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLogin(c.login, tunnels, "tok"), c.error) << c.name;
  }
}

TEST(NewRunID, NamesTheTunnelAndTwentyHexDigits) {
  const std::string a = NewRunID(kTunnel);
  EXPECT_TRUE(std::regex_match(a, std::regex(std::string("zf-") + kTunnel + "-[0-9a-f]{20}"))) << a;
  // Same tunnel, so only the random digits can differ.
  EXPECT_NE(a, NewRunID(kTunnel));
}

}  // namespace
}  // namespace devrelay::relay

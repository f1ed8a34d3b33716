/*
 * Checks splitting and joining through tables of addresses. One table pairs an input with either
 * its two parts or the full error text, so both the wording and the choice between errors are
 * fixed. The other joins a host and a port, compares the text, and splits it again to show that
 * the two functions undo each other for those inputs.
 */
#include "common/host_port.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(SplitHostPort, GoForms) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"edge:443", "edge", "443", ""},
      {"[::1]:7000", "::1", "7000", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"h:", "h", "", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"edge", "", "", "address edge: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x", "", "", "address [::1]x: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"[ab]]:80", "", "", "address [ab]]:80: missing port in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    // An empty error text marks a row that must split. ASSERT leaves the test on failure, so got->
    // is not read from an error result.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // Compares the whole text, so the address must be echoed unchanged in front of the reason.
      EXPECT_EQ(got.error().text(), c.error) << c.in;
    }
  }
}

TEST(JoinHostPort, BracketsAHostWithAColonAndSplitsBack) {
  struct Case {
    std::string host, port, want;
  } cases[] = {
      {"edge", "443", "edge:443"}, {"127.0.0.1", "80", "127.0.0.1:80"},
      {"::1", "80", "[::1]:80"},   {"fe80::1%eth0", "8080", "[fe80::1%eth0]:8080"},
      {"", "80", ":80"},           {"h", "", "h:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    // Splits the expected text rather than the joined one, so a wrong join does not disturb this
    // half. "::1" must come back without its brackets.
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
}

}  // namespace
}  // namespace common

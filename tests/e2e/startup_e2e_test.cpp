// The connector's start against devrelay's edge, before any relay session: refusals with their
// pauses, a tunnel without a route, and stopping while the route is awaited.
#include <signal.h>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

TEST_F(Tunnel, RefusalsAtStartArePacedByThePauses) {
  Origin origin;
  AddTunnel("app.example", origin.Address());
  ScriptEdge(401, 3);
  StartConnector();
  std::vector<Clock::time_point> at;
  std::size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    auto n = connector->WaitLine("ERR Register tunnel error from server side", 30s, from);
    ASSERT_TRUE(n.has_value()) << connector->Stderr();
    at.push_back(connector->Lines()[*n].at);
    from = *n + 1;
  }
  // 1 s, then 2 s (with room for a slow machine on the short side only).
  EXPECT_GE(at[1] - at[0], 900ms);
  EXPECT_GE(at[2] - at[1], 1900ms);
  EXPECT_LT(at[2] - at[1], 3900ms);
  // The fourth answer is the route.
  ASSERT_TRUE(
      connector->WaitLine("INF Updated to new configuration hostname=app.example", 30s, from))
      << connector->Stderr();
  const std::string line = connector->Lines()[from - 1].text;
  EXPECT_NE(line.find("error=\"Unauthorized: Invalid tunnel secret\" connIndex=0 event=0 ip=" +
                      relay->edge()),
            std::string::npos)
      << line;
}

TEST_F(Tunnel, NoRouteYetWaitsAndStopsQuietly) {
  AddTunnel("", "");
  StartConnector();
  ASSERT_TRUE(connector->WaitLine("INF Waiting for the tunnel's route tunnelID=" + tunnelID, 30s))
      << connector->Stderr();
  // The status server answers meanwhile; the tunnel is not ready.
  EXPECT_EQ(Status("/ready").status, 503);
  connector->Signal(SIGTERM);
  EXPECT_EQ(connector->Wait(30s), 0) << connector->Stderr();
  const std::string err = connector->Stderr();
  EXPECT_EQ(err.find("Tunnel server stopped"), std::string::npos) << err;
  EXPECT_EQ(err.find("Tunnel connector stopped"), std::string::npos) << err;
}

TEST_F(Tunnel, EdgeAnswering409IsWaitedFor) {
  Origin origin;
  AddTunnel("app.example", origin.Address());
  ScriptEdge(409, 1);
  StartConnector();
  auto waiting = connector->WaitLine("INF Waiting for the tunnel's route", 30s);
  ASSERT_TRUE(waiting.has_value()) << connector->Stderr();
  EXPECT_TRUE(connector->WaitLine("INF Updated to new configuration", 30s, *waiting))
      << connector->Stderr();
}

}  // namespace
}  // namespace e2e

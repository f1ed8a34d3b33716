/*
 * Checks how tunnel-client log output becomes connector log lines and readiness changes. Some
 * tests write raw bytes straight into a trlLines, others log through the tunnel client's own
 * logger, so that its line format and level filter take part as well. Each run is a Bridge whose
 * connector log is collected in memory and compared as text with the times removed. The captured
 * trlLines is process-wide state that outlives a test, which makes the order of the first test
 * matter.
 */
#include "internal/shim/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/shim/log_testing.h"
#include "internal/shim/status.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace shim {
namespace {

using testing::StringWriter;
using testing::WithoutTimes;
using trllib::log::Level;

constexpr char kEdge[] = "edge.example:7443";
constexpr char kTunnelID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Kept apart from the rest of the run id so that a test can search the output for these digits:
// redaction leaves the tunnel id in place and replaces just this tail.
constexpr char kRunIDDigits[] = "0123456789abcdef0123";

// The shape that redaction recognises: "zf-", the tunnel id, a dash and the digits. Without the
// last part it is the proxy name, which is logged unchanged.
std::string RunID() { return std::string("zf-") + kTunnelID + "-" + kRunIDDigits; }

// A constant clock for the logger and the state, so no result depends on when the test runs.
std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
}

// A run's bridge on a debug-level connector log.
struct Bridge {
  // Members are initialised in the order they are declared, and that order matters: the logger
  // needs w, the state needs the logger, and the trlLines needs both.
  Bridge()
      : log(std::make_shared<Logger>(w, 0, FixedTime)),
        st(std::make_shared<state>(log, kEdge, FixedTime(), "cid")),
        lines(std::make_shared<trlLines>(st, log, kEdge)) {}
  // Returns everything logged so far, not just what is new; reading does not empty the writer.
  std::string Out() { return WithoutTimes(w.Text()); }

  StringWriter w;
  std::shared_ptr<Logger> log;
  std::shared_ptr<state> st;
  std::shared_ptr<trlLines> lines;
};

// What the state itself logs on becoming live and on ceasing to be. The bridge merely calls
// setLive, so these lines show up in a result just when the readiness really changed.
const std::string kRegistered =
    std::string("INF Registered tunnel connection connIndex=0 connection=cid event=0 ip=") + kEdge +
    " location=zorvel-farhop protocol=wss\n";
const std::string kUnregistered =
    std::string("INF Unregistered tunnel connection connIndex=0 event=0 ip=") + kEdge + "\n";

// Must run before anything in this program captures the log: the current trlLines is never
// cleared again.
TEST(TrlLogDispatch, DropsOutputWhileNoRunCaptures) {
  // Calls the dispatcher directly, without installing the logger, so the slot is still empty. The
  // full size must come back even though the bytes are dropped.
  trlLogDispatch d;
  const std::string_view line = "2026-01-02 03:04:05.000 [I] nobody listens\n";
  auto n = d.Write(line);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, line.size());
}

TEST(TrlLines, SplitsAtLineFeedsAcrossWrites) {
  Bridge b;
  // Two finished lines and the start of a third. The "x [I] " stands for the time and level that
  // afterPrefix cuts off.
  const std::string_view first = "x [I] one\nx [I] two\r\nx [I] thr";
  auto n = b.lines->Write(first);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, first.size());
  // The carriage return stays in the line; clean turns it into a space.
  EXPECT_EQ(b.Out(), "DBG one\nDBG two \n");
  // Still no line feed, so "thr" and "ee" wait together in the buffer and the output must not grow
  // until the feed arrives alone.
  n = b.lines->Write("ee");
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(b.Out(), "DBG one\nDBG two \n");
  b.lines->Write("\n");
  EXPECT_EQ(b.Out(), "DBG one\nDBG two \nDBG three\n");
}

// Lines as the tunnel client writes them, through the process-wide logger and prefix loggers.
TEST(TrlLines, TranslatesTunnelClientLines) {
  const std::string proxy = std::string("zf-") + kTunnelID;
  // One message, the level and prefixes it is logged with, and the exact connector output
  // expected. liveBefore decides whether a refusal also yields an "Unregistered" line:
  // setLive(false) on a state that is not live logs nothing, as the "login failed" and "proxy
  // refused, unauthorized" rows show.
  struct Case {
    const char* name;
    Level level;
    std::vector<std::string> prefixes;
    std::string message;
    std::string want;
    bool liveBefore = false;
    bool liveAfter = false;
  } cases[] = {
      {"proxy started",
       Level::Info,
       {RunID(), proxy},
       "[" + proxy + "] start proxy success",
       kRegistered,
       false,
       true},
      {"logged in",
       Level::Info,
       {},
       "login to server success, get run id [" + RunID() + "]",
       std::string("DBG Connected to the edge ip=") + kEdge + "\n"},
      {"login refused",
       Level::Warn,
       {},
       "connect to server error: Unauthorized: Invalid tunnel secret  ",
       kUnregistered +
           "ERR Register tunnel error from server side error=\"Unauthorized: Invalid "
           "tunnel secret\" connIndex=0 event=0 ip=" +
           kEdge + "\n",
       true,
       false},
      {"login failed",
       Level::Warn,
       {},
       "connect to server error: read tcp: timeout: no recent network activity",
       std::string("WRN Failed to connect to the edge error=\"read tcp: timed out\" ip=") + kEdge +
           "\n"},
      // Not a refusal once trimmed; the reserved word is neutralised in an untrusted line.
      {"login failed, bare prefix",
       Level::Warn,
       {},
       "connect to server error: Unauthorized: ",
       std::string("WRN Failed to connect to the edge error=\"unauthorized-\" ip=") + kEdge + "\n"},
      {"proxy refused keeps its spaces",
       Level::Warn,
       {RunID(), proxy},
       "[" + proxy + "] start error: custom domain taken ",
       kUnregistered +
           "WRN The edge refused the tunnel's route error=\"custom domain taken \" ip=" + kEdge +
           "\n",
       true,
       false},
      {"proxy refused, unauthorized",
       Level::Warn,
       {RunID()},
       "[" + proxy + "] start error: Unauthorized: route revoked",
       "ERR Register tunnel error from server side error=\"Unauthorized: route revoked\" "
       "connIndex=0 event=0 ip=" +
           std::string(kEdge) + "\n"},
      {"error level",
       Level::Error,
       {RunID()},
       "new control error: EOF",
       "WRN Edge connection error error=\"new control error: EOF\"\n"},
      {"error level shows no run id",
       Level::Error,
       {},
       "work conn of " + RunID() + " failed",
       "WRN Edge connection error error=\"work conn of zf-" + std::string(kTunnelID) +
           "-redacted failed\"\n"},
      {"warning without rule", Level::Warn, {RunID(), proxy}, "slow origin", "DBG slow origin\n"},
      {"info without rule",
       Level::Info,
       {},
       "try to connect to server...",
       "DBG try to connect to server...\n"},
      {"forged event phrase",
       Level::Info,
       {},
       "Registered tunnel connection",
       "DBG registered-tunnel-connection\n"},
      {"debug is below the tunnel client's level", Level::Debug, {}, "chatter", ""},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, so readiness left by one case cannot hide or add a line in the
    // next.
    Bridge b;
    if (c.liveBefore) {
      b.st->setLive(true);
      b.w.Text();
    }
    // Going live has already logged a "Registered" line when liveBefore is set. Its length is
    // taken here and cut off below, so that want holds just what the message caused.
    const std::size_t before = b.w.Text().size();
    captureTrlLogs(b.lines);
    auto xl = trl::xlog::Logger::New();
    for (const auto& p : c.prefixes) xl->AppendPrefix(p);
    // Goes through the process-wide logger, which adds the time, the level tag and the prefixes,
    // and drops the debug row before the bridge sees it.
    xl->Logf(c.level, 0, c.message);
    const std::string out = WithoutTimes(b.w.Text().substr(before));
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(b.st->isLive(), c.liveAfter) << c.name;
    // Holds for every row, whichever rule handled it: the digits of a run id must not reach the
    // connector log, whether they came in a prefix or in the message.
    EXPECT_EQ(out.find(kRunIDDigits), std::string::npos) << c.name;
  }
}

TEST(TrlLines, RepeatedProxyStartRegistersOnce) {
  Bridge b;
  const std::string line =
      std::string("2026-01-02 03:04:05.000 [I] [zf-") + kTunnelID + "] start proxy success\n";
  // Three starts over two writes, two of them in one chunk. The first makes the state live; the
  // others find it live already and log nothing.
  b.lines->Write(line + line);
  b.lines->Write(line);
  EXPECT_EQ(b.Out(), kRegistered);
}

TEST(TrlLines, LinesAfterTheRunStillReachItsState) {
  Bridge first, second;
  captureTrlLogs(first.lines);
  captureTrlLogs(second.lines);  // a later run replaces the first
  // The bracketed name is part of the message here, which is enough for the proxy-start pattern.
  trl::xlog::Logger::New()->Infof("[zf-x] start proxy success");
  EXPECT_FALSE(first.st->isLive());
  EXPECT_TRUE(second.st->isLive());
}

// A new run takes the log over while the tunnel client of the last one is still writing: each
// line reaches exactly one of the runs, whole.
TEST(TrlLines, ReplacingTheRunRacesWithLogging) {
  Bridge runs[2];
  captureTrlLogs(runs[0].lines);
  std::thread replacer([&] {
    // Odd rounds install the second run and even rounds the first, so the target keeps changing
    // while the main thread logs.
    for (int i = 1; i <= 500; ++i) captureTrlLogs(runs[i % 2].lines);
  });
  auto xl = trl::xlog::Logger::New();
  for (int i = 0; i < 500; ++i) xl->Infof("line");
  // The replacer must have finished before the two outputs are read and joined.
  replacer.join();
  std::string all = runs[0].Out() + runs[1].Out();
  std::size_t lines = 0;
  // "DBG line\n" is 9 characters, so the joined text must be 500 such blocks. A torn or mixed line
  // breaks the comparison, and a lost or doubled one breaks the count.
  for (std::size_t pos = 0; pos < all.size(); pos += 9, ++lines) {
    ASSERT_EQ(all.substr(pos, 9), "DBG line\n") << all;
  }
  EXPECT_EQ(lines, 500u);
}

TEST(AfterPrefix, DropsTimeTagAndBracketedPrefixes) {
  // The last two rows are the edges: in "x] [a] [b] " every part is a prefix and the loop must
  // stop on empty text, and in "[a]b] rest" the prefix runs to the first "] ", not to the first
  // bracket.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2026-01-02 03:04:05.000 [I] [run] [web] start proxy success", "start proxy success"},
      {"2026-01-02 03:04:05.000 [W] plain message", "plain message"},
      {"2026-01-02 03:04:05.000 [I] [run] [x]", "[x]"},  // no "] " after the last prefix
      {"no bracket at all", "no bracket at all"},
      {"x] [a] [b] ", ""},
      {"[I] [a]b] rest", "rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(afterPrefix(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace shim

/*
 * Checks the text functions against tables of input and expected output, and the Logger by
 * comparing its whole output byte for byte. Exact comparison works because Fixture gives the
 * logger a fixed clock and a writer that keeps every Write apart, which also shows how many calls
 * a line took. The level test goes through NewLogger with its real clock, so it only counts lines.
 * Two further tests change the time zone of the process and log from four threads at once.
 */
#include "internal/shim/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace shim {
namespace {

// Keeps every Write separately, so tests see how lines reached the output.
class RecordingWriter final : public Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    // The logger builds each line in a local string, so the view is valid only during the call and
    // a copy is kept.
    writes.emplace_back(data);
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// 2026-01-02T03:04:05.9Z: the fraction must be dropped, not rounded.
std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) +
         std::chrono::milliseconds(900);
}

struct Fixture {
  explicit Fixture(int level = 0) : log(w, level, FixedTime) {}
  // The logger keeps a reference to w, so w is declared first: it is built before log and
  // destroyed after it.
  RecordingWriter w;
  Logger log;
};

// The explicit length 7 keeps the NUL inside its input, which would otherwise end at "nul". In the
// "bad" case both odd bytes are invalid, so two replacement characters appear and "(" stays. Of a
// colour sequence only the escape byte goes, leaving "[31m".
TEST(LogClean, ControlsUtf8AndTimeoutPhrases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb\r\tc", "a b  c"},
      {"esc\x1b[31mred\x7f", "esc[31mred"},
      {std::string("nul\0end", 7), "nulend"},
      {"bad\xff\xc3(", "bad\xef\xbf\xbd\xef\xbf\xbd("},
      {"\xc2\x85 stays, \xc3\xa9 too", "\xc2\x85 stays, \xc3\xa9 too"},
      {"read: timeout: no recent network activity", "read: timed out"},
      {"tls: timeout: handshake did not complete in time!", "tls: timed out!"},
      {"initial tunnel connection failed; initial tunnel connection failed",
       "timed out; timed out"},
      {"timeout:\tno recent network activity", "timed out"},  // the tab is mapped first
      {"Timeout: no recent network activity", "Timeout: no recent network activity"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

// In "invalid tunnel secretunnel not found" the two phrases share one "t": the first pass rewrites
// up to "secret", and the second then finds "tunnel not found". Text outside a match keeps its
// colons, as "1:2" shows.
TEST(LogNeutral, ReservedPhrasesInAnyCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Registered tunnel connection", "registered-tunnel-connection"},
      {"UNREGISTERED Tunnel Connection x", "unregistered-tunnel-connection x"},
      {"Register tunnel error from server side", "register-tunnel-error-from-server-side"},
      {"Starting metrics server on 1:2", "starting-metrics-server-on 1:2"},
      {"protocol=wss connIndex=0", "protocol-wss connindex-0"},
      {"Unauthorized: bad", "unauthorized- bad"},
      {"Tunnel not found", "tunnel-not-found"},
      {"iNvAlId TuNnEl SeCrEt", "invalid-tunnel-secret"},
      {"Failed to get tunnel", "failed-to-get-tunnel"},
      {"regiſtered tunnel connection", "regiſtered-tunnel-connection"},  // folds like "s"
      // Overlapping phrases: neither may survive.
      {"failed to get tunnel not found", "failed-to-get-tunnel-not-found"},
      {"invalid tunnel secretunnel not found", "invalid-tunnel-secretunnel-not-found"},
      {"registered tunnel", "registered tunnel"},
      {"protocol: wss", "protocol: wss"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutral(c.in), c.want) << c.in;
}

TEST(Logger, LineFormatAndQuoting) {
  Fixture f;
  f.log.Info("hello\nworld\x1b",
             {F("plain", "two words"), Q("quoted", "say \"hi\" now"), F("empty", ""),
              Q("err", "x: timeout: no recent network activity")});
  f.log.Warn("");
  // An empty message still gets its separator, hence the two spaces before k=v.
  f.log.Debug("", {F("k", "v")});
  // The same words that Registered writes come out hyphenated here, because they arrive through
  // Error.
  f.log.Error("Registered tunnel connection",
              {Q("error", "Tunnel not found"), F("p", "protocol=wss")});
  EXPECT_EQ(f.w.All(),
            "2026-01-02T03:04:05Z INF hello world plain=two_words quoted=\"say 'hi' now\" empty= "
            "err=\"x: timed out\"\n"
            "2026-01-02T03:04:05Z WRN \n"
            "2026-01-02T03:04:05Z DBG  k=v\n"
            "2026-01-02T03:04:05Z ERR registered-tunnel-connection error=\"tunnel-not-found\" "
            "p=protocol-wss\n");
  EXPECT_EQ(f.w.writes.size(), 4u);  // one write per line
}

TEST(Logger, TrustedEventLines) {
  Fixture f;
  f.log.Registered("7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71", "edge-host:443");
  f.log.Unregistered("edge host:443");
  // The inner quotes become single and the line break becomes a space, which is why a space stands
  // before the closing quote.
  f.log.Rejected("Invalid tunnel secret \"x\"\n", "e:1");
  f.log.MetricsServer("127.0.0.1:9100");
  EXPECT_EQ(f.w.All(),
            "2026-01-02T03:04:05Z INF Registered tunnel connection connIndex=0 "
            "connection=7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71 event=0 ip=edge-host:443 "
            "location=zorvel-farhop protocol=wss\n"
            "2026-01-02T03:04:05Z INF Unregistered tunnel connection connIndex=0 event=0 "
            "ip=edge_host:443\n"
            "2026-01-02T03:04:05Z ERR Register tunnel error from server side "
            "error=\"Unauthorized: Invalid tunnel secret 'x' \" connIndex=0 event=0 ip=e:1\n"
            "2026-01-02T03:04:05Z INF Starting metrics server on 127.0.0.1:9100/metrics\n");
}

TEST(Logger, LevelFilter) {
  struct Case {
    const char* level;
    std::size_t lines;  // of one line per level, debug to error
  } cases[] = {{"debug", 4}, {"info", 3}, {"warn", 2}, {"error", 1}, {"fatal", 0}};
  for (const auto& c : cases) {
    RecordingWriter w;
    auto log = NewLogger(w, c.level);
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    log->Rejected("r", "e:1");  // trusted lines obey the level too
    // Rejected has level 3, so it adds a line wherever Error does: "debug" gives 4 + 1 = 5,
    // "error" 1 + 1 = 2 and "fatal" none.
    EXPECT_EQ(w.writes.size(), c.lines + (c.lines >= 1 ? 1 : 0)) << c.level;
  }
  EXPECT_EQ(LogLevelNumber("INFO"), std::nullopt);
  EXPECT_EQ(LogLevelNumber("fatal"), 4);
}

TEST(Logger, TimeIsUtcWhateverTheZone) {
  const char* old = std::getenv("TZ");
  // A copy is needed because the setenv below may invalidate the string that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-9", 1);  // nine hours east of UTC, without needing tzdata
  ::tzset();
  Fixture f;
  f.log.Info("x");
  // Local time would read 12:04:05. EXPECT rather than ASSERT lets the test go on to restore the
  // zone after a mismatch.
  EXPECT_EQ(f.w.All(), "2026-01-02T03:04:05Z INF x\n");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) f.log.Info("line", {F("t", std::to_string(t))});
    });
  }
  // After the join no thread touches writes, so it is read below without the lock.
  for (auto& th : threads) th.join();
  ASSERT_EQ(f.w.writes.size(), 800u);
  for (const auto& w : f.w.writes) {
    // The first line break must also be the last character, so two lines merged into one Write
    // would fail.
    EXPECT_TRUE(w.starts_with("2026-01-02T03:04:05Z INF line t=") && w.ends_with("\n") &&
                w.find('\n') == w.size() - 1)
        << w;
  }
}

}  // namespace
}  // namespace shim

/*
 * Checks the logger by sending its lines to an in-memory sink and comparing them as whole strings.
 * The fixture pins both things a timestamp depends on, the clock and the time zone, so the
 * expected text is exact. The process-wide logger is shared by the tests, so those that replace it
 * save the first one and put it back.
 */
#include "tunnel-lib/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace trllib::log {
namespace {

using namespace std::chrono;

// Records every write it receives, and the level and time when asked for them.
class Capture : public LevelWriter {
 public:
  // A Capture is a LevelWriter either way, so a Logger calls WriteLevel on it even when
  // want_levels is false; the flag only decides whether level and time are recorded.
  explicit Capture(bool want_levels) : want_levels_(want_levels) {}
  common::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    writes.emplace_back(bytes);
    return bytes.size();
  }
  common::Result<std::size_t> WriteLevel(Level level, TimePoint when,
                                         std::string_view line) override {
    if (!want_levels_) return Write(line);
    levels.push_back(level);
    times.push_back(when);
    return Write(line);
  }
  std::mutex mu;
  std::vector<std::string> writes;
  std::vector<Level> levels;
  std::vector<TimePoint> times;

 private:
  bool want_levels_;
};

// 2026-03-04 05:06:07.089 UTC.
const TimePoint kWhen = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7) +
                        milliseconds(89) + microseconds(999);

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC0"); }
  void TearDown() override { SetZone("UTC0"); }
  static void SetZone(const char* tz) {
    // TZ belongs to the whole process, hence the reset in TearDown. tzset makes the change take
    // effect, as localtime_r need not read TZ again by itself.
    setenv("TZ", tz, 1);
    tzset();
  }
  std::shared_ptr<Logger> Make(std::initializer_list<Logger::Option> extra = {}) {
    auto base = Logger::New({WithOutput(out), WithClock([] { return kWhen; })});
    // The extra options go through WithOptions, so they override the base ones, and the copy keeps
    // writing to the same Capture.
    return base->WithOptions(extra);
  }
  std::shared_ptr<Capture> out = std::make_shared<Capture>(false);
};

TEST_F(LogTest, LineLayoutPerLevel) {
  auto l = Make();
  // This and the debug line are below the default level, info, so neither appears in the expected
  // output.
  l->Tracef("trace {}", 1);
  l->Debugf("debug");
  l->Infof("proxy [{}] started", "web");
  l->Warnf("warn {} {}", "a", 2);
  l->Errorf("error");
  // 7 is above info and so passes the level check, but it has no tag, which leaves two spaces in a
  // row in the line.
  l->Logf(static_cast<Level>(7), 0, "seven");
  l->Infof("%s");  // no arguments: the text as it is
  l->Infof("{}");
  // 1 follows a text and gets no space, 2 follows the number 1 and gets one, and "b" and 3 each
  // have a text on one side: "a1 2b3".
  l->Info("a", 1, 2, "b", 3);  // Go's Sprint spacing
  const std::string runtime_format = "port {}";
  l->Errorf(fmt::runtime(runtime_format), 7000);
  l->WithPrefix("[run] [web] ").Warnf("start error: {}", "taken");
  // The clock stands at 89 ms and 999 microseconds; .089 shows that the rest is cut off, not
  // rounded up to .090.
  EXPECT_EQ(out->writes, (std::vector<std::string>{
                             "2026-03-04 05:06:07.089 [I] proxy [web] started\n",
                             "2026-03-04 05:06:07.089 [W] warn a 2\n",
                             "2026-03-04 05:06:07.089 [E] error\n",
                             "2026-03-04 05:06:07.089  seven\n",
                             "2026-03-04 05:06:07.089 [I] %s\n",
                             "2026-03-04 05:06:07.089 [I] {}\n",
                             "2026-03-04 05:06:07.089 [I] a1 2b3\n",
                             "2026-03-04 05:06:07.089 [E] port 7000\n",
                             "2026-03-04 05:06:07.089 [W] [run] [web] start error: taken\n",
                         }));

  out->writes.clear();
  auto trace = Make({WithLevel(Level::Trace)});
  trace->Tracef("t");
  trace->Debug("d");
  EXPECT_EQ(out->writes, (std::vector<std::string>{"2026-03-04 05:06:07.089 [T] t\n",
                                                   "2026-03-04 05:06:07.089 [D] d\n"}));
}

TEST_F(LogTest, LocalTimeCallerAndLevelWriter) {
  // POSIX zone offsets are what is added to local time to reach UTC, so east is negative. 05:06
  // UTC becomes 10:36 here.
  SetZone("XST-5:30");  // five and a half hours east of UTC
  auto l = Make({WithCaller(true)});
  // The logging call must stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  l->Infof("here");
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(out->writes[0],
            fmt::format("2026-03-04 10:36:07.089 [I] [log/log_test.cpp:{}] here\n", line));

  auto leveled = std::make_shared<Capture>(true);
  auto l2 = Logger::New({WithOutput(leveled), WithClock([] { return kWhen; })});
  l2->Errorf("e {}", 1);
  EXPECT_EQ(leveled->levels, std::vector<Level>{Level::Error});
  // The writer receives the clock's value itself, with the microseconds that the text leaves out.
  EXPECT_EQ(leveled->times, std::vector<TimePoint>{kWhen});
}

TEST_F(LogTest, EachLineIsOneWholeWriteAcrossThreads) {
  auto l = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l->Infof("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  // writes is read below without its mutex, which is fine only after all the threads have ended.
  for (auto& t : threads) t.join();
  ASSERT_EQ(out->writes.size(), 800u);
  for (const auto& w : out->writes) {
    EXPECT_EQ(w.find('\n'), w.size() - 1);  // one line per write, never split or joined
    EXPECT_TRUE(w.ends_with(std::string(100, 'x') + "\n"));
  }
}

TEST(Level, NamesAndParsing) {
  EXPECT_EQ(LevelName(Level::Warn), "warn");
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "Level(7)");
  EXPECT_EQ(LevelTag(static_cast<Level>(0)), "");
  struct Case {
    std::string_view text;
    // Empty means that parsing must fail; only "fatal" does, so the error text below can be fixed.
    std::optional<Level> level;
  };
  for (const Case& c :
       {Case{"TRACE", Level::Trace}, Case{"Debug", Level::Debug}, Case{"", Level::Info},
        Case{"warn", Level::Warn}, Case{"eRRor", Level::Error}, Case{"fatal", std::nullopt}}) {
    auto r = ParseLevel(c.text);
    if (c.level) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.level);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "unrecognized level: \"fatal\"");
    }
  }
}

TEST(ProcessLogger, StartsWithCallerAtInfoAndCanBeReplaced) {
  auto initial = GetLogger();
  EXPECT_TRUE(initial->caller_enabled());
  EXPECT_EQ(initial->caller_skip(), 1);
  EXPECT_EQ(initial->level(), Level::Info);
  auto out = std::make_shared<Capture>(false);
  SetLogger(Logger::New({WithOutput(out), WithCaller(false)}));
  GetLogger()->Infof("to the new sink");
  GetLogger()->Debugf("dropped");
  // Restored before the checks, because a failed ASSERT leaves the test at once and would keep the
  // replacement in place.
  SetLogger(initial);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_TRUE(out->writes[0].ends_with(" [I] to the new sink\n"));
}

// Replacing the process-wide logger while another thread logs: every line reaches exactly one
// of the loggers, whole.
TEST(ProcessLogger, ReplacingRacesWithLogging) {
  auto initial = GetLogger();
  std::shared_ptr<Capture> outs[] = {std::make_shared<Capture>(false),
                                     std::make_shared<Capture>(false)};
  std::shared_ptr<Logger> loggers[] = {Logger::New({WithOutput(outs[0]), WithCaller(false)}),
                                       Logger::New({WithOutput(outs[1]), WithCaller(false)})};
  SetLogger(loggers[0]);
  std::thread replacer([&] {
    // Starts with loggers[1] at i = 1 and ends with loggers[0] at i = 500.
    for (int i = 1; i <= 500; ++i) SetLogger(loggers[i % 2]);
  });
  for (int i = 0; i < 500; ++i) GetLogger()->Infof("line {}", i);
  // Joined before the restore, or the replacer could overwrite the initial logger again.
  replacer.join();
  SetLogger(initial);
  // How the lines split between the two sinks depends on thread timing, so only the sum is fixed.
  EXPECT_EQ(outs[0]->writes.size() + outs[1]->writes.size(), 500u);
  for (const auto& out : outs) {
    for (const auto& w : out->writes) {
      EXPECT_NE(w.find(" [I] line "), std::string::npos) << w;
      EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
    }
  }
}

}  // namespace
}  // namespace trllib::log

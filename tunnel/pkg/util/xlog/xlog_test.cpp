/*
 * Checks prefix order, context lookup, trace writing and concurrent changes by reading the lines
 * that reach the process-wide logger. The fixture swaps that global logger for one that writes
 * into a capturing writer, then restores it. Tests that need trace output install a second logger
 * over the same writer midway.
 */
#include "tunnel/pkg/util/xlog/xlog.h"

#include <gtest/gtest.h>

#include <thread>

namespace trl::xlog {
namespace {

using namespace std::chrono;
namespace tlog = trllib::log;

class Lines : public tlog::Writer {
 public:
  common::Result<std::size_t> Write(std::string_view b) override {
    // Guards against concurrent writes only; the fixture's got() reads without the lock, so call
    // it when no other thread is logging.
    std::lock_guard lock(mu);
    // Drop the 24-character time header; the layout itself is the log facility's business.
    got.emplace_back(b.substr(24));
    return b.size();
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// Installs a process-wide logger into `lines` for the test, and puts the old one back.
class XlogTest : public ::testing::Test {
 protected:
  void SetUp() override { Install(tlog::Level::Info); }
  void TearDown() override { tlog::SetLogger(saved_); }
  void Install(tlog::Level level) {
    // Each call builds a new logger over the same lines_, so lines captured earlier are kept.
    tlog::SetLogger(tlog::Logger::New({tlog::WithOutput(lines_), tlog::WithLevel(level)}));
  }
  const std::vector<std::string>& got() const { return lines_->got; }

  // Initialised at construction, before SetUp installs the capturing logger, so it holds the
  // earlier one.
  std::shared_ptr<tlog::Logger> saved_ = tlog::GetLogger();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(XlogTest, PrefixesRenderByPriorityAndReplaceInPlace) {
  auto xl = Logger::New();
  // Priority 0 turns into 10, so r1 ties with a and stays behind it by insertion order, while e
  // with 5 moves to the front.
  xl->AppendPrefix("a").AddPrefix("runID", "r1", 0).AddPrefix("early", "e", 5);
  EXPECT_EQ(xl->PrefixString(), "[e] [a] [r1] ");
  // Same name, so the entry keeps its place and the list stays at three.
  xl->AddPrefix("runID", "r2", 10);
  xl->Infof("login to server success, get run id [{}]", "r2");
  xl->Debugf("dropped at info");
  xl->Warnf("plain");
  EXPECT_EQ(got(),
            (std::vector<std::string>{"[I] [e] [a] [r2] login to server success, get run id [r2]\n",
                                      "[W] [e] [a] [r2] plain\n"}));

  auto spawned = xl->Spawn();
  // Changing the spawned logger must leave the source's list and text alone.
  spawned->AppendPrefix("zf-tunnel");
  EXPECT_EQ(spawned->PrefixString(), "[e] [a] [r2] [zf-tunnel] ");
  EXPECT_EQ(xl->PrefixString(), "[e] [a] [r2] ");

  auto old = xl->ResetPrefixes();
  EXPECT_EQ(old.size(), 3u);
  // The early prefix was added last but comes first, because rendering sorted the list itself.
  EXPECT_EQ(old[0], (LogPrefix{"early", "e", 5}));
  EXPECT_EQ(xl->PrefixString(), "");
}

TEST_F(XlogTest, LogsThroughTheProcessLoggerOfTheMoment) {
  auto xl = Logger::New();
  // Dropped at info level; the same xl logs after the switch because the level is looked up on
  // each call.
  xl->Tracef("before");
  Install(tlog::Level::Trace);
  xl->Tracef("after");
  EXPECT_EQ(got(), std::vector<std::string>{"[T] after\n"});
}

TEST_F(XlogTest, ContextCarriesTheLogger) {
  auto bare = FromContextSafe(common::Context::Background());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PrefixString(), "");
  EXPECT_EQ(FromContext(common::Context::Background()), nullptr);

  auto xl = Logger::New();
  xl->AppendPrefix("run");
  auto ctx = NewContext(common::Context::Background(), xl);
  // The lookup must reach through a derived context to the value set on its parent.
  auto child = common::Context::WithCancel(ctx);
  EXPECT_EQ(FromContextSafe(child), xl);
}

TEST_F(XlogTest, TraceWriterTrimsAndLogsAtTrace) {
  auto xl = Logger::New();
  xl->AppendPrefix("run");
  auto w = NewTraceWriter(xl);
  const std::string_view diag = "  [ERR] yamux: keepalive failed: i/o deadline reached\n";
  auto n = w->Write(diag);
  ASSERT_TRUE(n);
  // The count covers the untrimmed input, including the two leading spaces and the newline, even
  // though nothing was logged.
  EXPECT_EQ(*n, diag.size());
  EXPECT_TRUE(got().empty());  // trace is below the connector's level

  Install(tlog::Level::Trace);
  ASSERT_TRUE(w->Write(diag));
  EXPECT_EQ(got(), std::vector<std::string>{
                       "[T] [run] [ERR] yamux: keepalive failed: i/o deadline reached\n"});
}

TEST_F(XlogTest, PrefixChangesRaceWithLogging) {
  auto xl = Logger::New();
  std::thread writer([&] {
    // One name throughout, so the list never grows past one entry while its value cycles from 0 to
    // 6.
    for (int i = 0; i < 500; ++i) xl->AddPrefix("runID", std::to_string(i % 7), 10);
  });
  for (int i = 0; i < 500; ++i) xl->Infof("x");
  // Joining first ends the prefix changes; the captured lines are then read from this thread
  // alone.
  writer.join();
  for (const auto& line : got()) {
    // A line logged before the first AddPrefix has no prefix; later ones must show a whole one,
    // such as "[I] [3] x".
    EXPECT_TRUE(line == "[I] x\n" || (line.starts_with("[I] [") && line.ends_with("] x\n")))
        << line;
  }
}

}  // namespace
}  // namespace trl::xlog

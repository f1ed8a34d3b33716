#include "common/open_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace common {
namespace {

struct LimitCase {
  const char* name;
  rlim_t soft, hard, cap;
  const char* want;  // what the child reports
};

// Runs in a child so that the test process keeps its own limits: sets the limits, raises them
// and reports the result and the limits in force.
[[noreturn]] void RaiseIn(const LimitCase& c) {
  const rlimit start{c.soft, c.hard};
  if (::setrlimit(RLIMIT_NOFILE, &start) != 0) std::exit(2);
  const auto r = RaiseOpenFileLimit(c.cap);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  std::fprintf(
      stderr, "result=%s soft=%llu hard=%llu\n", r ? std::to_string(*r).c_str() : r.error().c_str(),
      static_cast<unsigned long long>(now.rlim_cur), static_cast<unsigned long long>(now.rlim_max));
  std::exit(0);
}

TEST(RaiseOpenFileLimit, RaisesSoftToHardWithinTheCap) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 512) GTEST_SKIP() << "hard limit below 512";
  const LimitCase cases[] = {
      {"soft raised to hard", 64, 512, kOpenFileCap, "result=512 soft=512 hard=512"},
      {"already at hard", 512, 512, kOpenFileCap, "result=512 soft=512 hard=512"},
      {"cap below hard", 64, 512, 200, "result=200 soft=200 hard=512"},
      {"soft above the cap stays", 300, 512, 200, "result=300 soft=300 hard=512"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RaiseIn(c), ::testing::ExitedWithCode(0), c.want);
  }
}

}  // namespace
}  // namespace common

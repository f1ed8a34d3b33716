// The checked-in corpus is what the seed writers make today: a change to a wire format or to
// a fuzz target's input framing that leaves the seeds behind shows here (regenerate them with
// fuzz_make_seeds fuzz/corpus).
#include "fuzz/seeds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(ZF_SOURCE_DIR) / "fuzz" / "corpus";

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FuzzSeeds, CheckedInCorpusIsWhatTheWritersMake) {
  std::map<std::string, std::set<std::string>> made;
  for (const auto& s : fuzz::MakeSeeds()) {
    SCOPED_TRACE(s.target + "/" + s.name);
    EXPECT_TRUE(made[s.target].insert(s.name).second) << "two seeds of one name";
    EXPECT_FALSE(s.bytes.empty());
    const fs::path p = kCorpus / s.target / s.name;
    ASSERT_TRUE(fs::exists(p)) << "missing from the checked-in corpus";
    EXPECT_TRUE(ReadFile(p) == s.bytes) << "differs from what the writers make now";
  }
  // Nothing else in the corpus: every folder is a target's, every file one of its seeds.
  for (const auto& dir : fs::directory_iterator(kCorpus)) {
    const std::string target = dir.path().filename().string();
    ASSERT_TRUE(made.count(target)) << "no seeds are made for " << target;
    for (const auto& f : fs::directory_iterator(dir.path())) {
      EXPECT_TRUE(made[target].count(f.path().filename().string())) << "stale seed " << f.path();
    }
  }
}

}  // namespace

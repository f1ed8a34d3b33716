// Writes the seed corpus of every fuzz target: fuzz_make_seeds DIR (normally fuzz/corpus)
// replaces the files of each target's folder DIR/<target>/ with the current seeds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fuzz/seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  const auto seeds = fuzz::MakeSeeds();
  std::set<std::string> targets;
  for (const auto& s : seeds) targets.insert(s.target);
  // A seed that the generator no longer makes must not linger.
  for (const auto& t : targets) {
    fs::remove_all(root / t);
    fs::create_directories(root / t);
  }
  std::map<std::string, std::pair<int, std::size_t>> written;
  for (const auto& s : seeds) {
    std::ofstream f(root / s.target / s.name, std::ios::binary);
    f.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s/%s\n", s.target.c_str(), s.name.c_str());
      return 1;
    }
    ++written[s.target].first;
    written[s.target].second += s.bytes.size();
  }
  for (const auto& [t, w] : written) {
    std::printf("%-32s %3d seeds %7zu bytes\n", t.c_str(), w.first, w.second);
  }
  return 0;
}

// The seed corpus of the libFuzzer targets: for each target, a few valid inputs of every shape it
// reads, framed exactly as that target splits its input (its leading control byte, its script
// records), made with the project's own writers so that they stay in step with the readers.
//
// The checked-in corpus (fuzz/corpus/<target>/<name>) is what MakeSeeds returns, written by
// fuzz_make_seeds; a unit test compares the two. Every seed is deterministic, so regenerating
// changes only what a writer changed.
//
// Pure computation (a private io_context per call where a writer is asynchronous); any thread.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

struct Seed {
  std::string target;  // the fuzz target's CTest and program name
  std::string name;    // file name inside the target's corpus folder
  std::string bytes;
};

std::vector<Seed> MakeSeeds();

}  // namespace fuzz

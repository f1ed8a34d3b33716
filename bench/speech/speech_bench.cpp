// Benchmark: q7-apple-speech against the pocketsphinx command-line tool (pocketsphinx_continuous)
// with the same model on the same recorded speech (the LibriVox utterances of the pocketsphinx
// test data, one by one and joined into one file). Each round runs every input with both; it
// prints the medians over rounds of the wall and CPU time of both and of their ratios per round,
// the real-time factor of both, and both word error rates against the reference transcript. Target:
// no more wall time than the tool, within 10 % of its CPU time, and the same or a better word error
// rate. A last row is one second of speech cut from a recording, the size of a spoken command,
// where what each program costs per run (starting, loading libraries and the model, opening the
// file) outweighs decoding: at least nine rounds of both, with the median of each and the median of
// the ratios of the rounds.
//
//   speech_bench [REPETITIONS [PROGRAM]]   (default 5 and the q7-apple-speech built here; the
//                                           runs of the two alternate)
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <span>

#include "q7-apple-speech/test_util.h"

namespace {

namespace fs = std::filesystem;
using speech::testing::ProcessResult;
using speech::testing::Run;
using speech::testing::Words;

const fs::path kTestData = Q7_SPEECH_TESTDATA;
const fs::path kModel = fs::path(Q7_SPEECH_MODEL_ROOT) / "en-us";

struct Input {
  std::string name;
  fs::path file;
  std::vector<std::string> reference;
  double seconds = 0;
};

const char* ourProgram = Q7_APPLE_SPEECH;

struct Times {
  double cpu = 0;
  double wall = 0;
};

std::vector<std::string> Ours(const fs::path& file, const fs::path& scratch, Times& t) {
  const auto r = Run({ourProgram, "transcribe", "en-US", file.string()}, {}, scratch);
  if (r.status != 0) {
    std::cerr << "q7-apple-speech failed on " << file << ": " << r.err;
    std::exit(1);
  }
  t.cpu += r.cpuSeconds;
  t.wall += r.wallSeconds;
  return Words(nlohmann::json::parse(r.out).at("value"));
}

std::vector<std::string> Tool(const fs::path& file, const fs::path& scratch, Times& t) {
  const auto r = Run({POCKETSPHINX_CONTINUOUS, "-infile", file.string(), "-hmm",
                      (kModel / "en-us").string(), "-lm", (kModel / "en-us.lm.bin").string(),
                      "-dict", (kModel / "cmudict-en-us.dict").string(), "-logfn", "/dev/null"},
                     {}, scratch);
  if (r.status != 0) {
    std::cerr << "pocketsphinx_continuous failed on " << file << ": " << r.err;
    std::exit(1);
  }
  t.cpu += r.cpuSeconds;
  t.wall += r.wallSeconds;
  return Words(r.out);  // one line per utterance
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The times of both programs on one input, one entry per round, and their word errors.
struct Runs {
  std::vector<Times> ours, tool;
  std::size_t oursErrors = 0, toolErrors = 0;
};

// One round of both on `in`; `order` alternates which goes first, so neither always meets a warm
// or a cold cache.
void RunBoth(const Input& in, int order, const fs::path& scratch, Runs& runs) {
  Times oursT, toolT;
  std::vector<std::string> oursWords, toolWords;
  if (order % 2 == 0) {
    oursWords = Ours(in.file, scratch, oursT);
    toolWords = Tool(in.file, scratch, toolT);
  } else {
    toolWords = Tool(in.file, scratch, toolT);
    oursWords = Ours(in.file, scratch, oursT);
  }
  runs.ours.push_back(oursT);
  runs.tool.push_back(toolT);
  runs.oursErrors = speech::testing::WordErrors(in.reference, oursWords);
  runs.toolErrors = speech::testing::WordErrors(in.reference, toolWords);
}

// Medians over rounds of inputs taken together: of each program's summed times and of the
// rounds' ratios. A round runs both, so its ratio compares them under the same machine load,
// which is steadier on a shared machine than the ratio of the medians.
struct Summary {
  double oursWall, toolWall, oursCpu, toolCpu, wallRatio, cpuRatio;
};

Summary Summarize(std::span<const Runs> inputs) {
  std::vector<double> ow, tw, oc, tc, wr, cr;
  for (std::size_t rep = 0; rep < inputs.front().ours.size(); ++rep) {
    Times o, t;
    for (const Runs& r : inputs) {
      o.wall += r.ours[rep].wall;
      o.cpu += r.ours[rep].cpu;
      t.wall += r.tool[rep].wall;
      t.cpu += r.tool[rep].cpu;
    }
    ow.push_back(o.wall);
    tw.push_back(t.wall);
    oc.push_back(o.cpu);
    tc.push_back(t.cpu);
    wr.push_back(o.wall / t.wall);
    cr.push_back(o.cpu / t.cpu);
  }
  return Summary{Median(ow), Median(tw), Median(oc), Median(tc), Median(wr), Median(cr)};
}

double Seconds(const fs::path& file, const fs::path& scratch) {
  const auto r = Run({"soxi", "-D", file.string()}, {}, scratch);
  return r.status == 0 ? std::stod(r.out) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) ourProgram = argv[2];
  if (std::string_view(POCKETSPHINX_CONTINUOUS).empty() || !fs::exists(POCKETSPHINX_CONTINUOUS)) {
    std::cerr << "speech_bench: pocketsphinx_continuous not found (Debian package pocketsphinx)\n";
    return 1;
  }
  speech::testing::ScratchDir scratch;

  std::vector<Input> inputs;
  std::vector<std::string> joinedReference;
  std::vector<std::string> soxJoin{"sox"};
  for (auto& r : speech::testing::ReadTranscription(kTestData / "librivox" / "transcription")) {
    const auto file = kTestData / "librivox" / (r.id + ".wav");
    soxJoin.push_back(file.string());
    joinedReference.insert(joinedReference.end(), r.words.begin(), r.words.end());
    inputs.push_back({r.id, file, std::move(r.words), Seconds(file, scratch.path())});
  }
  const auto joined = scratch / "librivox-all.wav";
  soxJoin.push_back(joined.string());
  if (Run(soxJoin, {}, scratch.path()).status != 0) {
    std::cerr << "speech_bench: sox could not join the utterances\n";
    return 1;
  }
  const std::size_t utterances = inputs.size();
  inputs.push_back({"all five joined", joined, joinedReference, Seconds(joined, scratch.path())});

  std::printf("%-44s %8s %9s %9s %6s %9s %9s %6s %6s %6s\n", "input", "audio s", "ours wall",
              "tool wall", "ratio", "ours cpu", "tool cpu", "ratio", "ours", "tool");
  std::printf("%-44s %8s %9s %9s %6s %9s %9s %6s %6s %6s\n", "", "", "s", "s", "", "s", "s", "",
              "errors", "errors");
  // A round runs every input, so a slow spell on this shared machine spreads over all inputs
  // rather than falling on one.
  std::vector<Runs> runs(inputs.size());
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      RunBoth(inputs[i], rep + static_cast<int>(i), scratch.path(), runs[i]);
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Summary m = Summarize({&runs[i], 1});
    std::printf("%-44s %8.2f %9.3f %9.3f %6.3f %9.3f %9.3f %6.3f %6zu %6zu\n",
                inputs[i].name.c_str(), inputs[i].seconds, m.oursWall, m.toolWall, m.wallRatio,
                m.oursCpu, m.toolCpu, m.cpuRatio, runs[i].oursErrors, runs[i].toolErrors);
  }

  bool met = true;
  const char* names[2] = {"utterances one by one", "joined"};
  for (int set = 0; set < 2; ++set) {
    const std::size_t first = set == 0 ? 0 : utterances;
    const std::size_t last = set == 0 ? utterances : inputs.size();
    const Summary m = Summarize({runs.begin() + first, runs.begin() + last});
    double audio = 0;
    std::size_t words = 0, oursErrors = 0, toolErrors = 0;
    for (std::size_t i = first; i < last; ++i) {
      audio += inputs[i].seconds;
      words += inputs[i].reference.size();
      oursErrors += runs[i].oursErrors;
      toolErrors += runs[i].toolErrors;
    }
    std::printf(
        "\n%s (%.1f s of audio, %zu words, medians of %d rounds):\n"
        "  wall time ratio ours/tool %.3f   (target <= 1.00)\n"
        "  CPU time ratio ours/tool  %.3f   (target <= 1.10)\n"
        "  real-time factor          ours %.3f, tool %.3f\n"
        "  word error rate           ours %.1f %%, tool %.1f %%   (target: ours <= tool)\n",
        names[set], audio, words, repetitions, m.wallRatio, m.cpuRatio, m.oursCpu / audio,
        m.toolCpu / audio, 100.0 * oursErrors / words, 100.0 * toolErrors / words);
    met = met && m.wallRatio <= 1.00 && m.cpuRatio <= 1.10 && oursErrors <= toolErrors;
  }

  // One second of "go forward ten meters", run one by one.
  const auto command = scratch / "command.wav";
  if (Run({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
           (kTestData / "goforward.raw").string(), command.string(), "trim", "0", "1"},
          {}, scratch.path())
          .status != 0) {
    std::cerr << "speech_bench: sox could not cut the command\n";
    return 1;
  }
  const int commandRuns = std::max(9, repetitions);
  const Input spoken{"one-second command", command, {}, 1.0};
  Runs commandTimes;
  for (int rep = 0; rep < commandRuns; ++rep) RunBoth(spoken, rep, scratch.path(), commandTimes);
  const Summary c = Summarize({&commandTimes, 1});
  std::printf(
      "\none-second command, run one by one (1.0 s of audio, medians of %d rounds):\n"
      "  wall time ours %.3f s, tool %.3f s, ratio ours/tool %.3f   (target <= 1.00)\n"
      "  CPU time  ours %.3f s, tool %.3f s, ratio ours/tool %.3f   (target <= 1.10)\n",
      commandRuns, c.oursWall, c.toolWall, c.wallRatio, c.oursCpu, c.toolCpu, c.cpuRatio);
  met = met && c.wallRatio <= 1.00 && c.cpuRatio <= 1.10;

  std::printf("\ntarget %s\n", met ? "met" : "missed");
  return 0;
}

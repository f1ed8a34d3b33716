// Test helpers: start a program with arguments and extra environment, wait for it and collect
// its exit status and both output streams; make and remove a scratch folder; lay out a stand-in
// speech model (files with the right names, for tests that never recognise with it).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace speech::testing {

struct ProcessResult {
  int status = -1;         // exit status, or 128 + signal
  double cpuSeconds = 0;   // user and system time of the process
  double wallSeconds = 0;  // from the start until it was collected
  std::string out;
  std::string err;
};

// A started program; `wait` collects it. Several may run at once.
class Process {
 public:
  // `env` entries replace or add variables; an empty value removes the variable.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& scratch)
      : outPath_(scratch / ("out." + std::to_string(Counter()))),
        errPath_(scratch / ("err." + std::to_string(Counter()))) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        vars.erase(k);
      } else {
        vars[k] = v;
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ProcessResult wait() {
    ProcessResult r;
    if (pid_ < 0) return r;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(outPath_);
    r.err = Slurp(errPath_);
    return r;
  }

  ~Process() {
    if (pid_ > 0) wait();
  }

  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static int Counter() {
    static int n = 0;
    return n++;
  }

  std::filesystem::path outPath_, errPath_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

inline ProcessResult Run(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::filesystem::path& scratch) {
  return Process(argv, env, scratch).wait();
}

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "q7-speech-test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The words of a text, split at white space.
inline std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Substitutions, insertions and deletions that turn `reference` into `hypothesis`.
inline std::size_t WordErrors(const std::vector<std::string>& reference,
                              const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[hypothesis.size()];
}

struct ReferenceTranscript {
  std::string id;  // the audio file's name without ".wav"
  std::vector<std::string> words;
};

// Reads a transcription file of the pocketsphinx test data: one "<s> words </s> (id)" a line.
inline std::vector<ReferenceTranscript> ReadTranscription(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<ReferenceTranscript> references;
  for (std::string line; std::getline(in, line);) {
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ReferenceTranscript r{line.substr(open + 1, close - open - 1), {}};
    for (auto& w : Words(line.substr(0, open))) {
      if (w != "<s>" && w != "</s>") r.words.push_back(w);
    }
    references.push_back(std::move(r));
  }
  return references;
}

// Writes a stand-in for the en-US model into `folder` (a locale folder such as ROOT/en-us).
inline void WriteFakeEnUsModel(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "en-us");
  for (const char* name : {"en-us/mdef", "en-us/means", "en-us/variances",
                           "en-us/transition_matrices", "en-us/noisedict", "en-us/feat.params",
                           "en-us/sendump", "en-us.lm.bin", "cmudict-en-us.dict"}) {
    std::ofstream(folder / name) << "stand-in " << name << "\n";
  }
}

}  // namespace speech::testing

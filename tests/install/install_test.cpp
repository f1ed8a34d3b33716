// The installed programs: `cmake --install` of this build tree into a fresh prefix, and the
// packages `cpack` makes from it, checked as a user would meet them. Each installed program is
// run once; the sidecar must keep its exported entry point through installation and stripping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  pid_t pid = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch folder, and programs run from it with standard input from /dev/null and the
// transcriber's settings taken out of the environment (so it uses its built-in model root).
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zf-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Ran Run(const std::vector<std::string>& argv) {
    const fs::path out = dir_ / "out", err = dir_ / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = argv;
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("Q7_SPEECH_")) continue;
      ev.push_back(*e);
    }
    ev.push_back(nullptr);
    Ran r;
    const int rc = posix_spawnp(&r.pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return r;
    }
    int st = 0;
    while (::waitpid(r.pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // Runs a tool that must succeed; its standard output.
  std::string Tool(const std::vector<std::string>& argv) {
    const Ran r = Run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }

  // Standard output split into lines.
  std::vector<std::string> Lines(const std::vector<std::string>& argv) {
    std::vector<std::string> lines;
    std::istringstream in(Tool(argv));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Runs each program under `prefix` once, as the host would, and checks the sidecar's export.
  void ExpectProgramsRun(const fs::path& prefix) {
    const fs::path bin = prefix / "bin";
    SCOPED_TRACE(bin.string());

    const Ran version = Run({(bin / "zorvel-farhop").string(), "version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("zorvel-farhop version ") +
                               common::build::kConnectorVersion + " (trl " +
                               common::build::kTunnelClientVersion + ")\n");

    const Ran available = Run({(bin / "q7-apple-speech").string(), "available"});
    EXPECT_EQ(available.status, 0) << available.err;
    EXPECT_EQ(available.out, R"({"value":"en-US"})");
    // Transcribing is what opens FFmpeg, at run time: a library the installation lacks shows here.
    const Ran transcribed =
        Run({(bin / "q7-apple-speech").string(), "transcribe", "en-US", Q7_SPEECH_CLIP});
    EXPECT_EQ(transcribed.status, 0) << transcribed.err;
    const auto transcript = nlohmann::json::parse(transcribed.out, nullptr, false);
    ASSERT_TRUE(transcript.is_object()) << transcribed.out;
    EXPECT_NE(transcript.value("value", ""), "") << transcribed.out;

    // With its input at its end, the sidecar says hello and stops.
    const Ran sidecar = Run({(bin / "process-sidecar").string()});
    EXPECT_EQ(sidecar.status, 0) << sidecar.err;
    const std::string first = sidecar.out.substr(0, sidecar.out.find('\n'));
    const auto hello = nlohmann::json::parse(first, nullptr, false);
    ASSERT_TRUE(hello.is_object()) << sidecar.out;
    EXPECT_EQ(hello.value("type", ""), "hello") << first;
    EXPECT_EQ(hello.value("sidecarPid", -1), sidecar.pid) << first;

    const auto symbols = Lines({"nm", "-D", "--defined-only", (bin / "process-sidecar").string()});
    EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [](const std::string& l) {
      return l.ends_with(" T q7_process_identities");
    })) << "q7_process_identities is not exported";
  }

  fs::path dir_;
};

const char* const kFiles[] = {"bin/zorvel-farhop", "bin/process-sidecar", "bin/q7-apple-speech",
                              "share/doc/zorvel-helpers/README.md"};

TEST_F(Installed, InstallPutsTheThreeProgramsAndTheReadmeUnderThePrefix) {
  const fs::path prefix = dir_ / "prefix";
  Tool({ZF_CMAKE, "--install", ZF_BINARY_DIR, "--prefix", prefix.string()});
  for (const char* f : kFiles) EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  EXPECT_EQ(ReadFile(prefix / "share/doc/zorvel-helpers/README.md"),
            ReadFile(fs::path(ZF_SOURCE_DIR) / "README.md"));
  ExpectProgramsRun(prefix);
}

TEST_F(Installed, PackagesHoldTheProgramsAndTheDebNamesItsLibraries) {
  const fs::path out = dir_ / "packages";
  Tool({ZF_CPACK, "-G", "TGZ;DEB", "-B", out.string(), "--config",
        std::string(ZF_BINARY_DIR) + "/CPackConfig.cmake"});
  const std::string stem = std::string("zorvel-helpers-") + common::build::kConnectorVersion;
  const fs::path tgz = out / (stem + "-Linux.tar.gz");
  ASSERT_TRUE(fs::is_regular_file(tgz));
  const auto listed = Lines({"tar", "-tzf", tgz.string()});
  for (const char* f : kFiles) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), stem + "-Linux/" + f), listed.end()) << f;
  }

  fs::path deb;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << "no .deb made";
  EXPECT_EQ(
      Tool({"dpkg-deb", "-f", deb.string(), "Package", "Version"}),
      std::string("Package: zorvel-helpers\nVersion: ") + common::build::kConnectorVersion + "\n");
  // Derived from the programs' libraries, not written by hand.
  const std::string depends = Tool({"dpkg-deb", "-f", deb.string(), "Depends"});
  for (const char* lib : {"libc6 (", "libstdc++6 (", "libcurl4 (", "libpocketsphinx3 ("}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from " << depends;
  }
  // The transcriber opens FFmpeg at run time, which dpkg-shlibdeps cannot see: each library's
  // package is named, versioned, and is the package that ships the library here.
  for (const char* lib : {"libavutil", "libswresample", "libavcodec", "libavformat"}) {
    std::smatch named;
    ASSERT_TRUE(std::regex_search(depends, named,
                                  std::regex(std::string("(") + lib + "[0-9]+) \\(>= [^)]+\\)")))
        << lib << " missing from " << depends;
    const auto files = Lines({"dpkg-query", "-L", named[1].str()});
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const std::string& f) {
                              return fs::path(f).filename().string().starts_with(std::string(lib) +
                                                                                 ".so.");
                            }))
        << named[1] << " ships no " << lib;
  }
  // Unpacked, the stripped programs still run.
  const fs::path root = dir_ / "deb";
  Tool({"dpkg-deb", "-x", deb.string(), root.string()});
  for (const char* f : kFiles) EXPECT_TRUE(fs::is_regular_file(root / "usr" / f)) << f;
  ExpectProgramsRun(root / "usr");
}

}  // namespace

// The built zorvel-farhop program, started as the desktop host starts it: arguments, an
// environment with or without TUNNEL_TOKEN, and both standard streams read to the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "internal/token/token.h"

extern char** environ;

namespace {

constexpr char kID[] = "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71";
constexpr char kSecret[] = "Vx7-secret-never-shown";

// The code stays -1 when the program could not be started or was ended by a signal, so it then
// matches none of the expected exit codes.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the program with `args` and exactly the variables in `env` (plus PATH and the
// sanitizers' options).
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the child keeps only the copies that dup2 makes as 1 and 2; the original pipe
  // ends close at exec.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv_s = {ZF_PROGRAM};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // posix_spawn gets pointers into these strings, so they are collected only once argv_s is
  // complete; growing it later could move the strings. The same holds for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  env_s.push_back("PATH=/usr/bin:/bin");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
  }
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, ZF_PROGRAM, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write ends, or read would not report the end of the streams after
  // the program exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return o;
  }

  // Both pipes are watched together: if one were drained to its end first, a program blocked on
  // the other, full pipe would never finish.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 10000) <= 0) break;  // a hung program fails the test below
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe with nothing left may report only
      // POLLHUP, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream can stay in the array while the
        // other goes on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
  return o;
}

const std::vector<std::string> kRun = {"tunnel", "--metrics", "127.0.0.1:0", "run"};

// The seconds of a log line's UTC time stamp, checked to be "YYYY-MM-DDTHH:MM:SSZ ".
std::optional<std::time_t> LineTime(const std::string& line) {
  std::tm tm{};
  const char* end = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ ", &tm);
  // The stamp and its space take 21 characters. The comparison refuses numbers with fewer digits
  // as well as a failed parse, for which strptime returns null.
  if (end != line.c_str() + 21) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  return timegm(&tm);
}

// The wall clock in whole seconds, read as the program reads it: time() may lag it by a tick.
std::time_t NowSeconds() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

TEST(Program, VersionForms) {
  for (const char* v : {"version", "--version", "-v"}) {
    const Outcome o = RunProgram({v}, {});
    EXPECT_EQ(o.code, 0) << v;
    EXPECT_EQ(o.out, "zorvel-farhop version 2026.10.4 (trl 0.72.1)\n") << v;
    EXPECT_EQ(o.err, "") << v;
  }
}

TEST(Program, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: zorvel-farhop version | zorvel-farhop tunnel [flags] run\n"},
      {{"version", "extra"}, "usage: zorvel-farhop version | zorvel-farhop tunnel [flags] run\n"},
      {{"tunnel", "run"}, "missing --metrics\n"},
      {{"tunnel", "--metrics", "10.0.0.1:9100", "run"},
       "--metrics must be a loopback address and port, got \"10.0.0.1:9100\"\n"},
      {{"tunnel", "--metrics=127.0.0.1:1", "run", "--x\xc3"},
       "unexpected argument after run: \"--x\\xc3\"\n"},
      {{"tunnel", "--metrics"}, "flag needs an argument: --metrics\n"},
  };
  for (const auto& c : cases) {
    // A valid token changes nothing: the command line is refused first.
    const Outcome o = RunProgram(c.args, {"TUNNEL_TOKEN=" + token::Encode(kID, kSecret, "e:1")});
    // Code 2 stands for a refused command line; a refused token or a connector that stops with an
    // error gives 1 in the tests below.
    EXPECT_EQ(o.code, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Program, RefusedTokenWritesOneErrorLine) {
  // The cases run from an absent and an empty variable, through a bare secret and a token with an
  // empty secret, to very long content and 700 opening brackets. All must give the same line, so
  // the output does not tell them apart.
  const std::vector<std::string> envs[] = {
      {},
      {"TUNNEL_TOKEN="},
      {"TUNNEL_TOKEN=" + std::string(kSecret)},
      {"TUNNEL_TOKEN=" + token::Encode(kID, "", "e:1")},
      // The kernel limits one variable to 128 KiB; Main's own test covers a megabyte.
      {"TUNNEL_TOKEN=zf1." + std::string(100000, 'A') + kSecret},
      {"TUNNEL_TOKEN=zf1." + common::base64::EncodeRawURL(std::string(700, '[') + kSecret)},
  };
  for (const auto& env : envs) {
    const auto before = NowSeconds();
    const Outcome o = RunProgram(kRun, env);
    const auto after = NowSeconds();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // The substr below throws when the string has fewer than 20 characters, so a short output has
    // to stop the test here.
    ASSERT_GE(o.err.size(), 21u) << o.err;
    // Comparing all the rest of the output also shows that there is just one line and that the
    // secret is not in it.
    EXPECT_EQ(o.err.substr(20), " ERR Provided Tunnel token is not valid.\n");
    const auto t = LineTime(o.err);
    ASSERT_TRUE(t.has_value()) << o.err;
    EXPECT_TRUE(*t >= before && *t <= after) << o.err;
  }
}

TEST(Program, EdgeWithoutPortStopsBeforeAnythingElse) {
  // The time stamp stays in UTC whatever zone the host runs in.
  const auto before = NowSeconds();
  // The token ends in a line break, yet the expected error is about the edge, so that ending must
  // be accepted. Even at debug level no other line may appear.
  const Outcome o = RunProgram(
      {"tunnel", "--no-autoupdate", "--loglevel", "debug", "--metrics", "127.0.0.1:0", "run"},
      {"TZ=XYZ-9", "TUNNEL_TOKEN=" + token::Encode(kID, kSecret, "edge.example") + "\n"});
  const auto after = NowSeconds();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  ASSERT_GE(o.err.size(), 21u) << o.err;
  EXPECT_EQ(o.err.substr(20),
            " ERR Tunnel connector stopped error=\"edge 'edge.example': address edge.example: "
            "missing port in address\"\n");
  const auto t = LineTime(o.err);
  ASSERT_TRUE(t.has_value()) << o.err;
  EXPECT_TRUE(*t >= before && *t <= after) << o.err;
  EXPECT_EQ(o.err.find(kSecret), std::string::npos);
}

TEST(Program, MetricsAddressInUseExitsOne) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, which getsockname then reports. The
  // socket stays open until the program has ended, which keeps the address taken.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const Outcome o = RunProgram({"tunnel", "--metrics", addr, "run"},
                               {"TUNNEL_TOKEN=" + token::Encode(kID, kSecret, "127.0.0.1:1")});
  close(fd);
  EXPECT_EQ(o.code, 1);
  const auto nl = o.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << o.err;
  EXPECT_EQ(o.err.substr(20, nl + 1 - 20),
            std::string(" INF Starting tunnel tunnelID=") + kID + "\n");
  // Searching from nl demands that the error comes after the first line; the text following
  // "metrics server: " is left open.
  EXPECT_NE(o.err.find(" ERR Tunnel connector stopped error=\"metrics server: ", nl),
            std::string::npos)
      << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
}

}  // namespace

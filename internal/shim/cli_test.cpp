/*
 * Checks the command line, the loopback rule and Main from its arguments to its exit code. The
 * first two are tables of inputs with exact results. The Main tests replace the environment, both
 * output streams and the run loop, so they open no connection; what a fake run loop receives and
 * returns shows how Main hands over and reports. The signal test raises real signals in the test
 * process and depends on Main having its handlers installed before the run loop starts.
 */
#include "internal/shim/cli.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <map>

#include "internal/shim/log_testing.h"
#include "internal/token/token.h"

namespace shim {
namespace {

using testing::StringWriter;
using testing::WithoutTimes;

// In lower case on purpose: a token whose id has upper-case hex digits is among the refused ones
// below.
constexpr char kID[] = "7c0e4f52-3d1a-4b8e-9f60-2a5b1c9d8e71";

TEST(ParseArgs, Table) {
  using Args = std::vector<std::string>;
  // A row with an empty error expects success. The defaults below are what most accepted rows
  // want, so a row names just the values that differ, in the order metrics, level, protocol.
  struct Case {
    Args args;
    std::string error;  // empty: accepted with the values below
    std::string metrics = "127.0.0.1:9100", level = "info", protocol = "auto";
  } cases[] = {
      {{}, "usage: zorvel-farhop version | zorvel-farhop tunnel [flags] run"},
      {{"run"}, "usage: zorvel-farhop version | zorvel-farhop tunnel [flags] run"},
      {{"version", "x"}, "usage: zorvel-farhop version | zorvel-farhop tunnel [flags] run"},
      {{"tunnel", "run"}, "missing --metrics"},
      {{"tunnel", "--metrics", "127.0.0.1:9100"}, "missing subcommand run"},
      {{"tunnel"}, "missing subcommand run"},
      {{"tunnel", "--metrics", "127.0.0.1:9100", "run", "--loglevel", "debug"},
       "unexpected argument after run: \"--loglevel\""},
      {{"tunnel", "-v", "run"}, "unexpected argument: \"-v\""},
      {{"tunnel", "x\xff\n", "run"}, "unexpected argument: \"x\\xff\\n\""},
      {{"tunnel", "--metrics", "0.0.0.0:9100", "run"},
       "--metrics must be a loopback address and port, got \"0.0.0.0:9100\""},
      {{"tunnel", "--metrics=example.com:9100", "run"},
       "--metrics must be a loopback address and port, got \"example.com:9100\""},
      {{"tunnel", "--metrics=127.0.0.1", "run"},
       "--metrics must be a loopback address and port, got \"127.0.0.1\""},
      {{"tunnel", "--metrics=LOCALHOST:1", "run"},
       "--metrics must be a loopback address and port, got \"LOCALHOST:1\""},
      {{"tunnel", "--metrics=::1:9100", "run"},
       "--metrics must be a loopback address and port, got \"::1:9100\""},
      {{"tunnel", "--metrics=", "run"}, "--metrics must be a loopback address and port, got \"\""},
      {{"tunnel", "--metrics", "127.0.0.1:1", "--loglevel", "run"}, "unknown log level \"run\""},
      {{"tunnel", "--metrics", "127.0.0.1:1", "--loglevel", "run", "run"},
       "unknown log level \"run\""},
      {{"tunnel", "--loglevel=INFO", "run"}, "unknown log level \"INFO\""},
      {{"tunnel", "--no-autoupdate=true", "run"}, "flag --no-autoupdate takes no value"},
      {{"tunnel", "--no-autoupdate=", "run"}, "flag --no-autoupdate takes no value"},
      {{"tunnel", "--output", "json", "run"}, "unsupported output format \"json\""},
      {{"tunnel", "--protocol=h3", "run"}, "unknown protocol \"h3\""},
      {{"tunnel", "--foo", "run"}, "flag provided but not defined: --foo"},
      {{"tunnel", "--foo=1", "run"}, "flag provided but not defined: --foo"},
      {{"tunnel", "--", "run"}, "flag provided but not defined: --"},
      {{"tunnel", "run", "--metrics"}, "unexpected argument after run: \"--metrics\""},
      {{"tunnel", "--metrics"}, "flag needs an argument: --metrics"},
      // Accepted forms; a flag's value may look like a flag, and the last occurrence wins.
      {{"tunnel", "--metrics", "127.0.0.1:9100", "run"}, ""},
      {{"tunnel", "--metrics", "localhost:9100", "run"}, "", "localhost:9100"},
      {{"tunnel", "--metrics=[::1]:9100", "run"}, "", "[::1]:9100"},
      {{"tunnel", "--metrics", "127.0.0.2:0", "run"}, "", "127.0.0.2:0"},
      {{"tunnel", "--metrics", "[::ffff:127.0.0.1]:1", "run"}, "", "[::ffff:127.0.0.1]:1"},
      {{"tunnel", "--metrics", "127.0.0.1:", "run"}, "", "127.0.0.1:"},
      {{"tunnel", "--metrics=0.0.0.0:1", "--metrics", "127.0.0.1:9100", "run"},
       "--metrics must be a loopback address and port, got \"0.0.0.0:1\""},
      {{"tunnel", "--metrics", "[::1]:1", "--metrics", "127.0.0.1:9100", "run"}, ""},
      {{"tunnel", "--no-autoupdate", "--output=default", "--output", "default", "--loglevel",
        "fatal", "--loglevel=debug", "--protocol", "quic", "--metrics", "127.0.0.1:9100", "run"},
       "",
       "127.0.0.1:9100",
       "debug",
       "quic"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Labels a failure with the arguments in brackets, so that empty ones and ones with spaces
    // stay visible.
    for (const auto& a : c.args) joined += "[" + a + "]";
    auto got = ParseArgs(c.args);
    // The full text is compared, which also pins which check comes first: {"tunnel", "run"} has to
    // complain about --metrics, while {"tunnel"} has to complain about run.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << joined;
      EXPECT_EQ(got.error().text(), c.error) << joined;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << joined << ": " << got.error().text();
    EXPECT_FALSE(got->showVersion);
    EXPECT_EQ(got->metrics, c.metrics) << joined;
    EXPECT_EQ(got->logLevel, c.level) << joined;
    EXPECT_EQ(got->protocol, c.protocol) << joined;
  }
  // Each spelling counts when it stands alone; the "version x" row above gets the usage text.
  for (const char* v : {"version", "--version", "-v"}) {
    auto got = ParseArgs({v});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->showVersion);
    // The defaults "info" and "auto" must have been cleared too, not just metrics left unset.
    EXPECT_TRUE(got->metrics.empty() && got->logLevel.empty() && got->protocol.empty());
  }
}

TEST(IsLoopback, Table) {
  for (const char* yes : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "0:0::1",
                          "::ffff:127.0.0.1", "::ffff:7f00:1"}) {
    EXPECT_TRUE(isLoopback(yes)) << yes;
  }
  for (const char* no :
       {"", "Localhost", "localhost.", "example.com", "0.0.0.0", "128.0.0.1", "::", "::2",
        "::127.0.0.1", "::1%lo", "127.0.0.01", "127.1", "[::1]", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(isLoopback(no)) << no;
  }
}

// Runs Main with a fake environment and a test run loop.
struct MainFixture {
  // Blocks until the run loop has completed, so a test's loop may capture local variables of the
  // test by reference.
  int Call(std::vector<std::string> args, const RunFunc& run) {
    return Main(
        args,
        [this](std::string_view name) {
          auto it = env.find(std::string(name));
          // An unset name gives an empty string, as Main's contract for getenv asks.
          return it == env.end() ? std::string() : it->second;
        },
        out, err, run);
  }
  std::map<std::string, std::string> env;
  // Both collect over the life of the fixture, so a test that compares whole outputs uses a new
  // one for each call.
  StringWriter out, err;
};

// The shortest command line that ParseArgs accepts for a run.
const std::vector<std::string> kRunArgs = {"tunnel", "--metrics", "127.0.0.1:9100", "run"};

RunFunc NeverCalled() {
  return [](common::ContextPtr, cliOptions, std::string, std::string, std::string,
            std::shared_ptr<Logger>) -> common::Task<common::Result<void>> {
    // A non-fatal failure, because the ASSERT macros contain a plain return, which a coroutine may
    // not have. The test still gets a successful result and goes on.
    ADD_FAILURE() << "run called";
    co_return common::Result<void>();
  };
}

TEST(Main, RefusedTokenWritesOneLine) {
  const std::string secret = "sup3r-secret";
  // One unset variable, one text that is no token, one well-formed token with upper-case digits in
  // its id, and one of over a million characters.
  const std::string bad_tokens[] = {
      "",
      "garbage " + secret,
      token::Encode("7C0E4F52-3d1a-4b8e-9f60-2a5b1c9d8e71", secret, "e:1"),
      "zf1." + std::string(1 << 20, 'A'),
  };
  for (const auto& tok : bad_tokens) {
    MainFixture f;
    // The empty entry leaves the variable unset, so it goes through the fixture's "not found"
    // path.
    if (!tok.empty()) f.env["TUNNEL_TOKEN"] = tok;
    EXPECT_EQ(f.Call(kRunArgs, NeverCalled()), 1);
    // Comparing the whole output shows that neither the token nor the secret inside it is echoed.
    EXPECT_EQ(WithoutTimes(f.err.Text()), "ERR Provided Tunnel token is not valid.\n");
    EXPECT_EQ(f.out.Text(), "");
  }
}

TEST(Main, UsageErrorsAndVersion) {
  MainFixture f;
  EXPECT_EQ(f.Call({"tunnel", "run"}, NeverCalled()), 2);
  // Compared without removing times: a usage error is written directly, before there is a logger,
  // and so has no time or level.
  EXPECT_EQ(f.err.Text(), "missing --metrics\n");
  MainFixture v;
  EXPECT_EQ(v.Call({"-v"}, NeverCalled()), 0);
  // The version goes to standard output and needs no token, since Main returns before it reads the
  // environment.
  EXPECT_EQ(v.out.Text(), "zorvel-farhop version 2026.10.4 (trl 0.72.1)\n");
  EXPECT_EQ(v.err.Text(), "");
}

TEST(Main, HandsTheTokenAndOptionsToRun) {
  MainFixture f;
  // The space and the line feed around the token must not matter, as when it was read from a file.
  f.env["TUNNEL_TOKEN"] = " " + token::Encode(kID, "s3cret", "edge:443") + "\n";
  bool called = false;
  const int code = f.Call(
      {"tunnel", "--protocol", "quic", "--loglevel", "warn", "--metrics", "localhost:1", "run"},
      [&](common::ContextPtr ctx, cliOptions o, std::string id, std::string secret,
          std::string edge, std::shared_ptr<Logger> log) -> common::Task<common::Result<void>> {
        called = true;
        // The context must still be live on entry; just a stop signal cancels it.
        EXPECT_FALSE(ctx->Done());
        EXPECT_EQ(o.metrics, "localhost:1");
        EXPECT_EQ(o.logLevel, "warn");
        EXPECT_EQ(o.protocol, "quic");
        EXPECT_EQ(id, kID);
        EXPECT_EQ(secret, "s3cret");
        EXPECT_EQ(edge, "edge:443");
        // The passed logger has to follow --loglevel: at warn this line is dropped and the next
        // one is kept.
        log->Info("dropped at warn");
        log->Warn("kept");
        co_return common::Result<void>();
      });
  // Guards against a pass in which Main returned 0 without having run the loop and its checks.
  EXPECT_TRUE(called);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WithoutTimes(f.err.Text()), "WRN kept\n");
}

TEST(Main, RunErrorIsLoggedAndExitsOne) {
  auto failing = [](common::ContextPtr, cliOptions, std::string, std::string, std::string,
                    std::shared_ptr<Logger>) -> common::Task<common::Result<void>> {
    // The quotes and the line feed are there to be cleaned: the logged value has single quotes and
    // a space in their place, so the error stays on one line.
    co_return common::Error("metrics server: listen tcp: \"busy\"\n");
  };
  MainFixture f;
  f.env["TUNNEL_TOKEN"] = token::Encode(kID, "s", "e:1");
  EXPECT_EQ(f.Call(kRunArgs, failing), 1);
  EXPECT_EQ(WithoutTimes(f.err.Text()),
            "ERR Tunnel connector stopped error=\"metrics server: listen tcp: 'busy' \"\n");

  // At level fatal the error line is filtered out, yet the exit code must still report the
  // failure.
  MainFixture quiet;
  quiet.env["TUNNEL_TOKEN"] = token::Encode(kID, "s", "e:1");
  EXPECT_EQ(
      quiet.Call({"tunnel", "--loglevel", "fatal", "--metrics", "127.0.0.1:1", "run"}, failing), 1);
  EXPECT_EQ(quiet.err.Text(), "");
}

// A stop signal cancels the root context instead of ending the process, and signals that
// arrive during the shutdown are absorbed.
TEST(Main, StopSignalsCancelTheRootContext) {
  // The second round also shows that Main can install its handlers again after the first call has
  // removed them.
  for (int sig : {SIGTERM, SIGINT}) {
    MainFixture f;
    f.env["TUNNEL_TOKEN"] = token::Encode(kID, "s", "e:1");
    const int code =
        f.Call(kRunArgs,
               [sig](common::ContextPtr ctx, cliOptions, std::string, std::string, std::string,
                     std::shared_ptr<Logger> log) -> common::Task<common::Result<void>> {
                 // Raised inside the coroutine, so Main's handler cannot run yet. It gets its turn
                 // when the wait below suspends, and its Cancel then ends that wait.
                 std::raise(sig);
                 // as_tuple returns the wait's error code as a value, so a wait that ends with an
                 // error does not throw out of the loop.
                 co_await ctx->AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
                 EXPECT_TRUE(ctx->Done());
                 // Under the default action either of these would end the test process, so
                 // reaching the log line shows that Main's handling is still in place after the
                 // first signal.
                 std::raise(SIGTERM);
                 std::raise(SIGINT);
                 log->Info("Tunnel server stopped");
                 co_return common::Result<void>();
               });
    // A run ended by a signal counts as success, and the loop's own line is all that reaches the
    // log.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(WithoutTimes(f.err.Text()), "INF Tunnel server stopped\n");
  }
}

}  // namespace
}  // namespace shim

/*
 * Turns the command line and the environment into one run of the connector and its end into an
 * exit code. ParseArgs checks the arguments without side effects; Main then builds the logger,
 * reads the token and starts the run loop as a coroutine on a single-threaded io_context. Stop
 * signals reach that loop as cancellation of its context, and its result comes back through a
 * completion handler that stops the io_context. The order matters: the logger needs the parsed
 * level, and a refused token is reported through that logger.
 */
#include "internal/shim/cli.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstring>
#include <exception>
#include <optional>

#include "common/build_config.h"
#include "common/host_port.h"
#include "common/quote.h"
#include "internal/token/token.h"

namespace shim {
namespace {

namespace asio = boost::asio;

// Also the answer to "version" with further arguments, since the first word is then not "tunnel".
constexpr char kUsage[] = "usage: zorvel-farhop version | zorvel-farhop tunnel [flags] run";

common::Error Fail(std::string text) { return common::Error(std::move(text)); }

}  // namespace

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton takes neither zones nor leading zeros, like the IP literals we accept.
  const std::string h(host);
  // Sixteen bytes hold either form; an IPv4 address fills just the first four.
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) != 1) return false;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kLoop6, 16) == 0) return true;
  return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
}

common::Result<cliOptions> ParseArgs(const std::vector<std::string>& args) {
  cliOptions o;
  if (args.size() == 1 && (args[0] == "version" || args[0] == "--version" || args[0] == "-v")) {
    cliOptions v;
    v.showVersion = true;
    v.logLevel.clear();
    v.protocol.clear();
    return v;
  }
  if (args.empty() || args[0] != "tunnel") return Fail(kUsage);

  bool run = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Must come before the other checks: once run has been seen, even a valid flag is an error.
    if (run) return Fail("unexpected argument after run: " + common::GoQuote(arg));
    if (arg == "run") {
      run = true;
      continue;
    }
    if (!arg.starts_with("--")) return Fail("unexpected argument: " + common::GoQuote(arg));
    const std::string_view rest = std::string_view(arg).substr(2);
    const std::size_t eq = rest.find('=');
    // Without "=", eq is npos and substr takes the whole rest. A bare "--" gives an empty name,
    // which the check below refuses.
    const std::string name(rest.substr(0, eq));
    const bool inline_value = eq != std::string_view::npos;

    if (name == "no-autoupdate") {
      if (inline_value) return Fail("flag --no-autoupdate takes no value");
      continue;
    }
    // Checked before a value is taken, so an unknown flag is reported as such even when it is the
    // last argument.
    if (name != "output" && name != "metrics" && name != "loglevel" && name != "protocol") {
      return Fail("flag provided but not defined: --" + name);
    }
    std::string value;
    if (inline_value) {
      value = rest.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: in "--loglevel run" the word run becomes
      // the value and fails as a log level.
      value = args[++i];
    } else {
      return Fail("flag needs an argument: --" + name);
    }

    // Values are checked as they are met, so a bad one fails even if a later occurrence would
    // replace it.
    if (name == "output") {
      if (value != "default") return Fail("unsupported output format " + common::GoQuote(value));
    } else if (name == "metrics") {
      const auto hp = common::SplitHostPort(value);
      if (!hp || !isLoopback(hp->host)) {
        return Fail("--metrics must be a loopback address and port, got " + common::GoQuote(value));
      }
      o.metrics = value;
    } else if (name == "loglevel") {
      if (!LogLevelNumber(value)) return Fail("unknown log level " + common::GoQuote(value));
      o.logLevel = value;
    } else {
      if (value != "auto" && value != "http2" && value != "quic") {
        return Fail("unknown protocol " + common::GoQuote(value));
      }
      o.protocol = value;
    }
  }
  if (!run) return Fail("missing subcommand run");
  // Empty can stand for "not given" because "--metrics=" has already been refused above.
  if (o.metrics.empty()) return Fail("missing --metrics");
  return o;
}

int Main(const std::vector<std::string>& args,
         const std::function<std::string(std::string_view)>& getenv, Writer& stdoutW,
         Writer& stderrW, const RunFunc& run) {
  auto opts = ParseArgs(args);
  if (!opts) {
    stderrW.Write(opts.error().text() + "\n");
    return 2;
  }
  if (opts->showVersion) {
    stdoutW.Write(fmt::format("zorvel-farhop version {} (trl {})\n",
                              common::build::kConnectorVersion,
                              common::build::kTunnelClientVersion));
    return 0;
  }
  const auto log = NewLogger(stderrW, opts->logLevel);
  auto tok = token::Parse(getenv("TUNNEL_TOKEN"));
  if (!tok) {
    // The message leaves out the reason and the token, so no part of the secret reaches the log.
    log->Error("Provided Tunnel token is not valid.");
    return 1;
  }

  const auto ctx = common::Context::WithCancel(common::Context::Background());
  // The run loop and the signal handler share the one thread that calls run() below, so result and
  // ctx need no lock here.
  asio::io_context io(1);
  // Installed from here until the end: a second signal during the shutdown is absorbed
  // rather than ending the process.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A wait delivers one signal, so the handler starts the next one itself. It captures its own
  // variable by reference, which therefore has to outlive io.run().
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        // Set when the completion handler cancels the wait; returning here ends the chain.
        if (ec) return;
        ctx->Cancel();
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);

  // Empty until the run loop has completed; the completion handler fills it before it stops the
  // io_context, so it can be read after run() returns.
  std::optional<common::Result<void>> result;
  asio::co_spawn(io, run(ctx, *opts, tok->TunnelID, tok->Secret, tok->Edge, log),
                 [&](std::exception_ptr e, common::Result<void> r) {
                   // An exception out of the run loop is a broken invariant.
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                   // Stop waiting for signals; the handling itself stays until we return.
                   signals.cancel();
                   // Makes run() return even if the run loop has left other work pending.
                   io.stop();
                 });
  io.run();

  int code = 0;
  if (!result->has_value()) {
    log->Error("Tunnel connector stopped", {Q("error", result->error().text())});
    code = 1;
  }
  boost::system::error_code ignored;
  // Ends the handling of both signals, and so comes after the final error has been logged.
  signals.clear(ignored);
  return code;
}

int Main(const std::vector<std::string>& args,
         const std::function<std::string(std::string_view)>& getenv, Writer& stdoutW,
         Writer& stderrW) {
  return Main(args, getenv, stdoutW, stderrW, Run);
}

}  // namespace shim

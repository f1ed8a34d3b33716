// trl-client: the tunnel client on its own. Reads the common configuration and the proxies from
// one JSON file (the configuration records' JSON form), completes and checks them, and runs the
// tunnel client service until SIGINT or SIGTERM, logging through the tunnel client's log on
// standard error. Everything runs on one network thread, as in the connector.
//
// Exit codes: 0 after a signal, 1 when the file cannot be read, parsed or checked, or the
// service cannot be made or ends on its own (the first login failed with "loginFailExit" on),
// 2 for a wrong command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/context.h"
#include "common/build_config.h"
#include "tunnel-lib/log/log.h"
#include "tunnel/client/connector.h"
#include "tunnel/client/quic_transport.h"
#include "tunnel/client/service.h"
#include "tunnel/pkg/config/source/source.h"
#include "tunnel/pkg/config/v1/json.h"

namespace {

namespace asio = boost::asio;
namespace config = trl::config;
namespace tlog = trllib::log;

constexpr char kUsage[] = "usage: trl-client CONFIG.json\n";

class stderrWriter final : public tlog::Writer {
 public:
  common::Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Error(std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
};

// The whole file, or the system's reason why not.
common::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error(std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::Error(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return common::Result<std::string>(boost::system::in_place_value, std::move(text));
}

int fail(const std::string& text) {
  std::fprintf(stderr, "trl-client: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  trl::client::EnableQuicTransport();
  asio::io_context io(1);
  // From here to the end: a signal while the file is read waits for the service to close it,
  // and a second one during the close is absorbed rather than fatal.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  const std::string path = argv[1];
  auto text = readFile(path);
  if (!text) return fail("cannot read " + path + ": " + text.error().text());
  auto cfg = config::LoadClientConfig(*text);
  if (!cfg) return fail(path + ": " + cfg.error().text());
  auto level = tlog::ParseLevel(cfg->Common.Log.Level);
  if (!level) return fail(path + ": log.level: " + level.error().text());

  tlog::SetLogger(tlog::Logger::New({tlog::WithOutput(std::make_shared<stderrWriter>()),
                                     tlog::WithLevel(*level), tlog::WithCaller(true)}));

  auto source = std::make_shared<config::ConfigSource>();
  if (auto r = source->ReplaceAll(cfg->Proxies, {}); !r) return fail(r.error().text());
  const auto& t = cfg->Common.Transport;
  std::string names;
  for (const auto& p : cfg->Proxies) {
    names += (names.empty() ? "" : " ") + p->GetBaseConfig().Name;
  }
  tlog::GetLogger()->Infof("trl-client {}: server {}, protocol {}, wire protocol {}, proxies [{}]",
                           common::build::kTunnelClientVersion,
                           trl::client::ServerAddress(cfg->Common), t.Protocol, t.WireProtocol,
                           names);
  trl::client::ServiceOptions options;
  options.Common = std::move(cfg->Common);
  options.ConfigSourceAggregator = std::make_shared<config::Aggregator>(source);
  auto svc = trl::client::NewService(std::move(options));
  if (!svc) return fail(svc.error().text());

  bool signalled = false;
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (!signalled) tlog::GetLogger()->Infof("{}: closing", ::strsignal(sig));
        signalled = true;
        (*svc)->GracefulClose(std::chrono::nanoseconds(0));
        signals.async_wait(onSignal);
      };
  signals.async_wait(onSignal);

  std::optional<common::Result<void>> result;
  asio::co_spawn(io, (*svc)->Run(common::Context::WithCancel(common::Context::Background())),
                 [&](std::exception_ptr e, common::Result<void> r) {
                   // An exception out of the service is a broken invariant.
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                   signals.cancel();
                   io.stop();
                 });
  io.run();
  // What the close set going (sessions, streams, timers) winds down on its own; io.run_for
  // returns as soon as nothing is left, and the limit only guards against a task that never
  // ends.
  io.restart();
  io.run_for(std::chrono::seconds(10));

  if (signalled) {
    tlog::GetLogger()->Infof("trl-client stopped");
    return 0;
  }
  if (result && !*result) return fail(result->error().text());
  return 0;
}

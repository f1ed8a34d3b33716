/*
 * Gives tests a blocking HTTP client and a handle on a devrelay child process. Fetch runs one
 * request to completion on an io_context of its own and reports connection and protocol failures
 * as text in the answer. Start spawns the binary and waits for the JSON line it prints; Admin and
 * the calls built on it then use Fetch to reach that process. The destructor stops the child and
 * deletes its state directory.
 */
#include "tools/devrelay/testing.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/async/tuple_token.h"
#include "common/host_port.h"

extern char** environ;

namespace devrelay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

using common::kTuple;

template <class Stream>
asio::awaitable<void> Exchange(Stream& stream, const std::string& address,
                               const HttpRequest& request, HttpAnswer& out) {
  http::request<http::string_body> req(http::string_to_verb(request.method), request.target, 11);
  req.set(http::field::host, request.host.empty() ? address : request.host);
  for (const auto& [k, v] : request.headers) req.set(k, v);
  req.body() = request.body;
  // An empty POST or PUT still needs `Content-Length: 0`, which prepare_payload adds.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.prepare_payload();
  }
  req.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) {
    out.error = "write: " + wec.message();
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (rec) {
    out.error = "read header: " + rec.message();
    co_return;
  }
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
  // Copied before the error is looked at, so a cut-off answer still shows its status, its headers
  // and the bytes that arrived.
  out.body = parser.get().body();
  if (bec) out.error = "read body: " + bec.message();
}

}  // namespace

// The host must be an IP literal, since make_address resolves no names.
tcp::endpoint ParseEndpoint(const std::string& address) {
  const auto hp = common::SplitHostPort(address).value();
  return {asio::ip::make_address(hp.host), static_cast<unsigned short>(std::stoi(hp.port))};
}

// Malformed text gives a discarded value, not an exception; is_object() is false on it.
nlohmann::json HttpAnswer::Json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpAnswer Fetch(const std::string& address, const HttpRequest& request,
                 const std::string& tls_name, std::chrono::milliseconds timeout) {
  HttpAnswer out;
  asio::io_context io;
  // Only for TLS: loading the verify paths parses the whole CA bundle, which costs many
  // concurrent plain requests far more than the requests themselves.
  std::optional<ssl::context> ctx;
  if (!tls_name.empty()) {
    ctx.emplace(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
  }
  // The coroutine reaches its captures through `run` itself, so the lambda must stay alive until
  // io.run() returns.
  auto run = [&]() -> asio::awaitable<void> {
    beast::tcp_stream tcp_stream(io);
    // Set once, so the connect, the TLS handshake and the whole exchange share this one time
    // limit.
    tcp_stream.expires_after(timeout);
    auto [cec] = co_await tcp_stream.async_connect(ParseEndpoint(address), kTuple);
    if (cec) {
      out.error = "connect: " + cec.message();
      co_return;
    }
    if (tls_name.empty()) {
      co_await Exchange(tcp_stream, address, request, out);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx);
    boost::system::error_code ec;
    asio::ip::make_address(tls_name, ec);
    if (ec) SSL_set_tlsext_host_name(stream.native_handle(), tls_name.c_str());
    stream.set_verify_callback(ssl::host_name_verification(tls_name));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      out.error = "handshake: " + hec.message();
      co_return;
    }
    co_await Exchange(stream, address, request, out);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return out;
}

std::unique_ptr<DevRelayProcess> DevRelayProcess::Start(const std::string& binary,
                                                        const std::vector<std::string>& args) {
  std::unique_ptr<DevRelayProcess> p(new DevRelayProcess());
  std::string dir = (std::filesystem::temp_directory_path() / "devrelay-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  p->state_dir_ = dir;
  std::vector<std::string> argv_s = {binary, "--state", dir};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_s, so argv_s must not change until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 puts on
  // stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const int rc = posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept a write end open, read would never see end of file when the child exits
  // early.
  close(fds[1]);
  p->stdout_fd_ = fds[0];
  if (rc != 0) {
    // A failed spawn leaves pid_ unspecified, and Stop must not signal or wait for it.
    p->pid_ = -1;
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    return nullptr;
  }

  // The info line comes once everything listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // The time left is worked out anew each round, so output that arrives in pieces cannot stretch
    // the 30 seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{p->stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(p->stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // A timeout, an early exit or a partial line also ends up here, as text that does not parse to
  // an object.
  p->info_ = nlohmann::json::parse(line, nullptr, false);
  if (!p->info_.is_object()) {
    ADD_FAILURE() << "devrelay did not start; it printed: " << line;
    return nullptr;
  }
  return p;
}

DevRelayProcess::~DevRelayProcess() {
  // The child must be gone before its directory is removed, or it could still write there.
  Stop();
  if (!state_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state_dir_, ec);
  }
}

// Can be called again: the pid and descriptor are reset to -1, and the stored status is returned.
// That is waitpid's raw status, so an exit code needs WEXITSTATUS.
int DevRelayProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  return status_;
}

HttpAnswer DevRelayProcess::Admin(const std::string& method, const std::string& target,
                                  const nlohmann::json& body) const {
  HttpRequest req;
  req.method = method;
  req.target = target;
  // Null means no body, while an empty object is sent as `{}`.
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // A WaitCounter timeout needs to stay under these 120 seconds, or the request ends first.
  return Fetch(admin_address(), req, "", std::chrono::seconds(120));
}

nlohmann::json DevRelayProcess::AddTunnel(const nlohmann::json& spec) const {
  auto answer = Admin("POST", "/tunnels", spec);
  EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
  return answer.Json();
}

std::int64_t DevRelayProcess::WaitCounter(const std::string& name, std::int64_t above,
                                          std::chrono::milliseconds timeout) const {
  auto answer = Admin("GET", "/wait?counter=" + name + "&above=" + std::to_string(above) +
                                 "&timeoutMs=" + std::to_string(timeout.count()));
  auto j = answer.Json();
  if (!j.is_object() || !j.contains("value")) {
    ADD_FAILURE() << "admin /wait failed: " << answer.error << answer.body;
    // A counter that was never bumped also reads 0; only the recorded failure tells the two apart.
    return 0;
  }
  return j["value"].get<std::int64_t>();
}

}  // namespace devrelay::testing

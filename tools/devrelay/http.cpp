/*
 * Builds HTTP responses, picks apart request targets and Host headers, and opens and serves
 * loopback listeners. Error answers are wrapped as JSON, and JSON answers are finished as text
 * responses, so the common headers are set in one place. A listener is opened first and then given
 * to the accept loop, which passes each connection on to a callback. The functions share no state.
 */
#include "tools/devrelay/http.h"

#include <boost/beast/version.hpp>
#include <cctype>

#include "common/async/tuple_token.h"

namespace devrelay {

namespace asio = boost::asio;
using asio::ip::tcp;

Response TextResponse(const Request& req, http::status status, std::string body,
                      std::string_view content_type) {
  Response res(status, req.version());
  res.set(http::field::server, "devrelay");
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Must follow the body assignment, because Content-Length is computed from the body.
  res.prepare_payload();
  return res;
}

Response JsonResponse(const Request& req, http::status status, const nlohmann::json& body) {
  return TextResponse(req, status, body.dump(), "application/json");
}

Response ErrorResponse(const Request& req, http::status status, std::string_view message) {
  return JsonResponse(req, status, {{"error", message}});
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The first match wins and nothing is percent-decoded. For "/wait?above=0&x", "above" gives "0",
// "x" gives an empty string and "y" gives nullopt.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::string HostOf(std::string_view host_header) {
  std::string host(host_header);
  if (!host.empty() && host.front() == '[') {
    // Brackets are handled before the colon search, which would cut inside an IPv6 address:
    // "[::1]:80" gives "::1".
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// The acceptor is held by reference and must outlive the loop; closing it ends the loop. The
// callback runs inline, so the next accept waits until it returns.
common::Task<void> AcceptLoop(tcp::acceptor& acceptor,
                              std::function<void(tcp::socket)> on_connection) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(common::kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;  // a connection that failed before it was accepted
    socket.set_option(tcp::no_delay(true), ec);
    on_connection(std::move(socket));
  }
}

common::Result<tcp::acceptor> ListenLoopback(asio::any_io_executor ex, const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return common::Error("listen address " + address + ": no port");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  // make_address reads only literal addresses, so a name such as "localhost" is refused too.
  if (ec || !ip.is_loopback()) {
    return common::Error("listen address " + address + ": not a loopback IP address");
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(address.substr(colon + 1), &used);
    // stoul stops at the first non-digit: for "80x" `used` is 2 of 3 characters, so the port is
    // refused. Port 0 lets the system choose.
    if (used != address.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return common::Error("listen address " + address + ": bad port");
  }
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  // Address reuse has to be set before bind to affect it. Each step runs only if the one before
  // succeeded, so `ec` keeps the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Error::FromCode(ec, "listen on " + address + ": " + ec.message());
  return acceptor;
}

}  // namespace devrelay

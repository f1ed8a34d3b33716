/*
 * Turns an address string into a connected UDP socket. The address becomes a list of endpoints,
 * directly or through the resolver, and these are tried in order: open, bind if asked, connect. A
 * failing step records its error and moves on to the next endpoint, so the caller sees only the
 * last error, and only when no endpoint worked.
 */
#include "tunnel-lib/net/udp/dial.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <vector>

#include "common/async/tuple_token.h"
#include "common/host_port.h"

namespace trllib::net::udp {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Result;
using common::Task;
using udp = boost::asio::ip::udp;

namespace {

Error DialError(const std::string& addr, const std::string& what) {
  return Error("dial udp " + addr + ": " + what);
}
Error DialError(const std::string& addr, const std::string& op, const error_code& ec) {
  return Error::FromCode(ec, "dial udp " + addr + ": " + op + ": " + ec.message());
}

}  // namespace

// The strings are held by reference and read after the lookup suspends, so they must outlive the
// task.
Task<Result<DialedSocket>> DialSocket(const std::string& addr, const std::string& local_ip,
                                      int socket_buffer) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = common::SplitHostPort(addr);
  if (!hp) co_return DialError(addr, hp.error().text());
  auto [host, port] = *hp;
  if (host.empty()) host = "localhost";
  std::optional<asio::ip::address> local;
  // Parsed before the lookup, so a malformed local address fails without waiting for the resolver.
  if (!local_ip.empty()) {
    error_code ec;
    local = asio::ip::make_address(local_ip, ec);
    if (ec) co_return DialError(addr, "invalid local address " + local_ip);
  }

  std::vector<udp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  // The length check keeps std::stoi in range: "70000" converts but exceeds 65535, so it goes to
  // the resolver, as does a service name.
  const bool numeric_port = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), ::isdigit) &&
                            std::stoi(port) <= 65535;
  if (!ec && numeric_port) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoi(port)));
  } else {
    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, common::kTuple);
    if (rec) {
      co_return Error::FromCode(rec,
                                "dial udp " + addr + ": lookup " + host + ": " + rec.message());
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::optional<Error> last;
  for (const udp::endpoint& ep : endpoints) {
    if (local && local->is_v4() != ep.address().is_v4()) {
      last = DialError(addr, "connect: local address of another family");
      continue;
    }
    // Declared inside the loop, so each `continue` closes the failed socket.
    udp::socket s(ex);
    s.open(ep.protocol(), ec);
    if (ec) {
      last = DialError(addr, "socket", ec);
      continue;
    }
    if (local) {
      // Port 0 lets the kernel pick a free one.
      s.bind(udp::endpoint(*local, 0), ec);
      if (ec) {
        last = DialError(addr, "bind", ec);
        continue;
      }
    }
    // Buffer sizes are a wish: failing to set them does not fail the dial.
    error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(socket_buffer), ignored);
    s.set_option(asio::socket_base::send_buffer_size(socket_buffer), ignored);
    s.connect(ep, ec);  // no traffic: it fixes the peer the socket sends to and hears from
    if (ec) {
      last = DialError(addr, "connect", ec);
      continue;
    }
    co_return DialedSocket{std::make_shared<DatagramSocket>(std::move(s), true), ep};
  }
  // Each failed attempt sets `last`, so it is empty only when the lookup gave no endpoints.
  co_return last ? *last : DialError(addr, "no address to connect to");
}

}  // namespace trllib::net::udp

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <vector>

#include "common/async/tuple_token.h"
#include "common/host_port.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/internal/connection_impl.h"

namespace trllib::net::quic {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Result;
using common::Task;
using udp_socket = boost::asio::ip::udp;

namespace {

// SO_RCVBUF and SO_SNDBUF of a dialled connection's socket (the kernel caps them).
constexpr int kSocketBuffer = 4 << 20;

Error DialError(const std::string& addr, const std::string& what) {
  return Error("dial udp " + addr + ": " + what);
}
Error DialError(const std::string& addr, const std::string& op, const error_code& ec) {
  return Error::FromCode(ec, "dial udp " + addr + ": " + op + ": " + ec.message());
}

}  // namespace

Task<Result<ConnectionPtr>> Dial(std::string addr, ClientTls tls, Config cfg,
                                 std::string local_ip) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = common::SplitHostPort(addr);
  if (!hp) co_return DialError(addr, hp.error().text());
  auto [host, port] = *hp;
  if (host.empty()) host = "localhost";
  std::optional<asio::ip::address> local;
  if (!local_ip.empty()) {
    error_code ec;
    local = asio::ip::make_address(local_ip, ec);
    if (ec) co_return DialError(addr, "invalid local address " + local_ip);
  }

  std::vector<udp_socket::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  const bool numeric_port = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), ::isdigit) &&
                            std::stoi(port) <= 65535;
  if (!ec && numeric_port) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoi(port)));
  } else {
    udp_socket::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, common::kTuple);
    if (rec) {
      co_return Error::FromCode(rec,
                                "dial udp " + addr + ": lookup " + host + ": " + rec.message());
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // UDP tells nothing about a peer before it answers: the first address that takes a socket
  // is the one; the handshake says whether anybody is there.
  std::optional<Error> last;
  std::shared_ptr<internal::ConnectionImpl> conn;
  for (const udp_socket::endpoint& ep : endpoints) {
    if (local && local->is_v4() != ep.address().is_v4()) {
      last = DialError(addr, "connect: local address of another family");
      continue;
    }
    udp_socket::socket s(ex);
    s.open(ep.protocol(), ec);
    if (ec) {
      last = DialError(addr, "socket", ec);
      continue;
    }
    if (local) {
      s.bind(udp_socket::endpoint(*local, 0), ec);
      if (ec) {
        last = DialError(addr, "bind", ec);
        continue;
      }
    }
    error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    s.connect(ep, ec);  // no traffic: it fixes the peer the socket sends to and hears from
    if (ec) {
      last = DialError(addr, "connect", ec);
      continue;
    }
    auto socket = std::make_shared<udp::DatagramSocket>(std::move(s), true);
    auto made = internal::ConnectionImpl::NewClient(std::move(socket), ep, tls, cfg);
    if (!made) co_return made.error();
    conn = std::move(*made);
    break;
  }
  if (!conn) co_return last ? *last : DialError(addr, "no address to connect to");

  conn->Start();
  auto [wait] = co_await conn->HandshakeSignal().AsyncWait(common::kTuple);
  if (wait) {
    // The caller gave up.
    conn->Close(0, {});
    co_return Error::FromCode(wait);
  }
  if (auto failure = conn->Failure()) co_return *failure;
  co_return ConnectionPtr(std::move(conn));
}

}  // namespace trllib::net::quic

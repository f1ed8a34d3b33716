/*
 * Opens a client connection: gets a UDP socket for the address, builds the connection on it,
 * starts it and waits for the handshake signal. A failure at one of these steps ends the dial with
 * its error.
 */
#include <memory>

#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/internal/connection_impl.h"
#include "tunnel-lib/net/udp/dial.h"

namespace trllib::net::quic {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Result;
using common::Task;

namespace {

// SO_RCVBUF and SO_SNDBUF of a dialled connection's socket (the kernel caps them).
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

Task<Result<ConnectionPtr>> Dial(std::string addr, ClientTls tls, Config cfg,
                                 std::string local_ip) {
  auto dialed = co_await udp::DialSocket(addr, local_ip, kSocketBuffer);
  if (!dialed) co_return dialed.error();
  auto made =
      internal::ConnectionImpl::NewClient(std::move(dialed->socket), dialed->remote, tls, cfg);
  if (!made) co_return made.error();
  std::shared_ptr<internal::ConnectionImpl> conn = std::move(*made);

  conn->Start();
  auto [wait] = co_await conn->HandshakeSignal().AsyncWait(common::kTuple);
  if (wait) {
    // The caller gave up.
    conn->Close(0, {});
    co_return Error::FromCode(wait);
  }
  // The signal can also mean that the connection ended during the handshake, so waking up without
  // a wait error is not yet success.
  if (auto failure = conn->Failure()) co_return *failure;
  co_return ConnectionPtr(std::move(conn));
}

}  // namespace trllib::net::quic

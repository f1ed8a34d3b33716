/*
 * Runs the server side of QUIC on one UDP socket and hands out a connection once its handshake is
 * done. OnReadable takes batches of datagrams, InputFrom finds or creates the connection for a
 * datagram, and FinishInput lets the connections that were fed react once and flushes. conns_ and
 * table_ hold shared pointers, while live_ and half_open_ hold plain ones. Listen opens its own
 * socket and reads from it; after ServeOn the caller keeps the socket and must pass datagrams to
 * Input and then call FinishInput. Nothing here locks, so calls must not overlap.
 */
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/error.hpp>

#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/internal/server_impl.h"
#include "tunnel-lib/net/udp/shared_port.h"

namespace trllib::net::quic {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Result;
using common::Task;
using internal::ConnectionImpl;
using internal::ServerImpl;
using udp_socket = boost::asio::ip::udp;

namespace internal {

namespace {

// Receive batches taken per wake-up before other work gets a turn.
constexpr int kBatchesPerWake = 16;
// A client's first datagram is at least this long (RFC 9000, 14.1); shorter ones of unknown
// versions get no version negotiation, which would amplify a spoofed sender's traffic.
constexpr std::size_t kMinInitial = 1200;

constexpr const char* kServerClosed = "quic: server closed";

// Network byte order: 00 00 00 01 gives 1. Widening before the shift matters, since a byte
// promoted to int could be shifted into the sign bit.
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

udp_socket::endpoint Endpoint(const sockaddr* sa, socklen_t len) {
  udp_socket::endpoint ep;
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(std::min<std::size_t>(len, ep.capacity()));
  return ep;
}

}  // namespace

// accepts_ takes the executor from the member because the parameter has been moved from by then,
// so socket_ must stay declared before accepts_.
ServerImpl::ServerImpl(Private, std::shared_ptr<net::udp::DatagramSocket> socket,
                       std::shared_ptr<Credentials> cred, const Config& cfg, bool owns_socket)
    : socket_(std::move(socket)),
      cred_(std::move(cred)),
      cfg_(cfg),
      owns_socket_(owns_socket),
      accepts_(socket_->socket().get_executor(), kAcceptBacklog) {
  // Stateless reset tokens derive from this secret, so they are worth nothing if it can be
  // guessed, and the program stops when there is no randomness. Tokens need no storage: the same
  // id gives the same token for as long as this object lives.
  if (gnutls_rnd(GNUTLS_RND_KEY, reset_secret_, sizeof reset_secret_) != 0) std::abort();
}

ServerImpl::~ServerImpl() {
  fed_.clear();
  table_.clear();
  conns_.clear();
  if (owns_socket_) socket_->Close();
}

void ServerImpl::ResetToken(const ngtcp2_cid& cid, std::uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_, sizeof reset_secret_, &cid);
}

void ServerImpl::AddCid(const CidKey& key, std::shared_ptr<ConnectionImpl> c) {
  table_.insert_or_assign(key, std::move(c));
}

// Erases only while the id still belongs to `c`. AddCid may have given it to another connection,
// which must stay reachable.
void ServerImpl::RemoveCid(const CidKey& key, const ConnectionImpl* c) {
  auto it = table_.find(key);
  if (it != table_.end() && it->second.get() == c) table_.erase(it);
}

Task<Result<ConnectionPtr>> ServerImpl::Accept() {
  // Keeps the server alive while the coroutine is suspended. closed_ is checked again after the
  // wait, because Close may have run in between.
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Error(kServerClosed, &common::kErrClosed);
    auto [ec, c] = co_await accepts_.async_receive(common::kTuple);
    if (ec || closed_) co_return Error(kServerClosed, &common::kErrClosed);
    if (c->IsClosed()) continue;  // ended while it waited
    co_return c;
  }
}

bool ServerImpl::Input(std::span<const std::uint8_t> d, const udp_socket::endpoint& from) {
  return InputFrom(d, from.data(), static_cast<socklen_t>(from.size()));
}

// True means the datagram was dealt with, even if only dropped; false means it is not ours and the
// caller may offer it to another protocol on the port.
bool ServerImpl::InputFrom(std::span<const std::uint8_t> d, const sockaddr* from,
                           socklen_t from_len) {
  if (closed_ || d.empty()) return false;
  if ((d[0] & 0x80) == 0) {
    // A short header: ours only when it names one of our connection ids.
    if (d.size() < 1 + kCidLen) return false;
    // A short header does not say how long its connection id is, so the ids we give out must all
    // be kCidLen bytes.
    auto it = table_.find(CidKey(d.data() + 1, kCidLen));
    if (it == table_.end()) return false;
    Feed(it->second, d, from, from_len);
    return true;
  }
  // The shortest long header: one byte of flags, four of version and one for the length of either
  // id.
  if (d.size() < 7) return false;
  const std::uint32_t version = Be32(d.data() + 1);
  if (version == NGTCP2_PROTO_VER_V1) {
    const std::size_t dcidlen = d[5];
    if (dcidlen > NGTCP2_MAX_CIDLEN || d.size() < 6 + dcidlen) return true;  // dropped
    if (auto it = table_.find(CidKey(d.data() + 6, dcidlen)); it != table_.end()) {
      Feed(it->second, d, from, from_len);
      return true;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return true;
    // Limits what unfinished handshakes can occupy. The datagram is dropped without an answer; a
    // real client sends its first packet again and may find room then.
    if (half_open_.size() >= cfg_.max_half_open) return true;
    auto c = ConnectionImpl::NewServer(shared_from_this(), socket_, Endpoint(from, from_len), hd);
    if (!c) return true;
    // Registered before the first Feed, because OnHandshake, OnEnded and Forget expect to find the
    // connection in these containers.
    conns_[c->get()] = *c;
    live_.insert(c->get());
    half_open_.insert(c->get());
    Feed(*c, d, from, from_len);
    return true;
  }
  if (version == 0) return true;  // version negotiation is never sent to a server
  // KCP with error correction on the same port has its shard type in bytes 4 and 5.
  if ((d[4] == 0xf1 || d[4] == 0xf2) && d[5] == 0x00) return false;
  if (d.size() < kMinInitial) return false;
  SendVersionNegotiation(d, from, from_len);
  return true;
}

void ServerImpl::Feed(const std::shared_ptr<ConnectionImpl>& c, std::span<const std::uint8_t> d,
                      const sockaddr* from, socklen_t from_len) {
  c->Input(d, from, from_len);
  // A connection that gets ten datagrams in one batch is listed once, so AfterInput runs once for
  // the ten.
  if (!c->in_batch) {
    c->in_batch = true;
    fed_.push_back(c);
  }
}

void ServerImpl::SendVersionNegotiation(std::span<const std::uint8_t> d, const sockaddr* from,
                                        socklen_t from_len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen) !=
      NGTCP2_ERR_VERSION_NEGOTIATION) {
    return;
  }
  std::uint8_t* buf = socket_->Prepare();
  if (buf == nullptr) return;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  // The reply goes the other way, so the ids swap places: the client's source id becomes the
  // destination.
  const auto n =
      ngtcp2_pkt_write_version_negotiation(buf, net::udp::DatagramSocket::kMaxDatagram, unused,
                                           vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) socket_->Commit(static_cast<std::size_t>(n), from, from_len);
}

void ServerImpl::FinishInput() {
  // Taken out first, so that a connection fed during AfterInput goes on a new list and does not
  // disturb this loop. in_batch is cleared before the call for the same reason.
  auto fed = std::move(fed_);
  fed_.clear();
  for (auto& c : fed) {
    c->in_batch = false;
    c->AfterInput();
  }
  socket_->Flush();
}

void ServerImpl::OnHandshake(std::shared_ptr<ConnectionImpl> c) {
  half_open_.erase(c.get());
  if (closed_) return c->Close(0, {});
  // try_send fails when the accept backlog is full; the client is then refused instead of waiting
  // without a limit.
  if (!accepts_.try_send(error_code{}, c)) c->CloseTransport(NGTCP2_CONNECTION_REFUSED);
}

void ServerImpl::OnEnded(ConnectionImpl* c, std::chrono::nanoseconds closing) {
  live_.erase(c);
  half_open_.erase(c);
  if (closed_) return Forget(c);
  auto& timer = c->timer_;
  // An ended connection stays findable for its closing time, so late packets still reach it and
  // are not taken for a new client. The minimum is 100 ms: 30 ms becomes 100 ms, 300 ms stays. The
  // handler uses `c` only through the server, which it holds weakly.
  timer.expires_after(std::max<std::chrono::nanoseconds>(closing, std::chrono::milliseconds(100)));
  timer.async_wait([weak = weak_from_this(), c](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Forget(c);
  });
}

void ServerImpl::Forget(const ConnectionImpl* c) {
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  // conns_ may hold the last reference, and `c` is still needed for its ids below.
  auto keep = std::move(it->second);
  conns_.erase(it);
  for (const auto& key : c->Cids()) RemoveCid(key, c);
}

void ServerImpl::Close() {
  if (closed_) return;
  auto self = shared_from_this();
  closed_ = true;
  accepts_.close();
  // A copy, because closing a connection can lead to OnEnded, which erases from live_ and would
  // break a loop over it. closed_ is already set, so OnEnded forgets the connection at once and
  // starts no timer.
  std::vector<std::shared_ptr<ConnectionImpl>> live;
  for (const ConnectionImpl* c : live_) live.push_back(conns_.at(c));
  for (auto& c : live) c->Close(0, {});
  // Must come before the socket closes, or the queued close packets would not go out.
  socket_->Flush();
  table_.clear();
  conns_.clear();
  if (owns_socket_) socket_->Close();
}

void ServerImpl::StartReading() {
  socket_->AsyncWaitReadable([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void ServerImpl::OnReadable(error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ec != asio::error::operation_aborted) Close();
    return;
  }
  auto self = shared_from_this();
  for (int round = 0; round < kBatchesPerWake; ++round) {
    error_code err;
    const std::size_t n = socket_->Receive(err);
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = socket_->Datagram(i);
      if (d.empty()) continue;
      socklen_t len = 0;
      const sockaddr* from = socket_->SenderAddr(i, len);
      InputFrom(d, from, len);
    }
    FinishInput();
    // Checked only after the batch, so datagrams received before the error are still handled.
    if (err) return Close();
    if (closed_) return;
    // A batch that is not full means the socket is empty. After 16 full ones the loop stops as
    // well, and StartReading goes back through the executor.
    if (n < net::udp::DatagramSocket::kBatch) break;
  }
  StartReading();
}

}  // namespace internal

Result<ServerPtr> Listen(const asio::any_io_executor& ex, const udp_socket::endpoint& local,
                         ServerTls tls, Config cfg) {
  auto cred = internal::Credentials::ForServer(tls);
  if (!cred) return cred.error();
  udp_socket::socket s(ex);
  error_code ec;
  auto fail = [&](const char* op) {
    return Error::FromCode(
        ec, "listen udp " + udp::EndpointText(local) + ": " + op + ": " + ec.message());
  };
  s.open(local.protocol(), ec);
  if (ec) return fail("socket");
  s.bind(local, ec);
  if (ec) return fail("bind");
  error_code ignored;
  // Larger buffers are only a wish: the system may grant less or refuse, and the server works
  // either way.
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  s.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  auto socket = std::make_shared<net::udp::DatagramSocket>(std::move(s), false);
  auto server = std::make_shared<ServerImpl>(ServerImpl::Private{}, std::move(socket),
                                             std::move(*cred), cfg, true);
  // Not done in the constructor, since weak_from_this works only once a shared_ptr owns the
  // object.
  server->StartReading();
  return server;
}

Result<ServerPtr> ServeOn(std::shared_ptr<net::udp::DatagramSocket> socket, ServerTls tls,
                          Config cfg) {
  auto cred = internal::Credentials::ForServer(tls);
  if (!cred) return cred.error();
  return std::make_shared<ServerImpl>(ServerImpl::Private{}, std::move(socket), std::move(*cred),
                                      cfg, false);
}

}  // namespace trllib::net::quic

/*
 * Runs one QUIC connection, client or server, over ngtcp2 and GnuTLS. Datagrams enter through
 * Input; ngtcp2 then calls the static callbacks, which update the stream states, wake parked
 * readers and writers, and leave the sending to SendPackets. Stream calls finish at once from the
 * buffers or park a handler, and ScheduleStep gathers their sending work into one posted Step.
 * Steps, input and the timer end in SendPackets, which first returns flow-control credit, then
 * fills packets from ready_ and sets the timer again. Failures and closes end in Terminate, which
 * frees conn_, so code running after a possible failure has to test terminated_ or conn_ first.
 * The state is shared without locks, so calls belong on the connection's executor.
 */
#include "tunnel-lib/net/quic/internal/connection_impl.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/internal/errors.h"
#include "tunnel-lib/net/quic/internal/server_impl.h"
#include "tunnel-lib/net/udp/shared_port.h"

namespace trllib::net::quic::internal {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Passed;
using common::PostCompletion;
using common::Result;
using common::Task;
using net::udp::DatagramSocket;

namespace {

// Receive batches taken per wake-up before other work gets a turn.
constexpr int kBatchesPerWake = 16;
// Packets one step writes at most, whatever the send quantum.
constexpr std::size_t kMaxPacketsPerStep = 64;
// How often a closed server connection repeats its close to a peer that keeps sending.
constexpr unsigned kMaxCloseRepeats = 8;
// The client's original destination connection id.
constexpr std::size_t kInitialDcidLen = 16;

std::uint64_t Ns(std::chrono::milliseconds d) {
  // ngtcp2 counts time in nanoseconds: 5 ms becomes 5,000,000.
  return static_cast<std::uint64_t>(d.count()) * NGTCP2_MILLISECONDS;
}

void Random(std::uint8_t* p, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) {
    // The system's generator failing is a broken invariant, not a network condition.
    std::abort();
  }
}

// `len` must not exceed NGTCP2_MAX_CIDLEN, the size of the array inside ngtcp2_cid; the callers
// pass fixed lengths.
ngtcp2_cid RandomCid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  Random(cid.data, len);
  return cid;
}

std::string EndpointText(const boost::asio::ip::udp::endpoint& ep) { return udp::EndpointText(ep); }

}  // namespace

// ---- connection ids

CidKey::CidKey(const std::uint8_t* p, std::size_t n) {
  // The length is cut to what `data` can hold before the copy. Equality and hash look at `len`
  // bytes only, so what lies behind them does not matter.
  len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
  std::memcpy(data, p, len);
}

bool CidKey::operator==(const CidKey& o) const {
  // The length is compared first, so an id is not equal to a longer one that starts with the same
  // bytes.
  return len == o.len && std::memcmp(data, o.data, len) == 0;
}

std::size_t CidHash::operator()(const CidKey& k) const {
  // Our ids are random; a peer's are hashed the same way, which is enough for a table that
  // only ever holds ids the server chose or a client's first one.
  std::uint64_t h = 1469598103934665603ull ^ k.len;
  // The length went into the starting value, so two ids that differ only by a trailing zero byte
  // still start from different states. The product wraps modulo 2^64, which is well defined for
  // unsigned numbers.
  for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.data[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

// ---- the stream handle

namespace {

// What the user of a stream holds. It owns a reference to the connection and one to the stream's
// state, so both outlive the stream's removal from streams_: data that arrived before the end can
// still be read through the handle.
class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<ConnectionImpl> conn, StreamStatePtr state)
      : conn_(std::move(conn)), st_(std::move(state)) {}
  // Dropping the handle acts as Close() does. conn_ is still valid here because members are
  // destroyed after the destructor's body.
  ~StreamHandle() override { conn_->StreamRelease(*st_); }

  executor_type get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    conn_->StreamRead(*st_, buffer, std::move(handler));
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    conn_->StreamWrite(*st_, buffers, std::move(handler));
  }
  bool CanWaitReadable() const override { return true; }
  std::size_t TryReadSome(asio::mutable_buffer buffer, error_code& ec) override {
    return conn_->StreamTryRead(*st_, buffer, ec);
  }
  void AsyncWaitReadable(IoHandler handler) override {
    conn_->StreamWaitReadable(*st_, std::move(handler));
  }
  void Close() override { conn_->StreamClose(*st_); }
  void SetReadDeadline(common::Deadline d) override { conn_->StreamSetReadDeadline(*st_, d); }
  void SetWriteDeadline(common::Deadline d) override { conn_->StreamSetWriteDeadline(*st_, d); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  std::int64_t StreamID() const override { return st_->id; }
  void ShutdownWrite() override { conn_->StreamShutdownWrite(*st_); }
  void Reset(std::uint64_t code) override { conn_->StreamReset(*st_, code); }
  std::size_t Buffered() const override { return st_->rx.size(); }

 private:
  const std::shared_ptr<ConnectionImpl> conn_;
  const StreamStatePtr st_;
};

}  // namespace

// ---- construction

ConnectionImpl::ConnectionImpl(Private, std::shared_ptr<DatagramSocket> socket,
                               const udp::endpoint& remote, const Config& cfg, bool server)
    : ex_(socket->socket().get_executor()),
      socket_(std::move(socket)),
      cfg_(cfg),
      server_(server),
      local_text_(EndpointText(socket_->LocalEndpoint())),
      remote_text_(EndpointText(remote)),
      timer_(ex_),
      accept_cv_(ex_, asio::steady_timer::time_point::max()),
      open_cv_(ex_, asio::steady_timer::time_point::max()) {
  // path_ holds only pointers and lengths, so the addresses are copied into members that live as
  // long as the connection. They must not move afterwards.
  const auto& local = socket_->LocalEndpoint();
  std::memcpy(&local_addr_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_addr_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), local_len_};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr_), remote_len_};
  // The TLS side finds the connection through this reference. It is set up before conn_ exists,
  // which is why GetConn looks conn_ up at the time of the call.
  conn_ref_.get_conn = &ConnectionImpl::GetConn;
  conn_ref_.user_data = this;
  // The same starting size that Params() announces as initial_max_data. The two must agree, as
  // later growth is granted on top of what the peer was told.
  conn_window_.Init(cfg_.connection_window, cfg_.max_connection_window);
}

ConnectionImpl::~ConnectionImpl() {
  // Terminate() cannot be used here: it calls shared_from_this(), which throws once the last owner
  // is gone. conn_ is null when NewClient or NewServer gave up halfway.
  if (!terminated_ && conn_ != nullptr && socket_->IsOpen()) {
    // Dropped without Close(): the peer still hears of it.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    if (std::uint8_t* buf = socket_->Prepare()) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf,
                                                        DatagramSocket::kMaxDatagram, &cc, Now());
      if (n > 0) {
        socket_->Commit(static_cast<std::size_t>(n), path_.remote.addr, path_.remote.addrlen);
      }
    }
    socket_->Flush();
  }
  // The blocks return while pool_ still exists. A state destroyed after this has an empty buffer,
  // and its destructor no longer reaches for the pool.
  for (auto& [id, s] : streams_) s->tx.Clear();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  // A client's socket ends with its connection. A server connection was handed the socket from
  // outside and leaves it open.
  if (!server_) socket_->Close();
}

// The cryptographic callbacks are ngtcp2's own helpers; the rest are static members that get the
// ConnectionImpl back from the user pointer given at creation. The two roles differ only in how
// the first keys are made, and in Retry, which only a client receives.
ngtcp2_callbacks ConnectionImpl::Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &ConnectionImpl::Rand;
  cb.get_new_connection_id = &ConnectionImpl::GetNewConnectionId;
  cb.remove_connection_id = &ConnectionImpl::RemoveConnectionId;
  cb.handshake_completed = &ConnectionImpl::HandshakeCompletedCb;
  cb.recv_stream_data = &ConnectionImpl::RecvStreamData;
  cb.acked_stream_data_offset = &ConnectionImpl::AckedStreamDataOffset;
  cb.stream_open = &ConnectionImpl::StreamOpenCb;
  cb.stream_close = &ConnectionImpl::StreamCloseCb;
  cb.stream_reset = &ConnectionImpl::StreamResetCb;
  cb.extend_max_local_streams_bidi = &ConnectionImpl::ExtendMaxLocalStreamsBidi;
  cb.extend_max_stream_data = &ConnectionImpl::ExtendMaxStreamData;
  cb.recv_stateless_reset = &ConnectionImpl::RecvStatelessReset;
  return cb;
}

ngtcp2_settings ConnectionImpl::Settings() const {
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = Now();
  // A handshake timeout of zero or less means none, written as UINT64_MAX.
  st.handshake_timeout =
      cfg_.handshake_timeout.count() > 0 ? Ns(cfg_.handshake_timeout) : UINT64_MAX;
  // The windows grow by our own tuning (ReceiveWindow): with ngtcp2 0.12.1's, a peer that
  // loses packets is now and then found to exceed the window it was granted.
  st.max_window = 0;
  st.max_stream_window = 0;
  // Packets are built directly in the socket's buffers, so ngtcp2 must not plan for more than
  // kMaxDatagram bytes.
  st.max_tx_udp_payload_size =
      std::min<std::size_t>(st.max_tx_udp_payload_size, DatagramSocket::kMaxDatagram);
  return st;
}

ngtcp2_transport_params ConnectionImpl::Params() const {
  ngtcp2_transport_params tp;
  // The defaults leave every flow-control limit at zero.
  ngtcp2_transport_params_default(&tp);
  // "Local" and "remote" tell who opened the stream. Both get the same window because each
  // StreamState starts its own tuning from stream_window, whichever side opened it.
  tp.initial_max_stream_data_bidi_local = cfg_.stream_window;
  tp.initial_max_stream_data_bidi_remote = cfg_.stream_window;
  // Unidirectional streams are not offered: a limit of zero bytes here and of zero streams below.
  tp.initial_max_stream_data_uni = 0;
  tp.initial_max_data = cfg_.connection_window;
  // QUIC allows at most 2^60 streams; a peer must treat a larger announced limit as an error.
  tp.initial_max_streams_bidi = std::min<std::uint64_t>(cfg_.max_incoming_streams, 1ull << 60);
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = Ns(cfg_.max_idle_timeout);
  tp.max_udp_payload_size = DatagramSocket::kMaxDatagram;
  return tp;
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::NewClient(
    std::shared_ptr<DatagramSocket> socket, const udp::endpoint& remote, const ClientTls& tls,
    const Config& cfg) {
  if (tls.server_name.empty()) {
    // Without a name any certificate from a trusted issuer would pass.
    return Error(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto c = std::make_shared<ConnectionImpl>(Private{}, std::move(socket), remote, cfg, false);
  c->server_name_ = tls.server_name;
  // The trust store and the server name are kept in the connection because VerifyCertificate reads
  // them later, during the handshake.
  c->trust_ = tls.trust ? tls.trust : SystemTrust();
  if (!c->trust_) return Error("tls: cannot load the system trust store");
  auto cred = Credentials::ForClient(tls, &ConnectionImpl::VerifyCertificate);
  if (!cred) return cred.error();
  c->cred_ = *cred;
  // The session keeps the address of conn_ref_, a member, so the connection has to stay where
  // make_shared put it.
  auto session = NewClientSession(*c->cred_, &c->conn_ref_, tls.server_name, cfg.alpn);
  if (!session) return session.error();
  c->tls_ = *session;

  // The first destination id is only a placeholder made up by the client. It goes on to use the id
  // the server chooses in its reply.
  const ngtcp2_cid dcid = RandomCid(kInitialDcidLen);
  const ngtcp2_cid scid = RandomCid(kCidLen);
  const ngtcp2_callbacks cb = Callbacks(false);
  const ngtcp2_settings st = c->Settings();
  const ngtcp2_transport_params tp = c->Params();
  // The last argument comes back as `user` in the callbacks. It is a raw pointer, valid because
  // the connection object deletes conn_ itself. If this call fails, `c` is destroyed on return and
  // its destructor frees the TLS session.
  const int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1,
                                        &cb, &st, &tp, nullptr, c.get());
  if (rv != 0) return Error(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, Ns(cfg.keepalive_period));
  return c;
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::NewServer(
    std::shared_ptr<ServerImpl> server, std::shared_ptr<DatagramSocket> socket,
    const udp::endpoint& remote, const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnectionImpl>(Private{}, std::move(socket), remote, server->config(),
                                            true);
  c->server_impl_ = server;
  c->cred_ = server->credentials();
  auto session = NewServerSession(*c->cred_, &c->conn_ref_, c->cfg_.alpn);
  if (!session) return session.error();
  c->tls_ = *session;

  const ngtcp2_cid scid = RandomCid(kCidLen);
  const ngtcp2_callbacks cb = Callbacks(true);
  const ngtcp2_settings st = c->Settings();
  ngtcp2_transport_params tp = c->Params();
  // The client checks that the server repeats the destination id of its first packet, which proves
  // that nobody changed it on the way.
  tp.original_dcid = hd.dcid;
  tp.stateless_reset_token_present = 1;
  // The token belongs to the id chosen just above, so it is asked for with that same `scid`.
  // GetNewConnectionId does the same for later ids.
  server->ResetToken(scid, tp.stateless_reset_token);
  const int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_, hd.version, &cb, &st,
                                        &tp, nullptr, c.get());
  if (rv != 0) return Error(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, Ns(c->cfg_.keepalive_period));
  // Two ids lead here from the start. The client's packets carry the id it made up until it has
  // seen `scid` in a reply, and a repeated first packet must find this connection too. cids_
  // records what was entered in the server's table.
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    c->cids_.emplace_back(*id);
    server->AddCid(c->cids_.back(), c);
  }
  return c;
}

ngtcp2_tstamp ConnectionImpl::Now() const {
  // Arm() turns these nanoseconds back into a steady_clock time point, so both must stay on the
  // same clock.
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ConnectionStats ConnectionImpl::Stats() const {
  ConnectionStats s;
  s.datagrams_sent = datagrams_sent_;
  s.datagrams_received = datagrams_received_;
  s.open_streams = streams_.size();
  // After Terminate() conn_ is null: the datagram counters remain, while round-trip time, window
  // and bytes in flight keep their defaults.
  if (conn_ != nullptr) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    s.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    s.cwnd = cs.cwnd;
    s.bytes_in_flight = cs.bytes_in_flight;
  }
  return s;
}

// ---- ngtcp2 callbacks: they record and wake, and never write

ngtcp2_conn* ConnectionImpl::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
}

void ConnectionImpl::Rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  Random(dest, len);
}

int ConnectionImpl::GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                       std::size_t cidlen, void* user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  cid->datalen = cidlen;
  Random(cid->data, cidlen);
  // A client has no table of ids to maintain, so random bytes do for the token as well.
  if (!self->server_) {
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  auto server = self->server_impl_.lock();
  // Without the server the id could not be entered in its table, and packets sent to it would not
  // arrive here. The failure makes the running ngtcp2 call return an error, which goes to
  // HandleError.
  if (!server) return NGTCP2_ERR_CALLBACK_FAILURE;
  server->ResetToken(*cid, token);
  self->cids_.emplace_back(*cid);
  server->AddCid(self->cids_.back(), self->shared_from_this());
  return 0;
}

int ConnectionImpl::RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  if (!self->server_) return 0;
  // The key is dropped from cids_ and from the server's table together, so that the two keep
  // naming the same ids.
  const CidKey key(*cid);
  std::erase(self->cids_, key);
  if (auto server = self->server_impl_.lock()) server->RemoveCid(key, self);
  return 0;
}

int ConnectionImpl::HandshakeCompletedCb(ngtcp2_conn*, void* user) {
  // Only a flag, as this runs inside ngtcp2. AfterInput acts on it once the packet is read, when
  // it is allowed to close the connection and free conn_.
  static_cast<ConnectionImpl*>(user)->handshake_completed_ = true;
  return 0;
}

// The user pointer is set for streams opened by either side; the lookup by id covers the rest. The
// raw pointer stays valid because streams_ owns the state until StreamCloseCb forgets it. Null
// means the stream is not known here.
StreamState* ConnectionImpl::FindStream(std::int64_t id, void* stream_user) const {
  if (stream_user != nullptr) return static_cast<StreamState*>(stream_user);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int ConnectionImpl::RecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t len,
                                   void* user, void* stream_user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  StreamState* s = self->FindStream(id, stream_user);
  if (s == nullptr) return 0;
  if (s->read_closed) {
    // Nobody reads any more: the bytes are dropped, the connection's window still opens.
    self->conn_consumed_ += len;
    return 0;
  }
  // The shortcut needs an empty rx, or newer bytes would overtake older ones, and a real read,
  // since a wait-only reader gave no buffer. With a 1000-byte buffer and 1200 bytes arriving, 1000
  // go to the reader and 200 into rx.
  if (len > 0 && s->read_op.handler && !s->wait_only && s->rx.empty()) {
    // Straight into the waiting reader's buffer.
    const std::size_t k = std::min(len, s->read_buf.size());
    std::memcpy(s->read_buf.data(), data, k);
    self->MarkConsumed(*s, k);
    self->FinishOp(*s, true, {}, k);
    data += k;
    len -= k;
  }
  if (len > 0) s->rx.Append(data, len);
  // A FIN may come with the last bytes or alone with none. It is noted after the append, and
  // WakeReader looks at rx first, so the reader sees the data before the end of the stream.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  self->WakeReader(*s);
  return 0;
}

int ConnectionImpl::AckedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                          std::uint64_t len, void* user, void* stream_user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  // ngtcp2 reports acknowledged ranges in order and without gaps, so the end of this one is the
  // new acknowledged offset. Offset 16384 with length 1000 gives Ack(17384): the first 16 KiB
  // block returns to the pool, the second stays.
  if (StreamState* s = self->FindStream(id, stream_user)) s->tx.Ack(offset + len);
  return 0;
}

int ConnectionImpl::StreamOpenCb(ngtcp2_conn* conn, std::int64_t id, void* user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>(self, &self->pool_, self->ex_);
  s->id = id;
  s->window.Init(self->cfg_.stream_window, self->cfg_.max_stream_window);
  // The map takes ownership before ngtcp2 gets the raw pointer. incoming_ holds a second reference
  // until AcceptStream takes the stream, so one that closes early is still handed out.
  self->streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  self->incoming_.push_back(std::move(s));
  self->Notify(self->accept_cv_);
  return 0;
}

int ConnectionImpl::StreamCloseCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                  std::uint64_t app_error_code, void* user, void* stream_user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  StreamState* s = self->FindStream(id, stream_user);
  if (s == nullptr) return 0;
  // ForgetStream below removes the map's reference, which may be the last one.
  auto keep = s->shared_from_this();
  s->closed = true;
  const std::uint64_t code =
      (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
  // After a FIN the reader has a complete stream, and rx is left alone so that it can be read
  // after the close. Otherwise the unread bytes are dropped and credited to the connection's
  // window, which they still occupy.
  if (!s->fin_received && !s->rx_error && !s->read_closed) {
    s->rx_error = TextCode(StreamCanceledText(code, true));
    self->conn_consumed_ += s->rx.Clear();
  }
  // The writing side ended well only if the FIN was sent and the last byte acknowledged. Anything
  // less becomes an error for the writer.
  if (!(s->fin_sent && s->tx.acked() == s->tx.written()) && !s->tx_error && !s->write_closed) {
    s->tx_error = TextCode(StreamCanceledText(code, true));
  }
  // The writer had already shut down, but its FIN never left: the check above skips closed
  // writers, so this case is recorded here.
  if (!s->tx_error && s->write_closed && !s->fin_sent) {
    s->tx_error = TextCode(StreamCanceledText(code, true));
  }
  s->tx.Clear();  // ngtcp2 is done with the bytes
  // `closed` is already set, so a parked writer is failed here and does not append to the buffer
  // just cleared.
  self->WakeReader(*s);
  self->WakeWriter(*s);
  // A stream still waiting in incoming_ is credited when AcceptStream takes it. Until then it
  // counts against the peer's limit, which keeps the queue from growing past max_incoming_streams.
  if (s->accepted) self->CreditPeerStream(*s);
  self->ForgetStream(*s);
  return 0;
}

int ConnectionImpl::StreamResetCb(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                  std::uint64_t app_error_code, void* user, void* stream_user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  StreamState* s = self->FindStream(id, stream_user);
  if (s == nullptr || s->read_closed) return 0;
  // As quic-go does: what arrived and was not read is lost with the reset.
  s->rx_error = TextCode(StreamCanceledText(app_error_code, true));
  // Dropped bytes still occupy the connection's window. Without this credit, each reset with
  // unread data would shrink what the other streams may receive.
  self->conn_consumed_ += s->rx.Clear();
  self->WakeReader(*s);
  return 0;
}

int ConnectionImpl::ExtendMaxLocalStreamsBidi(ngtcp2_conn*, std::uint64_t, void* user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  // OpenStream tries again after waking, and waits once more if other openers used up the new
  // allowance first.
  self->Notify(self->open_cv_);
  return 0;
}

int ConnectionImpl::ExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                        void* stream_user) {
  auto* self = static_cast<ConnectionImpl*>(user);
  StreamState* s = self->FindStream(id, stream_user);
  if (s == nullptr) return 0;
  // A stream blocked by its own window is in no queue, so this callback is what brings it back. A
  // FIN without data also counts as something to send.
  s->blocked = false;
  if (s->tx.HasUnsent() || (s->fin_requested && !s->fin_sent)) self->MarkReady(*s);
  return 0;
}

int ConnectionImpl::RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                       void* user) {
  // Used only for the message: HandleError picks the text by this flag when ngtcp2 reports that
  // the connection is draining.
  static_cast<ConnectionImpl*>(user)->stateless_reset_ = true;
  return 0;
}

int ConnectionImpl::VerifyCertificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnectionImpl*>(ref->user_data);
  // GnuTLS learns only that verification failed. The detailed reason is kept in tls_refusal_,
  // where HandleError finds it when the failure comes back as NGTCP2_ERR_CRYPTO.
  self->tls_refusal_ = VerifyPeer(session, self->trust_.get(), self->server_name_);
  return self->tls_refusal_ ? -1 : 0;
}

// ---- input, steps and the timer

void ConnectionImpl::Start() {
  // Sending can fail and run Terminate, after which others may let go of the connection. The local
  // reference keeps it alive until this method returns.
  auto keep = shared_from_this();
  SendPackets();
  socket_->Flush();
  StartReading();
}

void ConnectionImpl::StartReading() {
  // A weak reference, so that a wait with no end does not keep an abandoned connection alive. Each
  // wait serves one wake-up; OnReadable starts the next.
  socket_->AsyncWaitReadable([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void ConnectionImpl::OnReadable(error_code ec) {
  if (terminated_) return;
  if (ec) {
    // An aborted wait comes from cancelling or closing the socket and is no failure of the
    // network.
    if (ec != asio::error::operation_aborted) Terminate("quic: read: " + ec.message());
    return;
  }
  for (int round = 0; round < kBatchesPerWake; ++round) {
    error_code err;
    const std::size_t n = socket_->Receive(err);
    // Input may end the connection in the middle of a batch; the remaining datagrams are then left
    // alone.
    for (std::size_t i = 0; i < n && !terminated_; ++i) {
      const auto d = socket_->Datagram(i);
      if (d.empty()) continue;
      socklen_t len = 0;
      const sockaddr* from = socket_->SenderAddr(i, len);
      Input(d, from, len);
    }
    // Once per batch, not per datagram, so that acknowledgements and credit for the whole batch
    // share packets.
    AfterInput();
    socket_->Flush();
    // Looked at only now, so datagrams received in the same call as the error are still processed.
    if (err && !terminated_) Terminate("quic: read: " + err.message());
    if (terminated_) return;
    // A batch that is not full means the socket has nothing more for now. Otherwise the loop goes
    // on up to its limit, and StartReading takes up the rest after other work had a turn.
    if (n < DatagramSocket::kBatch) break;
  }
  StartReading();
}

void ConnectionImpl::Input(std::span<const std::uint8_t> d, const sockaddr* from,
                           socklen_t from_len) {
  if (terminated_) {
    // The closing period: a peer that missed the close hears it again, now and then.
    if (close_datagram_.empty() || close_repeats_ >= kMaxCloseRepeats) return;
    ++closing_input_;
    // n & (n - 1) is zero only for powers of two: 8 & 7 is 0 and sends, 6 & 5 is 4 and stays
    // silent. With eight repeats allowed, the last goes out on the 128th datagram. Only servers
    // fill close_datagram_, so a client returns earlier.
    if ((closing_input_ & (closing_input_ - 1)) != 0) return;  // the 1st, 2nd, 4th, 8th...
    ++close_repeats_;
    if (std::uint8_t* buf = socket_->Prepare()) {
      std::memcpy(buf, close_datagram_.data(), close_datagram_.size());
      socket_->Commit(close_datagram_.size(), from, from_len);
    }
    return;
  }
  ++datagrams_received_;
  // The remote address is taken from the datagram itself and not from path_, so ngtcp2 notices
  // when the peer's address has changed.
  ngtcp2_path path = path_;
  path.remote = {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)),
                 from_len};
  const ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), Now());
  if (rv != 0) HandleError(rv);
}

void ConnectionImpl::AfterInput() {
  if (terminated_) return;
  auto keep = shared_from_this();
  // The flag stays set for good; the closed signal is what makes this happen once.
  if (handshake_completed_ && !handshake_signal_.IsClosed()) OnHandshakeCompleted();
  // The server's handler has just run and may have closed the connection.
  if (terminated_) return;
  SendPackets();
}

void ConnectionImpl::OnHandshakeCompleted() {
  handshake_signal_.Close();
  if (!server_) return;
  if (auto server = server_impl_.lock()) server->OnHandshake(shared_from_this());
}

void ConnectionImpl::ScheduleStep() {
  // However many writes and reads happen in one turn, one step is posted for them, so their data
  // can share packets.
  if (step_scheduled_ || terminated_) return;
  step_scheduled_ = true;
  asio::post(ex_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Step();
  });
}

void ConnectionImpl::Step() {
  // Cleared before sending, so that work found during the step can schedule the next one.
  step_scheduled_ = false;
  if (terminated_) return;
  SendPackets();
  socket_->Flush();
}

void ConnectionImpl::Arm() {
  if (terminated_ || conn_ == nullptr) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;  // a timer still set finds nothing to do
  // A timer set too early is left alone, which saves resetting it after each packet. Armed for 100
  // ms with the expiry moved to 300 ms, it fires at 100, finds nothing due, and SendPackets arms
  // it again for 300.
  if (timer_armed_ && armed_at_ <= expiry) return;
  timer_armed_ = true;
  armed_at_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  // Setting a new time cancels the older wait, but its handler still runs. The generation tells it
  // that it is out of date, so the error code is not needed. Terminate raises the generation too.
  timer_.async_wait([weak = weak_from_this(), gen = ++timer_generation_](error_code) {
    auto self = weak.lock();
    if (!self || gen != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->OnTimer();
  });
}

void ConnectionImpl::OnTimer() {
  if (terminated_) return;
  auto keep = shared_from_this();
  // ngtcp2 decides here what is lost or overdue but writes nothing itself; SendPackets below has
  // to follow. The error path covers the idle and handshake timeouts.
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    HandleError(rv);
    socket_->Flush();
    return;
  }
  SendPackets();
  socket_->Flush();
}

void ConnectionImpl::ReportConsumed() {
  // Credit is returned on two levels, the stream's window and the connection's. If a reader took
  // 10,000 bytes and its window grew by 5,000, the stream is extended by 15,000, and the
  // connection by 10,000 plus its own growth.
  if (dirty_.empty() && conn_consumed_ == 0) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  const std::chrono::nanoseconds rtt(cs.smoothed_rtt);
  // What the reader took is credited again, plus what the windows grew by.
  std::uint64_t conn_grown = 0;
  for (auto& s : dirty_) {
    s->dirty = false;
    if (s->consumed == 0) continue;
    // A stream that is closed or no longer read needs no further window of its own, but its bytes
    // still count for the connection below.
    if (!s->closed && !s->read_closed) {
      const std::uint64_t grown = s->window.Took(s->consumed, rtt);
      ngtcp2_conn_extend_max_stream_offset(conn_, s->id, s->consumed + grown);
      if (grown > 0) {
        // The connection's window stays ahead of its largest stream window.
        conn_grown += conn_window_.GrowTo(s->window.size + s->window.size / 2);
      }
    }
    conn_consumed_ += s->consumed;
    s->consumed = 0;
  }
  dirty_.clear();
  if (conn_consumed_ > 0) {
    conn_grown += conn_window_.Took(conn_consumed_, rtt);
    ngtcp2_conn_extend_max_offset(conn_, conn_consumed_ + conn_grown);
    conn_consumed_ = 0;
  }
}

// in_ready keeps a stream in the queue at most once. Whether it has anything to send is not
// checked here; SendPackets drops idle ones when they reach the front.
void ConnectionImpl::MarkReady(StreamState& s) {
  if (s.in_ready || s.closed || terminated_) return;
  s.in_ready = true;
  ready_.push_back(s.shared_from_this());
}

// Only notes the amount, since it also runs inside ngtcp2's callbacks. ReportConsumed passes it on
// at the next step, and the dirty flag keeps the stream in the list once.
void ConnectionImpl::MarkConsumed(StreamState& s, std::size_t n) {
  if (n == 0 || terminated_) return;
  s.consumed += n;
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(s.shared_from_this());
  }
  ScheduleStep();
}

void ConnectionImpl::SendPackets() {
  if (terminated_ || conn_ == nullptr) return;
  if (socket_->Backlogged()) {
    // What this step would write would only wait behind the backlog (or be dropped).
    if (!waiting_drain_) {
      // One drain callback at a time, however many steps run into the same backlog.
      waiting_drain_ = true;
      socket_->OnDrained([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->waiting_drain_ = false;
          self->ScheduleStep();
        }
      });
    }
    // Timeouts have to keep running while the socket is full.
    Arm();
    return;
  }
  // Before any packet is written, so that the new limits travel in this step's packets.
  ReportConsumed();
  if (!conn_blocked_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
    // The list is emptied first; a stream that is still blocked is added to it again further down.
    auto again = std::move(conn_blocked_);
    conn_blocked_.clear();
    for (auto& s : again) MarkReady(*s);
  }

  const ngtcp2_tstamp ts = Now();
  const std::size_t max_size = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_),
                                                     DatagramSocket::kMaxDatagram);
  // The send quantum in whole packets: 12,000 bytes at 1,200 each allow 10. A quantum smaller than
  // one packet still allows 1, and a very large one stops at 64 so that other work gets a turn.
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / max_size, 1, kMaxPacketsPerStep);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  // Streams whose data left (their writers may go on) and streams blocked by flow control
  // (sorted out once the packet is complete: no other ngtcp2 call may come in between).
  std::vector<StreamStatePtr>& sent_from = step_sent_;
  std::vector<StreamStatePtr>& blocked = step_blocked_;
  // These are members so that their memory is reused from step to step.
  sent_from.clear();
  blocked.clear();
  in_step_ = true;
  for (;;) {
    // After NGTCP2_ERR_WRITE_MORE the loop returns here without a Commit, while ngtcp2 goes on
    // filling the packet it began. This relies on Prepare giving the same buffer until it is
    // committed.
    std::uint8_t* buf = socket_->Prepare();
    if (buf == nullptr) {
      // The queue is full (many connections wrote in one batch): send it now. When the
      // socket itself is full, the next step comes once it drained.
      socket_->Flush();
      buf = socket_->Prepare();
      if (buf == nullptr) {
        ScheduleStep();
        break;
      }
    }
    StreamStatePtr s;
    while (!ready_.empty()) {
      StreamStatePtr& front = ready_.front();
      if (!front->closed && (front->tx.HasUnsent() || (front->fin_requested && !front->fin_sent))) {
        s = front;
        break;
      }
      // Nothing left to send, or closed. The flag is cleared together with the removal, or
      // MarkReady would refuse the stream from then on.
      front->in_ready = false;
      ready_.pop_front();
    }
    ngtcp2_vec vec[4];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // With no stream to serve, the call still has work: it writes acknowledgements, handshake data
    // and window updates, and completes a packet left open for more.
    std::int64_t sid = -1;
    std::uint64_t offered = 0;
    if (s) {
      sid = s->id;
      nvec = s->tx.Unsent(vec, 4);
      for (std::size_t i = 0; i < nvec; ++i) offered += vec[i].len;
      // The FIN may go along only if the vectors reach the end of what was written. Four blocks
      // hold at most 65,536 bytes, so with 100,000 unsent it has to wait for a later round.
      if (s->fin_requested && !s->fin_sent && s->tx.sent() + offered == s->tx.written()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_size, &ndatalen,
                                                     flags, sid, vec, nvec, ts);
    // -1 means ngtcp2 took nothing from the stream, while 0 is a valid answer for a FIN alone.
    // This comes before the error check because data is also taken when the result is
    // NGTCP2_ERR_WRITE_MORE.
    if (s && ndatalen >= 0) {
      s->tx.MarkSent(static_cast<std::size_t>(ndatalen));
      // If only part was taken, say 1,100 of 5,000 bytes, the FIN was not written and remains to
      // be sent.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
          static_cast<std::uint64_t>(ndatalen) == offered) {
        s->fin_sent = true;
      }
      // Only a direct repeat is filtered. Other duplicates do no harm, since WakeWriter returns
      // when no writer is parked.
      if (ndatalen > 0 && (sent_from.empty() || sent_from.back() != s)) sent_from.push_back(s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // Room left in the packet: the next stream's data joins it.
        ready_.pop_front();
        // The flag must be down before MarkReady, which then puts the stream at the back of the
        // queue.
        s->in_ready = false;
        MarkReady(*s);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Out of the queue, or the loop would pick the same stream again without end. The packet
        // being built stays open for the next one.
        ready_.pop_front();
        s->in_ready = false;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked.push_back(s);
        } else if (!s->write_closed && !s->tx_error) {
          // ngtcp2 reset our side: the peer asked us to stop sending.
          s->tx_error = TextCode(StreamCanceledText(0, true));
          // No data left, but the list is also how a parked writer gets to hear of the error once
          // the packet is complete.
          sent_from.push_back(s);
        }
        continue;
      }
      in_step_ = false;
      HandleError(static_cast<int>(n));
      // conn_ is freed by now, so none of the closing work below may run.
      return;
    }
    // Nothing more to write, or congestion control and pacing do not allow it now. A stream still
    // at the front stays queued for the next step.
    if (n == 0) break;
    // ngtcp2 chooses the path for each packet, so the destination comes from `ps` and may differ
    // from path_.
    socket_->Commit(static_cast<std::size_t>(n), ps.path.remote.addr, ps.path.remote.addrlen);
    ++datagrams_sent_;
    if (s) {
      // Round-robin: the next packet starts with the next stream.
      ready_.pop_front();
      s->in_ready = false;
      MarkReady(*s);
    }
    if (++packets >= max_packets) break;
  }
  in_step_ = false;
  // Tells ngtcp2 that the burst is over, from which it works out when pacing allows the next.
  // Arm() below picks that time up, so a send cut short by max_packets is continued by the timer.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  for (auto& s : blocked) {
    // Each kind of block has its own way back: ExtendMaxStreamData for the stream's window, the
    // check at the start of SendPackets for the connection's.
    if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) {
      s->blocked = true;  // until the peer extends the stream's window
    } else {
      conn_blocked_.push_back(s);  // until the connection's window opens
    }
  }
  // Sent data made room, so a parked writer can append more. That marks its stream ready and
  // schedules another step.
  for (auto& s : sent_from) WakeWriter(*s);
  sent_from.clear();
  blocked.clear();
  Arm();
}

// ---- ending

void ConnectionImpl::HandleError(int liberr) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  // The first cases end without a word to the peer: it has closed already, is silent, or cannot be
  // talked to. The last two send a close first.
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      // The peer's reason has to be read before Terminate frees conn_.
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      Terminate(stateless_reset_ ? "received a stateless reset" : CloseErrorText(cc, true));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      Terminate(kIdleTimeoutText);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Terminate(kHandshakeTimeoutText);
      return;
    case NGTCP2_ERR_DROP_CONN:
      Terminate("quic: connection dropped");
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      Terminate("no compatible QUIC version found");
      return;
    case NGTCP2_ERR_CRYPTO: {
      // TLS alerts occupy their own range of QUIC error codes: alert 42 is sent as 0x12a. Locally,
      // a refused certificate is reported with the reason kept by VerifyCertificate instead.
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      CloseWith(cc, tls_refusal_ ? *tls_refusal_
                                 : TransportErrorText(NGTCP2_CRYPTO_ERROR | alert, 0, false, ""));
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
      CloseWith(cc, TransportErrorText(cc.error_code, 0, false, ngtcp2_strerror(liberr)));
      return;
  }
}

void ConnectionImpl::CloseWith(const ngtcp2_connection_close_error& cc, const std::string& text) {
  if (terminated_) return;
  // ngtcp2 writes a close only once, and none while the connection is draining.
  if (conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    if (std::uint8_t* buf = socket_->Prepare()) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf,
                                                        DatagramSocket::kMaxDatagram, &cc, Now());
      if (n > 0) {
        // Copied before the buffer goes to the socket. Input repeats these bytes after conn_ is
        // gone, when no new close could be written.
        if (server_) close_datagram_.assign(buf, buf + n);
        // If ngtcp2 named no path, the connection's original one is used.
        const bool has_path = ps.path.remote.addrlen > 0;
        socket_->Commit(static_cast<std::size_t>(n),
                        has_path ? ps.path.remote.addr : path_.remote.addr,
                        has_path ? ps.path.remote.addrlen : path_.remote.addrlen);
        ++datagrams_sent_;
      }
    }
  }
  // Must come before Terminate, which closes a client's socket; the close would not be sent
  // otherwise.
  socket_->Flush();
  Terminate(text);
}

void ConnectionImpl::Close(std::uint64_t code, std::string_view reason) {
  if (terminated_) return;
  auto keep = shared_from_this();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  // `cc` points at the reason's bytes without copying them, so they have to last until CloseWith
  // returns.
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  CloseWith(cc, ApplicationErrorText(code, false, std::string(reason)));
}

void ConnectionImpl::CloseTransport(std::uint64_t code) {
  if (terminated_) return;
  auto keep = shared_from_this();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(&cc, code, nullptr, 0);
  CloseWith(cc, TransportErrorText(code, 0, false, ""));
}

void ConnectionImpl::Terminate(const std::string& text) {
  // The first cause wins; later calls change neither the text nor the code.
  if (terminated_) return;
  auto keep = shared_from_this();
  terminated_ = true;
  failure_ = ConnectionError(text);
  // A close by our own side is marked kErrClosed, so that callers can tell it from a failure. The
  // test depends on the wording that ApplicationErrorText produces.
  if (text.starts_with("Application error") && text.find("(local)") != std::string::npos) {
    failure_->WithKind(common::kErrClosed);
  }
  failure_code_ = failure_->code();
  // A timer handler that is already queued now finds an old generation and does nothing.
  ++timer_generation_;
  timer_armed_ = false;
  timer_.cancel();
  // The peer may retransmit for about three probe timeouts; the server's table keeps the
  // connection's ids that long so that its datagrams are not taken for someone else's.
  const auto closing =
      std::chrono::nanoseconds(conn_ != nullptr ? 3 * ngtcp2_conn_get_pto(conn_) : 0);
  // The probe timeout was read above because it needs conn_. With 100 ms, the server is told to
  // keep the ids for 300 ms.
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (tls_ != nullptr) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  ready_.clear();
  conn_blocked_.clear();
  dirty_.clear();
  incoming_.clear();
  // The map is emptied before anyone is woken, so nothing done for one stream can change what this
  // loop walks over.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->tx.Clear();  // ngtcp2 is gone
    // rx is not cleared: bytes that arrived before the end are still delivered, and the failure is
    // reported only after them.
    WakeReader(*s);
    WakeWriter(*s);
  }
  Notify(accept_cv_);
  Notify(open_cv_);
  if (!server_) socket_->Close();
  // Closed on failure too, so nobody waits for a handshake that will not come. Whoever waits has
  // to check how the connection ended.
  handshake_signal_.Close();
  close_signal_.Close();
  if (server_) {
    // Last, since the server may drop its references here; `keep` holds the object until the
    // return.
    if (auto server = server_impl_.lock()) server->OnEnded(this, closing);
  }
}

// ---- streams

common::StreamPtr ConnectionImpl::MakeHandle(const StreamStatePtr& s) {
  return std::make_shared<StreamHandle>(shared_from_this(), s);
}

void ConnectionImpl::ForgetStream(StreamState& s) {
  auto it = streams_.find(s.id);
  // The pointer is compared as well as the id, so only this very state is removed. That may
  // destroy `s`, so callers need their own reference.
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

void ConnectionImpl::CreditPeerStream(StreamState& s) {
  // The lowest bit of a stream id names the side that opened it: 0 the client, 1 the server. On a
  // server, stream 4 is the peer's and stream 5 our own. Only the peer's streams use up the limit
  // granted to it.
  const bool local = (s.id & 1) == (server_ ? 1 : 0);
  if (s.credited || local || conn_ == nullptr) return;
  s.credited = true;
  ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  ScheduleStep();
}

Task<Result<common::StreamPtr>> ConnectionImpl::OpenStream() {
  auto self = shared_from_this();
  for (;;) {
    if (terminated_) co_return *failure_;
    auto s = std::make_shared<StreamState>(this, &pool_, ex_);
    s->window.Init(cfg_.stream_window, cfg_.max_stream_window);
    std::int64_t id = -1;
    // Nothing is sent for this; the peer learns of the stream with its first data or FIN. A state
    // made for a blocked attempt is simply dropped.
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, s.get());
    if (rv == 0) {
      s->id = id;
      streams_[id] = s;
      co_return MakeHandle(s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return Error(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
    }
    // The peer's stream limit is used up: wait for its MAX_STREAMS.
    co_await open_cv_.async_wait(common::kTuple);
    // The timer is set to the end of time, so the wait ends only by being cancelled, for a wake-up
    // as well as for a cancelled caller. The cancellation state tells which; after a plain wake-up
    // the loop checks everything anew.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return Error::FromCode(asio::error::operation_aborted);
    }
  }
}

Task<Result<common::StreamPtr>> ConnectionImpl::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!incoming_.empty()) {
      StreamStatePtr s = std::move(incoming_.front());
      incoming_.pop_front();
      s->accepted = true;
      // It closed while still queued, so StreamCloseCb left the credit to this place. The handle
      // is useful all the same: data received before the close can be read.
      if (s->closed) CreditPeerStream(*s);
      co_return MakeHandle(s);
    }
    if (terminated_) co_return *failure_;
    co_await accept_cv_.async_wait(common::kTuple);
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return Error::FromCode(asio::error::operation_aborted);
    }
  }
}

std::size_t ConnectionImpl::Room(const StreamState& s) const {
  // Only bytes not yet sent count, not those awaiting acknowledgement. With a limit of 256 KiB,
  // 300 KiB written and 200 KiB sent, 100 KiB are unsent and 156 KiB are free.
  const std::uint64_t unsent = s.tx.written() - s.tx.sent();
  return unsent < cfg_.stream_send_buffer
             ? static_cast<std::size_t>(cfg_.stream_send_buffer - unsent)
             : 0;
}

// Closing and resetting a stream call this without checking that anyone is parked, so Finish has
// to accept an operation without a handler.
void ConnectionImpl::FinishOp(StreamState& s, bool is_read, error_code ec, std::size_t n) {
  (is_read ? s.read_op : s.write_op).Finish(ex_, ec, n);
}

// The deadline holds the state weakly, so a pending timer does not keep a finished stream alive.
void ConnectionImpl::Park(StreamState& s, bool is_read, common::Stream::IoHandler handler,
                          common::Deadline deadline) {
  (is_read ? s.read_op : s.write_op)
      .Park(std::move(handler), deadline, s.weak_from_this(),
            [is_read](StreamState& st, error_code ec) { st.conn->Expire(st, is_read, ec); });
}

void ConnectionImpl::Expire(StreamState& s, bool is_read, error_code ec) {
  FinishOp(s, is_read, ec, 0);
}

void ConnectionImpl::WakeReader(StreamState& s) {
  if (!s.read_op.handler) return;
  if (s.wait_only) {
    // A waiter is told only that a read would not block, even when the cause is an error. The read
    // that follows reports it.
    if (!s.rx.empty() || s.rx_error || s.fin_received || terminated_) FinishOp(s, true, {}, 0);
    return;
  }
  // Data comes before error, end of stream and connection failure. StreamRead and StreamTryRead
  // keep the same order, so the result does not depend on whether the reader was parked.
  if (!s.rx.empty()) {
    const std::size_t n =
        s.rx.Take(static_cast<std::uint8_t*>(s.read_buf.data()), s.read_buf.size());
    MarkConsumed(s, n);
    FinishOp(s, true, {}, n);
  } else if (s.rx_error) {
    FinishOp(s, true, s.rx_error, 0);
  } else if (s.fin_received) {
    FinishOp(s, true, asio::error::eof, 0);
  } else if (terminated_) {
    FinishOp(s, true, failure_code_, 0);
  }
}

void ConnectionImpl::WakeWriter(StreamState& s) {
  if (!s.write_op.handler) return;
  // The specific reason is reported ahead of the connection's failure and the general message for
  // a closed stream.
  if (s.tx_error) return FinishOp(s, false, s.tx_error, 0);
  if (terminated_) return FinishOp(s, false, failure_code_, 0);
  if (s.closed) return FinishOp(s, false, TextCode(kWriteOnClosedText), 0);
  if (Room(s) == 0) return;
  // The write completes when its bytes are copied, not when they are sent, and `n` may be less
  // than the caller offered. The caller's memory has to stay valid until then, as write_bufs only
  // refers to it.
  const std::size_t n = s.tx.Append(s.write_bufs, Room(s));
  MarkReady(s);
  ScheduleStep();
  FinishOp(s, false, {}, n);
}

void ConnectionImpl::StreamRead(StreamState& s, asio::mutable_buffer buffer,
                                common::Stream::IoHandler handler) {
  // One read or wait at a time: both share read_op, and parking a second would lose the first
  // one's handler.
  if (s.read_op.handler)
    return PostCompletion(ex_, std::move(handler), asio::error::in_progress, 0);
  if (s.read_closed) return PostCompletion(ex_, std::move(handler), s.rx_error, 0);
  // Checked before the buffer, so an expired deadline fails the read even when data is waiting.
  if (Passed(s.read_deadline)) {
    return PostCompletion(ex_, std::move(handler), asio::error::timed_out, 0);
  }
  if (buffer.size() == 0) return PostCompletion(ex_, std::move(handler), {}, 0);
  if (!s.rx.empty()) {
    const std::size_t n = s.rx.Take(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    MarkConsumed(s, n);
    return PostCompletion(ex_, std::move(handler), {}, n);
  }
  if (s.rx_error) return PostCompletion(ex_, std::move(handler), s.rx_error, 0);
  if (s.fin_received) return PostCompletion(ex_, std::move(handler), asio::error::eof, 0);
  if (terminated_) return PostCompletion(ex_, std::move(handler), failure_code_, 0);
  // RecvStreamData or WakeReader writes into this buffer later, so it must stay valid until the
  // handler is called.
  s.read_buf = buffer;
  s.wait_only = false;
  Park(s, true, std::move(handler), s.read_deadline);
}

std::size_t ConnectionImpl::StreamTryRead(StreamState& s, asio::mutable_buffer buffer,
                                          error_code& ec) {
  ec = {};
  if (s.read_closed) {
    ec = s.rx_error;
    return 0;
  }
  if (Passed(s.read_deadline)) {
    ec = asio::error::timed_out;
    return 0;
  }
  if (!s.rx.empty()) {
    const std::size_t n = s.rx.Take(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    MarkConsumed(s, n);
    return n;
  }
  if (buffer.size() == 0) return 0;
  if (s.rx_error) {
    ec = s.rx_error;
  } else if (s.fin_received) {
    ec = asio::error::eof;
  } else if (terminated_) {
    ec = failure_code_;
  } else {
    // Where StreamRead would park, this reports would_block, and the caller can go on to wait for
    // readability.
    ec = asio::error::would_block;
  }
  return 0;
}

void ConnectionImpl::StreamWaitReadable(StreamState& s, common::Stream::IoHandler handler) {
  if (s.read_op.handler)
    return PostCompletion(ex_, std::move(handler), asio::error::in_progress, 0);
  if (s.read_closed) return PostCompletion(ex_, std::move(handler), s.rx_error, 0);
  if (Passed(s.read_deadline)) {
    return PostCompletion(ex_, std::move(handler), asio::error::timed_out, 0);
  }
  if (!s.rx.empty() || s.rx_error || s.fin_received || terminated_) {
    return PostCompletion(ex_, std::move(handler), {}, 0);
  }
  // Keeps RecvStreamData from copying into read_buf, which may still name the buffer of an earlier
  // read.
  s.wait_only = true;
  Park(s, true, std::move(handler), s.read_deadline);
}

void ConnectionImpl::StreamWrite(StreamState& s, common::ConstBuffers buffers,
                                 common::Stream::IoHandler handler) {
  if (s.write_op.handler) {
    return PostCompletion(ex_, std::move(handler), asio::error::in_progress, 0);
  }
  if (s.tx_error) return PostCompletion(ex_, std::move(handler), s.tx_error, 0);
  if (s.write_closed || s.closed) {
    return PostCompletion(ex_, std::move(handler), TextCode(kWriteOnClosedText), 0);
  }
  if (terminated_) return PostCompletion(ex_, std::move(handler), failure_code_, 0);
  if (buffers.size() == 0) return PostCompletion(ex_, std::move(handler), {}, 0);
  if (Passed(s.write_deadline)) {
    return PostCompletion(ex_, std::move(handler), asio::error::timed_out, 0);
  }
  // Takes what fits and reports a short count; the caller offers the remainder in another write.
  // Only with no room at all is the writer parked.
  if (const std::size_t room = Room(s); room > 0) {
    const std::size_t n = s.tx.Append(buffers, room);
    MarkReady(s);
    ScheduleStep();
    return PostCompletion(ex_, std::move(handler), {}, n);
  }
  s.write_bufs = buffers;
  Park(s, false, std::move(handler), s.write_deadline);
}

void ConnectionImpl::StreamSetReadDeadline(StreamState& s, common::Deadline deadline) {
  s.read_deadline = deadline;
  // A new deadline also applies to a read already parked: it fails at once if the time has passed,
  // otherwise its timer is set anew.
  if (!s.read_op.handler) return;
  if (Passed(deadline)) return Expire(s, true, asio::error::timed_out);
  s.read_op.Arm(deadline, s.weak_from_this(),
                [](StreamState& st, error_code ec) { st.conn->Expire(st, true, ec); });
}

void ConnectionImpl::StreamSetWriteDeadline(StreamState& s, common::Deadline deadline) {
  s.write_deadline = deadline;
  if (!s.write_op.handler) return;
  if (Passed(deadline)) return Expire(s, false, asio::error::timed_out);
  s.write_op.Arm(deadline, s.weak_from_this(),
                 [](StreamState& st, error_code ec) { st.conn->Expire(st, false, ec); });
}

void ConnectionImpl::StreamShutdownWrite(StreamState& s) {
  if (s.write_closed) return;
  s.write_closed = true;
  // A parked writer has nothing in the buffer yet, so it fails as a whole. Bytes accepted by
  // earlier writes are still sent, followed by the FIN.
  FinishOp(s, false, TextCode(kWriteOnClosedText), 0);
  if (s.closed || terminated_ || s.tx_error) return;
  s.fin_requested = true;
  MarkReady(s);
  ScheduleStep();
}

void ConnectionImpl::StreamClose(StreamState& s) {
  // The two directions end differently: written data is still delivered, unread data is thrown
  // away.
  StreamShutdownWrite(s);
  if (s.read_closed) return;
  s.read_closed = true;
  // Has to be worked out before rx_error is overwritten on the next line, or each stream would
  // look finished.
  const bool done = s.fin_received || s.rx_error || s.closed;
  s.rx_error = TextCode(StreamCanceledText(0, false));
  FinishOp(s, true, s.rx_error, 0);
  // conn_ is null from here on, so there is neither a window to credit nor a peer to ask.
  if (terminated_) return;
  conn_consumed_ += s.rx.Clear();
  // A peer still sending is asked to stop (its later data would go nowhere).
  if (!done) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  ScheduleStep();
}

void ConnectionImpl::StreamReset(StreamState& s, std::uint64_t code) {
  if (s.read_closed && s.write_closed && s.tx_error) return;
  const error_code ec = TextCode(StreamCanceledText(code, false));
  const bool live = !s.closed && !terminated_;
  s.read_closed = s.write_closed = true;
  s.rx_error = ec;
  // An earlier cause on the writing side is kept, while the reading side takes the new one.
  if (!s.tx_error) s.tx_error = ec;
  FinishOp(s, true, ec, 0);
  FinishOp(s, false, ec, 0);
  if (!live) return;
  conn_consumed_ += s.rx.Clear();
  // Stops both directions with the same code. The send buffer is not cleared here, as ngtcp2 may
  // still point into it; StreamCloseCb or Terminate does that.
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  ScheduleStep();
}

void ConnectionImpl::StreamRelease(StreamState& s) {
  s.released = true;
  // The state remains in streams_ until ngtcp2 closes the stream, so buffered data and the FIN
  // still go out after the handle is gone.
  StreamClose(s);
}

}  // namespace trllib::net::quic::internal

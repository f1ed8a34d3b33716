// ConnectionImpl: one QUIC connection over ngtcp2, in either role, with its streams.
//
// ngtcp2 is a state machine without I/O: the connection hands it each datagram that arrives
// (read_pkt), asks it for the datagrams to send (writev_stream) and calls it when its one
// timer reaches ngtcp2's next expiry. ngtcp2 calls back into the connection from inside
// read_pkt and writev_stream (stream data arrived, data acknowledged, credit granted); the
// callbacks only record and wake, they never call ngtcp2's write functions, and every datagram
// a step produces is queued on the socket and leaves with the others of that step.
//
// A "step" is: read a batch of datagrams (or run the timer, or let the streams' writes and
// reads take effect), report what the readers consumed, write packets while ngtcp2 produces
// them (stream data round-robin, at most one send quantum), tell ngtcp2 when they left (its
// pacing), flush the socket, and set the timer. Stream operations never write packets
// themselves: they schedule one step for everything that happened in the same turn of the
// event loop.
//
// Ownership: stream handles hold the connection; the connection holds each stream's state
// until ngtcp2 reports the stream closed (it points into the state's send buffer until then).
// The socket wait and the timers hold the connection weakly. The server's table holds its
// connections until their closing period is over.
//
// Thread model: everything runs on the socket's executor (the network thread). Nothing is
// locked.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/parked_op.h"
#include "common/async/signal.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/internal/buffers.h"
#include "tunnel-lib/net/quic/internal/tls.h"
#include "tunnel-lib/net/udp/datagram_socket.h"

namespace trllib::net::quic::internal {

class ConnectionImpl;
class ServerImpl;

// The length of the connection ids we choose; the server finds a short-header packet's
// connection by its first kCidLen bytes after the first.
inline constexpr std::size_t kCidLen = 16;

// A receive window that grows while the reader keeps up, as quic-go's auto-tuning does: once
// the reader has taken half the window since the last adjustment, the window doubles (up to
// its maximum) when that took less than four round trips times the share of the window
// read, i.e. when credit is due again within about two round trips.
struct ReceiveWindow {
  std::uint64_t size = 0;
  std::uint64_t max = 0;
  std::uint64_t read = 0;  // everything the reader took (or that was dropped unread)
  std::uint64_t epoch_read = 0;
  std::chrono::steady_clock::time_point epoch_start{};

  void Init(std::uint64_t initial, std::uint64_t maximum) {
    size = initial;
    max = std::max(initial, maximum);
    epoch_start = std::chrono::steady_clock::now();
  }
  // Counts `n` bytes taken; returns by how much the window grew.
  std::uint64_t Took(std::uint64_t n, std::chrono::nanoseconds rtt) {
    read += n;
    const std::uint64_t in_epoch = read - epoch_read;
    if (in_epoch <= size / 2) return 0;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t grown = 0;
    if (rtt.count() > 0) {
      const double fraction = static_cast<double>(in_epoch) / static_cast<double>(size);
      if (now - epoch_start <
          std::chrono::duration<double, std::nano>(4 * fraction * rtt.count())) {
        grown = GrowTo(2 * size);
      }
    }
    epoch_start = now;
    epoch_read = read;
    return grown;
  }
  // Grows the window to `target` (at most the maximum); returns by how much.
  std::uint64_t GrowTo(std::uint64_t target) {
    const std::uint64_t next = std::min(target, max);
    if (next <= size) return 0;
    const std::uint64_t grown = next - size;
    size = next;
    return grown;
  }
};

// The state of one stream, owned by the connection (and by the stream's handle).
class StreamState : public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(ConnectionImpl* c, BlockPool* pool, const common::Stream::executor_type& ex)
      : conn(c), tx(pool), read_op(ex), write_op(ex) {}

  ConnectionImpl* const conn;
  std::int64_t id = -1;

  // Receiving.
  RecvQueue rx;
  bool fin_received = false;
  bool read_closed = false;  // Close() or Reset() by us
  boost::system::error_code rx_error;
  std::uint64_t consumed = 0;  // taken by the reader, not reported to ngtcp2 yet
  bool dirty = false;          // in the connection's list of streams with `consumed`
  ReceiveWindow window;        // the credit granted as the reader takes bytes

  // Sending.
  SendBuffer tx;
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_closed = false;  // ShutdownWrite(), Close() or Reset() by us
  boost::system::error_code tx_error;
  bool in_ready = false;  // in the connection's list of streams with something to send
  bool blocked = false;   // by the stream's flow-control window

  bool closed = false;    // ngtcp2 closed the stream (both ways done or reset)
  bool accepted = false;  // a peer's stream handed out by AcceptStream
  bool credited = false;  // the peer was given credit for a new stream in its place
  bool released = false;  // the handle is gone

  common::ParkedOp read_op;
  boost::asio::mutable_buffer read_buf;
  bool wait_only = false;
  common::Deadline read_deadline{};
  common::ParkedOp write_op;
  common::ConstBuffers write_bufs;
  common::Deadline write_deadline{};
};
using StreamStatePtr = std::shared_ptr<StreamState>;

// A connection id as a table key.
struct CidKey {
  std::uint8_t len = 0;
  std::uint8_t data[NGTCP2_MAX_CIDLEN] = {};

  CidKey() = default;
  CidKey(const std::uint8_t* p, std::size_t n);
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey& o) const;
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const;
};

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  using udp = boost::asio::ip::udp;
  using executor_type = common::Stream::executor_type;

  // The client role: `socket` is connected to `remote`. Start() sends the first flight.
  static common::Result<std::shared_ptr<ConnectionImpl>> NewClient(
      std::shared_ptr<net::udp::DatagramSocket> socket, const udp::endpoint& remote,
      const ClientTls& tls, const Config& cfg);
  // The server role, for the Initial packet `hd` from `remote`.
  static common::Result<std::shared_ptr<ConnectionImpl>> NewServer(
      std::shared_ptr<ServerImpl> server, std::shared_ptr<net::udp::DatagramSocket> socket,
      const udp::endpoint& remote, const ngtcp2_pkt_hd& hd);

  struct Private {};
  ConnectionImpl(Private, std::shared_ptr<net::udp::DatagramSocket> socket,
                 const udp::endpoint& remote, const Config& cfg, bool server);
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;
  ~ConnectionImpl() override;

  // Connection.
  boost::asio::any_io_executor get_executor() override { return ex_; }
  common::Task<common::Result<common::StreamPtr>> OpenStream() override;
  common::Task<common::Result<common::StreamPtr>> AcceptStream() override;
  void Close(std::uint64_t code, std::string_view reason) override;
  bool IsClosed() const override { return terminated_; }
  common::Signal& CloseSignal() override { return close_signal_; }
  std::optional<common::Error> Failure() const override { return failure_; }
  std::string LocalAddr() const override { return local_text_; }
  std::string RemoteAddr() const override { return remote_text_; }
  ConnectionStats Stats() const override;

  // The client role: sends the first flight and starts reading the socket of its own.
  void Start();
  // Completes once the handshake completed or the connection ended.
  common::Signal& HandshakeSignal() { return handshake_signal_; }
  bool HandshakeCompleted() const { return handshake_completed_; }

  // One datagram from `from` (a batch ends with AfterInput). A connection that ended answers
  // a retransmitting peer with its close during the closing period.
  void Input(std::span<const std::uint8_t> datagram, const sockaddr* from, socklen_t from_len);
  // The end of a batch of input: a step. The caller flushes the socket.
  void AfterInput();
  bool in_batch = false;  // the server's list of connections fed by this batch

  // Closes with a transport error (the server refusing a connection).
  void CloseTransport(std::uint64_t code);

  // The stream operations of the handles.
  void StreamRead(StreamState& s, boost::asio::mutable_buffer buffer,
                  common::Stream::IoHandler handler);
  std::size_t StreamTryRead(StreamState& s, boost::asio::mutable_buffer buffer,
                            boost::system::error_code& ec);
  void StreamWaitReadable(StreamState& s, common::Stream::IoHandler handler);
  void StreamWrite(StreamState& s, common::ConstBuffers buffers, common::Stream::IoHandler handler);
  void StreamSetReadDeadline(StreamState& s, common::Deadline deadline);
  void StreamSetWriteDeadline(StreamState& s, common::Deadline deadline);
  void StreamShutdownWrite(StreamState& s);
  void StreamClose(StreamState& s);
  void StreamReset(StreamState& s, std::uint64_t code);
  // The handle is gone.
  void StreamRelease(StreamState& s);

  // The connection ids it registered with the server.
  const std::vector<CidKey>& Cids() const { return cids_; }

 private:
  friend class ServerImpl;

  // ngtcp2 callbacks.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  static void Rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx);
  static int GetNewConnectionId(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen, void* user);
  static int RemoveConnectionId(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user);
  static int HandshakeCompletedCb(ngtcp2_conn* conn, void* user);
  static int RecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                            std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                            void* user, void* stream_user);
  static int AckedStreamDataOffset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t len, void* user, void* stream_user);
  static int StreamOpenCb(ngtcp2_conn* conn, std::int64_t id, void* user);
  static int StreamCloseCb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                           std::uint64_t app_error_code, void* user, void* stream_user);
  static int StreamResetCb(ngtcp2_conn* conn, std::int64_t id, std::uint64_t final_size,
                           std::uint64_t app_error_code, void* user, void* stream_user);
  static int ExtendMaxLocalStreamsBidi(ngtcp2_conn* conn, std::uint64_t max_streams, void* user);
  static int ExtendMaxStreamData(ngtcp2_conn* conn, std::int64_t id, std::uint64_t max_data,
                                 void* user, void* stream_user);
  static int RecvStatelessReset(ngtcp2_conn* conn, const ngtcp2_pkt_stateless_reset* sr,
                                void* user);
  static int VerifyCertificate(gnutls_session_t session);

  static ngtcp2_callbacks Callbacks(bool server);
  ngtcp2_settings Settings() const;
  ngtcp2_transport_params Params() const;

  StreamState* FindStream(std::int64_t id, void* stream_user) const;

  // One step's sending: reports consumed bytes, writes packets, updates pacing, sets the
  // timer. Does not flush the socket.
  void SendPackets();
  // A step soon, for everything the current turn of the event loop changes.
  void ScheduleStep();
  void Step();
  void Arm();
  void OnTimer();
  void OnReadable(boost::system::error_code ec);
  void StartReading();
  void ReportConsumed();
  void MarkReady(StreamState& s);
  void MarkConsumed(StreamState& s, std::size_t n);
  // Hands the read or the write what the stream now allows.
  void WakeReader(StreamState& s);
  void WakeWriter(StreamState& s);
  std::size_t Room(const StreamState& s) const;
  void Notify(boost::asio::steady_timer& cv) { cv.cancel(); }

  // After a failed ngtcp2 call (not inside a callback): closes as ngtcp2 asks and ends.
  void HandleError(int liberr);
  // Sends one CONNECTION_CLOSE for `cc` (when the state allows) and ends with `error`.
  void CloseWith(const ngtcp2_connection_close_error& cc, const std::string& text);
  // Ends the connection with `text` without sending anything more.
  void Terminate(const std::string& text);
  void OnHandshakeCompleted();

  // Parking of stream operations.
  void Park(StreamState& s, bool is_read, common::Stream::IoHandler handler,
            common::Deadline deadline);
  void Expire(StreamState& s, bool is_read, boost::system::error_code ec);
  void FinishOp(StreamState& s, bool is_read, boost::system::error_code ec, std::size_t n);
  common::StreamPtr MakeHandle(const StreamStatePtr& s);
  void ForgetStream(StreamState& s);
  void CreditPeerStream(StreamState& s);

  ngtcp2_tstamp Now() const;

  const executor_type ex_;
  const std::shared_ptr<net::udp::DatagramSocket> socket_;
  const Config cfg_;
  const bool server_;
  std::string local_text_;
  std::string remote_text_;

  sockaddr_storage local_addr_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_addr_{};
  socklen_t remote_len_ = 0;
  ngtcp2_path path_{};

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<Credentials> cred_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<X509_STORE> trust_;
  std::string server_name_;
  std::optional<std::string> tls_refusal_;
  bool stateless_reset_ = false;
  std::weak_ptr<ServerImpl> server_impl_;
  std::vector<CidKey> cids_;

  bool handshake_completed_ = false;
  bool terminated_ = false;
  bool in_step_ = false;
  std::optional<common::Error> failure_;
  boost::system::error_code failure_code_;
  common::Signal handshake_signal_;
  common::Signal close_signal_;

  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp armed_at_ = 0;
  std::uint64_t timer_generation_ = 0;
  bool step_scheduled_ = false;
  bool waiting_drain_ = false;

  BlockPool pool_;
  std::unordered_map<std::int64_t, StreamStatePtr> streams_;
  std::deque<StreamStatePtr> ready_;
  std::vector<StreamStatePtr> conn_blocked_;  // by the connection's window
  std::vector<StreamStatePtr> dirty_;
  std::vector<StreamStatePtr> step_sent_;  // the scratch lists of SendPackets
  std::vector<StreamStatePtr> step_blocked_;
  std::uint64_t conn_consumed_ = 0;
  ReceiveWindow conn_window_;
  std::deque<StreamStatePtr> incoming_;
  boost::asio::steady_timer accept_cv_;  // cancelled to wake AcceptStream
  boost::asio::steady_timer open_cv_;    // cancelled to wake OpenStream

  std::uint64_t datagrams_sent_ = 0;
  std::uint64_t datagrams_received_ = 0;

  // The server role after the end: the close datagram to repeat to a retransmitting peer.
  std::vector<std::uint8_t> close_datagram_;
  unsigned close_repeats_ = 0;
  unsigned closing_input_ = 0;
};

}  // namespace trllib::net::quic::internal

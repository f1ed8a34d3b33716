// KCP sessions over UDP. A Session is one reliable, ordered byte stream to one peer: the KCP
// control block (kcp.h) with forward error correction (fec.h) under it, on a UDP socket. A
// dialled session has a socket of its own, connected to the dialled address, so it hears from
// that address only; a Listener serves many sessions on one socket, keyed by the sender's
// address, the way the relay side accepts them.
//
// What goes on the wire: every datagram is an FEC shard (10 data and 3 parity shards per
// group) whose payload is KCP segments; there is no encryption or checksum layer of KCP's own,
// TLS above provides both. There is no handshake either: a session exists on the listening
// side from the first data shard its peer sends, and closing it tells the peer nothing (the
// layer above, yamux with its keep-alive, notices an absent peer).
//
// A Session is a common::Stream: reads return what KCP delivered in order; a write takes as
// many bytes as the send window has room for (at least one segment's worth, or it waits: that
// is the back-pressure of a slow or absent peer) and returns before they are acknowledged;
// with write delay, bytes leave at the next regular flush unless they fill the window. A
// session that has sent one segment kDeadLink times without an acknowledgement fails every
// operation with "kcp: connection timed out: peer stopped acknowledging" (reads first hand out
// what had arrived). Close() sends what is queued once and ends the session.
//
// The session runs no task of its own. It works when datagrams arrive (all that wait are read
// on each wake-up and the replies leave together), when it is read or written, and when its one
// timer fires, at the time the control block next has work (a flush of delayed
// acknowledgements or queued data, a resend); an idle session sets no timer at all.
//
// Thread model: a session and a listener, with everything they share, are used on the
// executor they were created on (the network thread) only. Nothing is locked. Background
// operations (the socket wait, the timer) hold the session weakly: the owner keeps it alive
// and closes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/parked_op.h"
#include "common/async/stream.h"
#include "tunnel-lib/net/kcp/fec.h"
#include "tunnel-lib/net/kcp/kcp.h"

namespace trllib::net::udp {
class DatagramSocket;
}

namespace trllib::net::kcp {

// The transport's settings; the defaults are the tunnel client's: stream mode, no-delay mode
// with a 20 ms interval, fast resend after 2 later acknowledgements, no congestion window,
// delayed acknowledgements, write delay.
struct SessionConfig {
  std::uint32_t mtu = 1350;
  std::uint32_t snd_wnd = 128;
  std::uint32_t rcv_wnd = 512;
  bool nodelay = true;
  std::uint32_t interval = 20;
  std::uint32_t fast_resend = 2;
  // SO_RCVBUF and SO_SNDBUF of the socket (the kernel caps them at its own limits).
  int socket_buffer = 4 << 20;
};

// Errors of sessions and listeners, in a category of their own.
enum class Errc {
  kDeadLink = 1,    // "kcp: connection timed out: peer stopped acknowledging"
  kClosed,          // "kcp: session closed"
  kListenerClosed,  // "kcp: listener closed"
};
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

class Listener;

class Session final : public common::Stream, public std::enable_shared_from_this<Session> {
 public:
  using udp = boost::asio::ip::udp;

  struct Private {};
  Session(Private, std::shared_ptr<net::udp::DatagramSocket> socket, udp::endpoint remote,
          std::uint32_t conv, const SessionConfig& cfg, std::weak_ptr<Listener> listener,
          bool dialled);
  ~Session() override;

  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;
  bool CanWaitReadable() const override { return true; }
  std::size_t TryReadSome(boost::asio::mutable_buffer buffer,
                          boost::system::error_code& ec) override;
  void AsyncWaitReadable(IoHandler handler) override;
  void Close() override;
  void SetReadDeadline(common::Deadline deadline) override;
  void SetWriteDeadline(common::Deadline deadline) override;
  std::string LocalAddr() const override { return local_text_; }
  std::string RemoteAddr() const override { return remote_text_; }

  std::uint32_t Conv() const { return kcp_.Conv(); }
  const udp::endpoint& RemoteEndpoint() const { return remote_; }
  // Why the session failed (dead link, socket error); empty while it works or once closed.
  boost::system::error_code Failure() const { return failed_; }
  bool IsClosed() const { return closed_; }
  const ControlBlock& control() const { return kcp_; }
  const FecStats& fec_stats() const { return dec_.Stats(); }
  const net::udp::DatagramSocket& socket() const { return *socket_; }
  // Whether the timer is set (an idle session has none).
  bool TimerArmed() const { return timer_armed_; }

  // Starts reading the session's own socket. REQUIRES: a dialled session, called once.
  void StartReading();

 private:
  friend class Listener;

  using Pending = common::ParkedOp;

  std::int64_t NowMs() const;
  void Output(std::span<std::uint8_t> datagram);
  // One received datagram (an FEC shard or a bare KCP datagram).
  void Input(std::span<const std::uint8_t> datagram);
  // After a batch of input: completes what the input made possible and sets the timer. The
  // caller flushes the socket.
  void AfterInput();
  void OnReadable(boost::system::error_code ec);
  void OnTimer();
  void Arm();
  void Fail(boost::system::error_code ec);
  // Called by the listener that closes.
  void EndWithListener();

  // Segments the send window still has room for.
  std::size_t Room() const;
  // Queues up to Room() segments' worth of `buffers`; returns the bytes taken.
  std::size_t SendSome(const common::ConstBuffers& buffers);
  void WakeReader();
  void WakeWriter();

  void Finish(Pending& p, boost::system::error_code ec, std::size_t n);
  void Park(Pending& p, IoHandler handler, common::Deadline deadline, bool is_read);
  void ArmDeadline(Pending& p, common::Deadline deadline, bool is_read);
  void Expire(bool is_read, boost::system::error_code ec);

  const executor_type ex_;
  const std::shared_ptr<net::udp::DatagramSocket> socket_;
  const udp::endpoint remote_;
  const std::weak_ptr<Listener> listener_;
  const bool dialled_;
  const std::chrono::steady_clock::time_point start_;
  std::string local_text_;
  std::string remote_text_;

  FecEncoder enc_;
  FecDecoder dec_;
  ControlBlock kcp_;

  bool closed_ = false;
  boost::system::error_code failed_;
  bool in_batch_ = false;  // in the listener's list of sessions fed by this batch

  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::uint32_t armed_at_ = 0;
  std::uint64_t timer_generation_ = 0;

  Pending read_;
  boost::asio::mutable_buffer read_buf_;
  bool wait_only_ = false;  // the pending read is an AsyncWaitReadable
  common::Deadline read_deadline_{};

  Pending write_;
  common::ConstBuffers write_bufs_;
  common::Deadline write_deadline_{};
};

using SessionPtr = std::shared_ptr<Session>;

// Dials `addr` ("host:port", a host name is resolved): a session with a random conversation id
// from the system's cryptographic random source, on a socket connected to the address (bound
// to `local_ip` when given). No datagram leaves before the first write. Errors read
// "dial udp ADDR: ...".
common::Task<common::Result<SessionPtr>> Dial(std::string addr, std::string local_ip = {},
                                              SessionConfig cfg = {});

struct EndpointHash {
  std::size_t operator()(const boost::asio::ip::udp::endpoint& ep) const;
};

// Many sessions on one UDP socket, as a kcp-go listener serves them: a datagram from an
// unknown address starts a session only when it is a data shard carrying a KCP segment (its
// conversation id is the session's); a parity shard from an unknown address is dropped. A
// datagram of another conversation from a known address replaces that session when it carries
// segment number 0 (the peer started over) and is dropped otherwise. Sessions wait in a
// backlog of kAcceptBacklog until accepted; beyond that, new peers are ignored until there is
// room. A session leaves the table when it is closed; the listener's socket buffers are set
// once for all of them.
//
// A listener either reads a socket of its own (Listen) or serves on a socket that another
// reader drives (ServeOn: the relay's UDP port, shared with QUIC), which feeds it the
// datagrams that are KCP's through Input and ends each batch with FinishInput.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using udp = boost::asio::ip::udp;
  static constexpr std::size_t kAcceptBacklog = 128;

  // Binds `local` and starts reading. Errors read "listen udp ADDR: ...".
  static common::Result<std::shared_ptr<Listener>> Listen(const boost::asio::any_io_executor& ex,
                                                          const udp::endpoint& local,
                                                          SessionConfig cfg = {});

  // Serves on `socket` without reading it; Close() leaves it open for its other users.
  static std::shared_ptr<Listener> ServeOn(std::shared_ptr<net::udp::DatagramSocket> socket,
                                           SessionConfig cfg = {});

  struct Private {};
  Listener(Private, const boost::asio::any_io_executor& ex,
           std::shared_ptr<net::udp::DatagramSocket> socket, SessionConfig cfg, bool owns_socket);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The next new session; fails with "kcp: listener closed" once the listener is closed.
  common::Task<common::Result<SessionPtr>> Accept();
  // Closes the socket (one of its own) and fails every session with "kcp: listener closed".
  // Idempotent.
  void Close();
  bool IsClosed() const { return closed_; }
  udp::endpoint LocalEndpoint() const;
  std::size_t NumSessions() const { return sessions_.size(); }
  const net::udp::DatagramSocket& socket() const { return *socket_; }

  // The input path, as the read loop drives it: one datagram from `from`; then, after a batch,
  // FinishInput() sends the replies and wakes the sessions fed.
  void Input(std::span<const std::uint8_t> datagram, const udp::endpoint& from);
  void FinishInput();

 private:
  friend class Session;

  void StartReading();
  void OnReadable(boost::system::error_code ec);
  void Forget(const udp::endpoint& remote, const Session* s);

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<net::udp::DatagramSocket> socket_;
  const SessionConfig cfg_;
  const bool owns_socket_;
  bool closed_ = false;
  std::unordered_map<udp::endpoint, SessionPtr, EndpointHash> sessions_;
  std::vector<SessionPtr> fed_;  // sessions fed by the current batch
  boost::asio::experimental::channel<void(boost::system::error_code, SessionPtr)> accepts_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// "host:port" with an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::udp::endpoint& ep);

}  // namespace trllib::net::kcp

template <>
struct boost::system::is_error_code_enum<trllib::net::kcp::Errc> : std::true_type {};

// yamux stream multiplexing over one transport stream, in the client role (odd stream ids) and
// the server role (even stream ids); both sides may open and accept streams.
//
// A Session runs three tasks on the transport's executor for as long as it lives: a reader that
// never stops reading (so a slow stream cannot stall the others: every stream's data fits in the
// window it granted), a writer fed by a queue (control frames first, then one data frame of at
// most kMaxDataFrame bytes per stream in turn, each header and payload in one write; data never
// leaves ahead of a control frame queued before it, so a stream's SYN precedes its data), and
// the keep-alive.
// Each yamux Stream is a common::Stream.
//
// Thread model: every call, on the session and on its streams, is made on the transport's
// executor (the network thread). Nothing is locked.
//
// Lifetime: the session ends on Close(), on a transport error, on a protocol error of the peer
// (answered with a go-away carrying the protocol-error code), on a go-away with an error code,
// or when a keep-alive ping or a stream open is not answered in time. Ending closes the transport
// and fails every pending and later stream operation with "session shutdown". Streams hold the
// session; the session holds its streams only until they are closed both ways, reset or ended
// with the session, so closed streams never pile up.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async/parked_op.h"
#include "common/async/signal.h"
#include "common/async/stream.h"
#include "tunnel-lib/net/yamux/frame.h"

namespace trllib::yamux {

using Duration = std::chrono::steady_clock::duration;

// Session settings. The defaults are the tunnel client's.
struct Config {
  // Streams the peer may have opened that nobody accepted yet (more are refused with a reset),
  // and streams we may have opened that the peer has not acknowledged yet (OpenStream waits).
  int accept_backlog = 256;
  bool enable_keepalive = true;
  Duration keepalive_interval = std::chrono::seconds(30);
  // Bounds each write on the transport and the wait for a ping's answer; either running out
  // ends the session.
  Duration connection_write_timeout = std::chrono::seconds(10);
  // Each stream starts with the protocol's 256 KiB receive window; while the reader keeps up,
  // window updates (one per eighth of the window read) widen it fourfold each, up to this
  // size.
  std::uint32_t max_stream_window_size = 6 * 1024 * 1024;
  // An opened stream that the peer has not acknowledged in this time ends the session (the peer
  // is gone). Zero: no limit.
  Duration stream_open_timeout = std::chrono::seconds(75);
  // A stream closed by us that the peer does not close within this time is reset and dropped.
  // Zero: no limit.
  Duration stream_close_timeout = std::chrono::seconds(300);
  // Diagnostic lines ("[ERR] yamux: ..."), without a line end; none when empty.
  std::function<void(std::string_view)> log_output;
};

// A configuration a session can run with (backlog and intervals positive, the window at least
// the initial window).
common::Result<void> VerifyConfig(const Config& cfg);

class Session;
using SessionPtr = std::shared_ptr<Session>;

// One multiplexed stream. Close() is a half-close: it sends FIN after the data already being
// written, later writes fail, and reading goes on until the peer's FIN (end of stream), the close
// time-out, Reset() or the end of the session. Reset() aborts both directions at once.
// Stream operations fail with "connection reset" after a reset from either side and with
// "session shutdown" once the session ended before the peer closed the stream.
//
// REQUIRES: the owner closes or resets the stream; the session keeps an unclosed stream (and
// what it received) until the session ends.
class Stream final : public common::Stream, public std::enable_shared_from_this<Stream> {
 public:
  struct Private {};
  Stream(Private, SessionPtr session, std::uint32_t id);
  ~Stream() override;

  std::uint32_t StreamID() const { return id_; }

  executor_type get_executor() override;
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;
  void Close() override;
  void Reset();
  void SetReadDeadline(common::Deadline deadline) override;
  void SetWriteDeadline(common::Deadline deadline) override;
  // The transport's addresses.
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // Received bytes not read yet (never more than the window granted to the peer).
  std::size_t Buffered() const { return recv_buf_.size(); }
  // The receive window currently aimed at (256 KiB up to the configured maximum).
  std::uint32_t ReceiveWindowTarget() const { return recv_target_; }

 private:
  friend class Session;

  using Pending = common::ParkedOp;

  // Completes the pending operation of `p` (posted, never inline).
  void Finish(Pending& p, boost::system::error_code ec, std::size_t n);
  // Holds `handler` in `p` until Finish completes it. The deadline's timer (none when unset)
  // ends it early with timed_out and a cancellation of the handler with operation_aborted, both
  // through Expire, which leaves a write already on the wire to the writer. `is_read` says
  // which of the stream's two operations `p` is.
  void Park(Pending& p, IoHandler handler, common::Deadline deadline, bool is_read);
  void ArmDeadline(Pending& p, common::Deadline deadline, bool is_read);
  void Expire(bool is_read, boost::system::error_code ec);

  // Called by the session.
  void OnData(const std::uint8_t* data, std::size_t n);
  void OnWindowUpdate(std::uint32_t delta);
  void OnFlags(std::uint16_t flags);
  void OnSessionEnd();
  // Fails pending operations (the write only if it is not on the wire).
  void FailPending(boost::system::error_code ec);
  void MaybeUpdateWindow();
  void SendControl(std::uint16_t flags, std::uint32_t delta);
  void Forget();  // removes the stream from the session's table
  void StartCloseTimer();

  const SessionPtr session_;
  const std::uint32_t id_;

  bool acked_ = false;       // the peer acknowledged our SYN, or we accepted its stream
  bool local_fin_ = false;   // we closed our side
  bool remote_fin_ = false;  // the peer closed its side
  bool reset_ = false;
  bool holds_open_slot_ = false;

  // Receiving: recv_window_ is the credit the peer still has; buffered + credit never exceed
  // recv_target_.
  boost::beast::flat_buffer recv_buf_;
  std::uint32_t recv_window_ = kInitialStreamWindow;
  std::uint32_t recv_target_ = kInitialStreamWindow;
  std::chrono::steady_clock::time_point last_update_{};  // when the last window update was queued
  boost::asio::mutable_buffer read_buf_;
  Pending read_;
  common::Deadline read_deadline_{};

  // Sending: the peer's window as granted, minus what we sent.
  std::uint64_t send_window_ = kInitialStreamWindow;
  common::ConstBuffers write_bufs_;
  Pending write_;
  common::Deadline write_deadline_{};
  bool write_on_wire_ = false;
  bool in_send_queue_ = false;
  std::array<HeaderBytes, kMaxFramesPerWrite> data_headers_{};

  boost::asio::steady_timer open_timer_;
  boost::asio::steady_timer close_timer_;
};

using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts a session over `conn` (which the session then owns). Fails only on a bad config.
  // REQUIRES: called on conn's executor.
  static common::Result<SessionPtr> Client(common::StreamPtr conn, Config cfg = {});
  static common::Result<SessionPtr> Server(common::StreamPtr conn, Config cfg = {});

  struct Private {};
  Session(Private, common::StreamPtr conn, Config cfg, bool client);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens a stream; data may be written at once, before the peer acknowledges it. Waits while
  // `accept_backlog` opened streams are unacknowledged. Fails with "session shutdown" or, after
  // the peer's go-away, "remote end is not accepting connections".
  common::Task<common::Result<StreamPtr>> OpenStream();
  // Waits for the next stream the peer opens, and acknowledges it.
  common::Task<common::Result<StreamPtr>> AcceptStream();
  // Round-trip time of one ping; fails when no answer comes within the write time-out.
  common::Task<common::Result<Duration>> Ping();
  // Tells the peer to open no more streams (go-away, normal); ours go on and open ones too.
  void GoAway();
  // Ends the session: closes the transport and ends every stream. Idempotent.
  void Close();

  bool IsClosed() const { return shutdown_; }
  // Closes when the session ends.
  common::Signal& CloseSignal() { return closed_; }
  // Why the session ended (for Close(), "session shutdown"); empty while it runs.
  const std::optional<common::Error>& Err() const { return err_; }
  std::size_t NumStreams() const { return streams_.size(); }
  const Config& config() const { return cfg_; }
  boost::asio::any_io_executor get_executor() const { return ex_; }
  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  friend class Stream;
  struct PendingPing;

  static common::Result<SessionPtr> Start(common::StreamPtr conn, Config cfg, bool client);

  common::Task<void> RecvLoop(SessionPtr self);
  common::Task<void> SendLoop(SessionPtr self);
  common::Task<void> KeepaliveLoop(SessionPtr self);
  // Ensures at least `n` unread bytes in the read buffer.
  common::Task<boost::system::error_code> Fill(std::size_t n);
  // Handles one frame whose header was just taken from the read buffer (reads its payload).
  common::Task<boost::system::error_code> HandleFrame(const Header& h);
  common::Task<boost::system::error_code> HandleStreamFrame(const Header& h);
  common::Task<boost::system::error_code> Skip(std::uint32_t n);
  boost::system::error_code HandlePing(const Header& h);
  boost::system::error_code HandleGoAway(const Header& h);
  // A stream the peer opens (`out` stays null when it is refused); an error for a protocol
  // violation.
  boost::system::error_code IncomingStream(std::uint32_t id, StreamPtr& out);
  common::Task<boost::system::error_code> WriteConn(common::ConstBuffers bufs);
  // What one write on the transport carries: control frames side by side in one piece, then
  // data frames.
  struct WriteBatch {
    static constexpr std::size_t kMaxControlFrames = 64;
    std::array<boost::asio::const_buffer, common::ConstBuffers::kMaxBuffers> parts;
    std::size_t count = 0;
    std::array<std::uint8_t, kMaxControlFrames * kHeaderSize> control;
    // The streams whose frames are in it, and their payload bytes.
    std::array<std::pair<StreamPtr, std::size_t>, common::ConstBuffers::kMaxBuffers / 2> data;
  };
  // Adds up to `max_frames` data frames of `s`'s pending write to `batch` and takes them from
  // its send window; returns the payload bytes added.
  std::size_t AppendFrames(Stream& s, std::size_t max_frames, WriteBatch& batch);

  void QueueControl(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void QueueData(const StreamPtr& s);
  void Kick();
  void RemoveStream(std::uint32_t id);
  void ReleaseOpenSlot(Stream& s);
  // Ends the session with `reason`; with `goaway`, tells the peer first.
  void Shutdown(boost::system::error_code reason, std::optional<GoAwayCode> goaway = {});
  void Log(std::string_view line) const;

  const boost::asio::any_io_executor ex_;
  const common::StreamPtr conn_;
  const Config cfg_;
  const bool client_;

  bool shutdown_ = false;
  std::optional<common::Error> err_;
  common::Signal closed_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  std::uint64_t next_id_;

  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  // Streams opened by the peer and not accepted yet.
  boost::asio::experimental::channel<void(boost::system::error_code, StreamPtr)> accept_ch_;
  // One token per unacknowledged stream we opened; full means OpenStream waits.
  boost::asio::experimental::channel<void(boost::system::error_code)> open_slots_;

  // Writer queue: control headers go first, then streams with data to send, in turn.
  std::deque<HeaderBytes> control_;
  std::deque<StreamPtr> send_queue_;
  boost::asio::experimental::channel<void(boost::system::error_code)> kick_;
  std::optional<HeaderBytes> final_frame_;  // the go-away to write before closing
  WriteBatch batch_;                        // the writer's

  // Reader buffer, left uninitialised so that only the pages data has reached take memory.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  std::uint32_t next_ping_id_ = 0;
  std::map<std::uint32_t, std::shared_ptr<PendingPing>> pings_;
  boost::asio::steady_timer keepalive_timer_;
};

}  // namespace trllib::yamux

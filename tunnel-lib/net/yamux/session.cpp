// The session half of the yamux implementation: the reader, the writer, keep-alive, opening and
// accepting streams, and the end of the session.
#include "tunnel-lib/net/yamux/session.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>

#include "common/async/task.h"
#include "common/async/tuple_token.h"

namespace trllib::yamux {

namespace asio = boost::asio;
using boost::system::error_code;
using common::kTuple;
using common::Result;
using common::Task;

namespace {

// Reads from the transport go through this much buffer, so that small frames cost no read each.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Tells RecvLoop which errors earn the peer a go-away with the protocol-error code. The category
// is compared first because the number of an error from another category can coincide with an Errc
// value. Go-aways received from the peer fall to the default, so they are not answered with
// another one.
bool IsProtocolError(error_code ec) {
  if (ec.category() != Category()) return false;
  switch (static_cast<Errc>(ec.value())) {
    case Errc::kInvalidVersion:
    case Errc::kInvalidMsgType:
    case Errc::kDuplicateStream:
    case Errc::kRecvWindowExceeded:
    case Errc::kInvalidStreamId:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One ping in flight. Its timer is both the time-out and the wake-up: HandlePing sets `acked` and
// cancels the timer, while Shutdown cancels it with `acked` still false, which lets Ping tell the
// two apart.
struct Session::PendingPing {
  explicit PendingPing(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool acked = false;
};

Result<void> VerifyConfig(const Config& cfg) {
  auto bad = [](const char* what) {
    return common::Wrap(MakeError(Errc::kInvalidConfig).text(), common::Error(what));
  };
  // The constructor casts this value to size_t as the capacity of two channels, so a negative one
  // must not get past here.
  if (cfg.accept_backlog <= 0) return bad("backlog must be positive");
  if (cfg.enable_keepalive && cfg.keepalive_interval <= Duration::zero()) {
    return bad("keep-alive interval must be positive");
  }
  if (cfg.connection_write_timeout <= Duration::zero()) {
    return bad("connection write timeout must be positive");
  }
  // A limit equal to kInitialStreamWindow passes. Streams then start at the limit and their window
  // is never widened.
  if (cfg.max_stream_window_size < kInitialStreamWindow) {
    return bad("MaxStreamWindowSize must be larger than 262144");
  }
  return {};
}

Result<SessionPtr> Session::Client(common::StreamPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<SessionPtr> Session::Server(common::StreamPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

// The session must already be owned by a shared_ptr here: each task receives a copy, so the object
// outlives its last running loop even when the caller drops its own pointer.
Result<SessionPtr> Session::Start(common::StreamPtr conn, Config cfg, bool client) {
  if (auto ok = VerifyConfig(cfg); !ok) return ok.error();
  auto s = std::make_shared<Session>(Private{}, std::move(conn), std::move(cfg), client);
  common::Spawn(s->ex_, s->RecvLoop(s));
  common::Spawn(s->ex_, s->SendLoop(s));
  if (s->cfg_.enable_keepalive) common::Spawn(s->ex_, s->KeepaliveLoop(s));
  return s;
}

// The executor is read from `conn` before the pointer is moved into conn_. This relies on ex_
// being declared ahead of conn_, and likewise cfg_ ahead of the channels sized from it. Ids step
// by two, so a client opens 1, 3, 5 and a server 2, 4, 6.
Session::Session(Private, common::StreamPtr conn, Config cfg, bool client)
    : ex_(conn->get_executor()),
      conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      client_(client),
      next_id_(client ? 1 : 2),
      accept_ch_(ex_, static_cast<std::size_t>(cfg_.accept_backlog)),
      open_slots_(ex_, static_cast<std::size_t>(cfg_.accept_backlog)),
      kick_(ex_, 1),
      keepalive_timer_(ex_) {}

Session::~Session() = default;

void Session::Log(std::string_view line) const {
  if (cfg_.log_output) cfg_.log_output(line);
}

// ---- opening and accepting

Task<Result<StreamPtr>> Session::OpenStream() {
  if (shutdown_) co_return MakeError(Errc::kSessionShutdown);
  if (remote_goaway_) co_return MakeError(Errc::kRemoteGoAway);
  // Puts one token into the channel, and suspends while accept_backlog tokens are already there.
  // The session may end or the peer may send a go-away meanwhile, so both conditions are tested
  // again below.
  auto [ec] = co_await open_slots_.async_send(error_code{}, kTuple);
  if (shutdown_) co_return MakeError(Errc::kSessionShutdown);
  if (ec) co_return common::Error::FromCode(ec);
  // Tokens are interchangeable, so taking any one out returns ours. Each failure between here and
  // the creation of the stream has to call this, or the backlog shrinks for good.
  auto give_back = [this] { open_slots_.try_receive([](error_code) {}); };
  if (remote_goaway_) {
    give_back();
    co_return MakeError(Errc::kRemoteGoAway);
  }
  // next_id_ is 64 bits wide so that it can pass the last id instead of wrapping to used ones: a
  // client's last id is 4294967295, the next value 4294967297 fails this test.
  if (next_id_ > std::numeric_limits<std::uint32_t>::max()) {
    give_back();
    co_return MakeError(Errc::kStreamsExhausted);
  }
  const auto id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  auto s = std::make_shared<Stream>(Stream::Private{}, shared_from_this(), id);
  // From here the token belongs to the stream, and ReleaseOpenSlot gives it back on an ACK or a
  // reset.
  s->holds_open_slot_ = true;
  streams_.emplace(id, s);
  // Queued before the caller gets the stream, so whatever it writes lines up behind the SYN. The
  // delta of 0 leaves the peer with the initial window.
  QueueControl(FrameType::kWindowUpdate, kFlagSYN, id, 0);
  if (cfg_.stream_open_timeout > Duration::zero()) {
    s->open_timer_.expires_after(cfg_.stream_open_timeout);
    // The weak pointer keeps the timer from prolonging the life of the stream, and through it of
    // the session. An expiry already queued when the timer is cancelled still arrives without an
    // error, hence the checks of the stream's state.
    s->open_timer_.async_wait([weak = std::weak_ptr<Stream>(s)](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->acked_ || s->reset_ || s->session_->shutdown_) return;
      s->session_->Log("[ERR] yamux: aborted stream open (stream " + std::to_string(s->id_) +
                       "): no acknowledgement from the peer");
      s->session_->Shutdown(Errc::kStreamOpenTimeout);
    });
  }
  co_return s;
}

Task<Result<StreamPtr>> Session::AcceptStream() {
  if (shutdown_) co_return MakeError(Errc::kSessionShutdown);
  auto [ec, s] = co_await accept_ch_.async_receive(kTuple);
  if (shutdown_) co_return MakeError(Errc::kSessionShutdown);
  if (ec || !s) co_return common::Error::FromCode(ec);
  // The peer may have reset the stream while it sat in the backlog. It is still handed out, with
  // its operations failing, but no ACK is sent for it.
  if (!s->reset_ && !s->acked_) {
    s->acked_ = true;
    s->SendControl(kFlagACK, 0);
  }
  co_return s;
}

// Has three outcomes: an error ends the session, no error with `out` null means the stream was
// refused with RST, and otherwise `out` is the new stream, already queued for AcceptStream.
error_code Session::IncomingStream(std::uint32_t id, StreamPtr& out) {
  // True when the id has the parity we use ourselves. On a client, id 3 gives true == true and is
  // rejected, id 4 gives true == false and goes on.
  const bool ours = client_ == (id % 2 == 1);
  if (id == 0 || ours) {
    Log("[ERR] yamux: the peer opened stream " + std::to_string(id) + " outside its id space");
    return Errc::kInvalidStreamId;
  }
  if (streams_.count(id) != 0) {
    Log("[ERR] yamux: duplicate stream declared: " + std::to_string(id));
    return Errc::kDuplicateStream;
  }
  if (local_goaway_) {
    QueueControl(FrameType::kWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  auto s = std::make_shared<Stream>(Stream::Private{}, shared_from_this(), id);
  // Tried before the stream enters the table, so a full backlog leaves no entry behind.
  if (!accept_ch_.try_send(error_code{}, s)) {
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    s->reset_ = true;
    QueueControl(FrameType::kWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  streams_.emplace(id, s);
  out = std::move(s);
  return {};
}

void Session::RemoveStream(std::uint32_t id) { streams_.erase(id); }

// The ACK, a reset by the peer and a local Reset() all come through here. The flag lets just the
// first of them take a token; a second removal would free the slot of another stream. Taking the
// token lets a waiting OpenStream proceed.
void Session::ReleaseOpenSlot(Stream& s) {
  if (!s.holds_open_slot_) return;
  s.holds_open_slot_ = false;
  open_slots_.try_receive([](error_code) {});
}

void Session::GoAway() {
  if (shutdown_ || local_goaway_) return;
  local_goaway_ = true;
  QueueControl(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kNormal));
}

// ---- keep-alive

Task<Result<Duration>> Session::Ping() {
  if (shutdown_) co_return MakeError(Errc::kSessionShutdown);
  const std::uint32_t id = next_ping_id_++;
  auto p = std::make_shared<PendingPing>(ex_);
  p->timer.expires_after(cfg_.connection_write_timeout);
  pings_[id] = p;
  QueueControl(FrameType::kPing, kFlagSYN, 0, id);
  // The clock starts when the ping is queued, so the result includes the time the frame waits
  // behind a write in progress.
  const auto start = std::chrono::steady_clock::now();
  auto [ec] = co_await p->timer.async_wait(kTuple);
  pings_.erase(id);
  // Tested first, so an answer that arrived counts even if the timer also ran out or the session
  // ended before this coroutine resumed.
  if (p->acked) co_return std::chrono::steady_clock::now() - start;
  if (shutdown_) co_return MakeError(Errc::kSessionShutdown);
  if (ec) co_return common::Error::FromCode(ec);
  co_return MakeError(Errc::kKeepAliveTimeout);
}

// The interval starts anew after each answer. With the defaults, a peer that falls silent right
// after an answer is noticed after about 40 seconds: 30 until the next ping, then 10 waiting for
// it.
Task<void> Session::KeepaliveLoop(SessionPtr /*keep alive*/) {
  for (;;) {
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    co_await keepalive_timer_.async_wait(kTuple);
    if (shutdown_) co_return;
    auto rtt = co_await Ping();
    if (shutdown_) co_return;
    if (!rtt) {
      Log("[ERR] yamux: keepalive failed: " + rtt.error().text());
      Shutdown(Errc::kKeepAliveTimeout);
      co_return;
    }
  }
}

// ---- reader

Task<error_code> Session::Fill(std::size_t n) {
  // `n` must not exceed kReadBufferSize, or the loop below could never reach it. Callers ask for
  // one header or one byte.
  if (rend_ - rpos_ >= n) co_return error_code{};
  // Moves the unread bytes to the front to make room. With 5 unread bytes at offset 65531 they go
  // to offset 0, and the next read has 65531 bytes of space instead of none.
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    auto [ec, got] = co_await conn_->async_read_some(
        asio::buffer(rbuf_.get() + rend_, kReadBufferSize - rend_), kTuple);
    // Counted before the error is examined, so bytes delivered together with an error are not lost
    // from the buffer's bookkeeping.
    rend_ += got;
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Discards payload piecewise, since it can be larger than the buffer. For 100000 bytes with a full
// buffer of 65536, the first round leaves 34464 to fetch.
Task<error_code> Session::Skip(std::uint32_t n) {
  while (n > 0) {
    if (auto ec = co_await Fill(1)) co_return ec;
    const std::size_t take = std::min<std::size_t>(n, rend_ - rpos_);
    rpos_ += take;
    n -= static_cast<std::uint32_t>(take);
  }
  co_return error_code{};
}

Task<void> Session::RecvLoop(SessionPtr /*keep alive*/) {
  rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  error_code ec;
  for (;;) {
    if ((ec = co_await Fill(kHeaderSize))) break;
    // Decoded into a copy, because reading the payload may move or overwrite the buffer the header
    // came from.
    const Header h = DecodeHeader(rbuf_.get() + rpos_);
    rpos_ += kHeaderSize;
    // HandleFrame has to consume the whole payload before it returns success; the next header is
    // expected exactly at rpos_.
    if ((ec = co_await HandleFrame(h))) break;
  }
  // Whoever ended the session has recorded the reason, and the read error is just the result of
  // the closed transport.
  if (shutdown_) co_return;
  if (IsProtocolError(ec)) {
    Shutdown(ec, GoAwayCode::kProtocolError);
  } else {
    if (ec.category() != Category()) Log("[ERR] yamux: Failed to read header: " + ec.message());
    Shutdown(ec);
  }
}

Task<error_code> Session::HandleFrame(const Header& h) {
  if (auto ec = ValidateHeader(h)) {
    Log("[ERR] yamux: " + ec.message() + ": version " + std::to_string(h.version) + ", type " +
        std::to_string(static_cast<int>(h.type)));
    co_return ec;
  }
  switch (h.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      co_return co_await HandleStreamFrame(h);
    case FrameType::kPing:
      co_return HandlePing(h);
    case FrameType::kGoAway:
      co_return HandleGoAway(h);
  }
  co_return error_code(Errc::kInvalidMsgType);
}

Task<error_code> Session::HandleStreamFrame(const Header& h) {
  const bool data = h.type == FrameType::kData;
  StreamPtr s;
  bool refused = false;
  if (h.Has(kFlagSYN)) {
    if (auto ec = IncomingStream(h.stream_id, s)) co_return ec;
    refused = !s;
  } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
    // This copy keeps the stream alive across the waits below, even if it is reset and leaves the
    // table meanwhile.
    s = it->second;
  }
  if (!s) {
    // Frames for streams that ended (or that we refused) are still in flight: drop them.
    // Window updates for unknown streams are ignored.
    if (!data || h.length == 0) co_return error_code{};
    if (!refused) {
      Log("[WARN] yamux: frame for missing stream: " + std::to_string(h.stream_id));
    }
    // The payload has to be read even though nobody wants it, or its bytes would be taken for the
    // next header.
    co_return co_await Skip(h.length);
  }
  if (!data) {
    // In a window update the length is credit, and no payload follows the header.
    s->OnWindowUpdate(h.length);
    s->OnFlags(h.flags);
    co_return error_code{};
  }
  // Checked once for the whole frame, before any of it is delivered. Nothing but this reader
  // lowers recv_window_, so the subtractions in OnData cannot underflow. With 262144 left, a frame
  // of 262144 passes and one of 262145 ends the session. Reset or finished streams are exempt, as
  // OnData drops their bytes.
  if (h.length > s->recv_window_ && !s->reset_ && !s->remote_fin_) {
    Log("[ERR] yamux: receive window exceeded (stream: " + std::to_string(h.stream_id) +
        ", remain: " + std::to_string(s->recv_window_) + ", recv: " + std::to_string(h.length) +
        ")");
    co_return error_code(Errc::kRecvWindowExceeded);
  }
  // Handled ahead of the payload, so the open timer stops and the slot is freed without waiting
  // for the rest of the frame.
  if (h.Has(kFlagACK)) s->OnFlags(kFlagACK);
  std::uint32_t remaining = h.length;
  while (remaining > 0) {
    if (auto ec = co_await Fill(1)) co_return ec;
    const std::size_t take = std::min<std::size_t>(remaining, rend_ - rpos_);
    s->OnData(rbuf_.get() + rpos_, take);
    rpos_ += take;
    remaining -= static_cast<std::uint32_t>(take);
  }
  // FIN and RST take effect after the payload. Set earlier, they would make OnData discard the
  // bytes of this same frame.
  s->OnFlags(h.flags & ~kFlagACK);
  co_return error_code{};
}

error_code Session::HandlePing(const Header& h) {
  if (h.Has(kFlagSYN)) {
    QueueControl(FrameType::kPing, kFlagACK, 0, h.length);
  } else if (h.Has(kFlagACK)) {
    if (auto it = pings_.find(h.length); it != pings_.end()) {
      // Set before the cancel, since Ping reads it on waking. Answers to pings that already timed
      // out find no entry and are ignored.
      it->second->acked = true;
      it->second->timer.cancel();
    }
  }
  return {};
}

error_code Session::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal:
      // Makes OpenStream fail from now on; streams already open continue. The other codes return
      // an error, which ends the session.
      remote_goaway_ = true;
      return {};
    case GoAwayCode::kProtocolError:
      Log("[ERR] yamux: received protocol error go away");
      return Errc::kProtocolErrorGoAway;
    case GoAwayCode::kInternalError:
      Log("[ERR] yamux: received internal error go away");
      return Errc::kInternalErrorGoAway;
  }
  Log("[ERR] yamux: received unexpected go away: " + std::to_string(h.length));
  return Errc::kUnexpectedGoAway;
}

// ---- writer

void Session::Kick() { kick_.try_send(error_code{}); }

void Session::QueueControl(FrameType type, std::uint16_t flags, std::uint32_t id,
                           std::uint32_t length) {
  if (shutdown_) return;
  control_.push_back(EncodeHeader(Header{kProtoVersion, type, flags, id, length}));
  // The channel holds one wake-up, and a further one is dropped without harm because the writer
  // looks at both queues after each wake-up.
  Kick();
}

// Callers test in_send_queue_ first, so a stream has at most one place in line.
void Session::QueueData(const StreamPtr& s) {
  if (shutdown_) return;
  s->in_send_queue_ = true;
  send_queue_.push_back(s);
  Kick();
}

Task<error_code> Session::WriteConn(common::ConstBuffers bufs) {
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + cfg_.connection_write_timeout);
  auto [ec, n] = co_await asio::async_write(*conn_, bufs, kTuple);
  // After the session has ended, a failed write is expected and must not be reported as a new
  // cause.
  if (ec && !shutdown_) {
    Log("[ERR] yamux: Failed to write to the transport: " + ec.message());
    Shutdown(ec == asio::error::timed_out ? error_code(Errc::kConnectionWriteTimeout) : ec);
  }
  co_return ec;
}

// Cuts the pending write into frames that point at the caller's buffers without copying. With a
// window of 1000 and buffers of 600 and 700 bytes, and kMaxDataFrame at least 1000, one frame
// takes 600 + 400, uses three parts, and the write completes with 1000 of the 1300 bytes.
std::size_t Session::AppendFrames(Stream& s, std::size_t max_frames, WriteBatch& batch) {
  auto& parts = batch.parts;
  std::size_t sent = 0;
  auto buf = s.write_bufs_.begin();
  std::size_t offset = 0;  // into *buf
  std::uint64_t window = s.send_window_;
  for (std::size_t f = 0; f < max_frames && window > 0 && buf != s.write_bufs_.end(); ++f) {
    // A frame needs its header and at least one payload piece.
    if (batch.count + 2 > parts.size()) break;
    // The header's place is reserved now and filled in below, because the length is known only
    // once the pieces are gathered.
    const std::size_t header_at = batch.count++;
    std::size_t frame = 0;
    const std::size_t limit = std::min<std::uint64_t>(window, kMaxDataFrame);
    while (frame < limit && buf != s.write_bufs_.end() && batch.count < parts.size()) {
      const std::size_t take = std::min(limit - frame, buf->size() - offset);
      parts[batch.count++] =
          asio::const_buffer(static_cast<const char*>(buf->data()) + offset, take);
      frame += take;
      offset += take;
      if (offset == buf->size()) {
        ++buf;
        offset = 0;
      }
    }
    // The header lives in the stream, one per frame, and must stay unchanged until the transport
    // write is over. `max_frames` may not exceed kMaxFramesPerWrite, the size of this array.
    EncodeHeader(
        Header{kProtoVersion, FrameType::kData, 0, s.id_, static_cast<std::uint32_t>(frame)},
        s.data_headers_[f].data());
    parts[header_at] = asio::buffer(s.data_headers_[f]);
    sent += frame;
    window -= frame;
  }
  s.send_window_ -= sent;
  return sent;
}

Task<void> Session::SendLoop(SessionPtr /*keep alive*/) {
  // Each write carries the queued control frames first, then one data frame from each stream
  // in turn (several frames when one stream sends alone), headers and payloads together. Data
  // leaves only behind every control frame queued before it: a new stream's SYN may be among
  // them, and the peer drops data for a stream it has not seen open.
  WriteBatch& batch = batch_;
  while (!shutdown_) {
    if (control_.empty() && send_queue_.empty()) {
      co_await kick_.async_receive(kTuple);
      continue;
    }
    batch.parts = {};
    batch.count = 0;
    std::size_t controls = 0;
    while (controls < WriteBatch::kMaxControlFrames && !control_.empty()) {
      std::memcpy(batch.control.data() + controls * kHeaderSize, control_.front().data(),
                  kHeaderSize);
      control_.pop_front();
      ++controls;
    }
    if (controls > 0) {
      batch.parts[batch.count++] = asio::buffer(batch.control.data(), controls * kHeaderSize);
    }
    std::size_t streams = 0;
    // Control frames left over keep data out of this write. With 70 queued, the first write
    // carries 64 and no data, the second the other 6 and then data.
    while (control_.empty() && streams < batch.data.size() &&
           batch.count + 2 <= batch.parts.size() && !send_queue_.empty()) {
      StreamPtr s = std::move(send_queue_.front());
      send_queue_.pop_front();
      s->in_send_queue_ = false;
      // The entry may be stale: the write may have timed out or been closed while queued. Skipping
      // is harmless, as a new write or a window update queues the stream again.
      if (!s->write_.handler || s->write_on_wire_ || s->send_window_ == 0) continue;
      const bool alone = streams == 0 && send_queue_.empty();
      const std::size_t sent = AppendFrames(*s, alone ? kMaxFramesPerWrite : 1, batch);
      // From here the transport reads the caller's buffers, so time-outs, Close() and resets leave
      // the completion of this write to the loop below.
      s->write_on_wire_ = true;
      batch.data[streams++] = {std::move(s), sent};
    }
    const error_code ec = co_await WriteConn(common::ConstBuffers(batch.parts));
    for (std::size_t i = 0; i < streams; ++i) {
      // Each stream goes to the back of the line: its next write queues it again.
      auto& [s, sent] = batch.data[i];
      s->write_on_wire_ = false;
      if (ec) {
        s->Finish(s->write_, Errc::kSessionShutdown, 0);
      } else {
        s->Finish(s->write_, {}, sent);
      }
      // The batch is a member of the session and the stream holds the session; a reference kept
      // here would tie the two into a cycle.
      s.reset();
    }
    if (ec) break;
  }
  if (final_frame_) co_await WriteConn(common::ConstBuffers(asio::buffer(*final_frame_)));
  conn_->Close();
}

// ---- the end

void Session::Close() {
  Shutdown(Errc::kSessionShutdown);
  // Also when the session already ended and its writer still tries to send a go-away over a
  // stalled transport.
  conn_->Close();
}

void Session::Shutdown(error_code reason, std::optional<GoAwayCode> goaway) {
  if (shutdown_) return;
  // Set before anything is torn down, so QueueControl and QueueData ignore calls made from here on
  // and the first reason stays in err_.
  shutdown_ = true;
  err_ = ToError(reason);
  auto streams = std::move(streams_);
  streams_.clear();
  send_queue_.clear();
  control_.clear();
  for (auto& [id, s] : streams) s->OnSessionEnd();
  // Streams nobody accepted hold the session; let go of them.
  while (accept_ch_.try_receive([](error_code, StreamPtr s) {
    if (s) s->OnSessionEnd();
  })) {
  }
  // Closing the channels wakes coroutines waiting in AcceptStream and OpenStream, which then see
  // shutdown_.
  accept_ch_.close();
  open_slots_.close();
  // The entries stay in the map; each waiting Ping erases its own when it resumes.
  for (auto& [id, p] : pings_) p->timer.cancel();
  keepalive_timer_.cancel();
  if (goaway) {
    // The writer sends it after the frame it may be writing, then closes the transport.
    final_frame_ = EncodeHeader(
        Header{kProtoVersion, FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(*goaway)});
  } else {
    conn_->Close();
  }
  // Wakes an idle writer, which leaves its loop and sends the final frame if there is one.
  kick_.close();
  closed_.Close();
}

}  // namespace trllib::yamux

/*
 * Carries stream reads and writes over a KCP control block, with error correction between it and a
 * UDP socket. Written bytes enter the control block through SendSome and come back as datagrams in
 * Output, which queues them on the socket until it is flushed. Received datagrams go through the
 * error-correction decoder into the control block; AfterInput then completes parked operations and
 * sets the timer. A listener feeds its sessions from one socket by sender address and wakes them
 * after each batch. `failed_` still lets buffered data be read, whereas `closed_` ends everything.
 */
#include "tunnel-lib/net/kcp/session.h"

#include <sys/random.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "common/async/tuple_token.h"
#include "common/host_port.h"
#include "tunnel-lib/net/udp/datagram_socket.h"
#include "tunnel-lib/net/udp/dial.h"

namespace trllib::net::kcp {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Passed;
using common::PostCompletion;
using common::Result;
using common::Task;
using net::udp::DatagramSocket;
using udp = asio::ip::udp;

namespace {

// Receive batches taken per wake-up before other work gets a turn.
constexpr int kBatchesPerWake = 16;

class KcpCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kcp"; }
  std::string message(int ev) const override {
    // There is no default label: a value outside the enum falls through to the text after the
    // switch.
    switch (static_cast<Errc>(ev)) {
      case Errc::kDeadLink:
        return "kcp: connection timed out: peer stopped acknowledging";
      case Errc::kClosed:
        return "kcp: session closed";
      case Errc::kListenerClosed:
        return "kcp: listener closed";
    }
    return "kcp: unknown error";
  }
};

// Put together byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00
// gives 513.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Signed distance from b to a on a millisecond clock that wraps at 32 bits: Diff(5, 0xfffffffb) is
// 10, where a plain comparison would call 5 the earlier time. It holds while the two are less than
// 2^31 ms apart, about 24 days.
std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

Config BlockConfig(const SessionConfig& cfg) {
  Config c;
  c.mtu = cfg.mtu;
  // Keeps space for the FEC header in each datagram the control block builds, so Output can pass
  // one and the same span to the encoder and the socket.
  c.reserved = kFecDataOverhead;
  c.snd_wnd = cfg.snd_wnd;
  c.rcv_wnd = cfg.rcv_wnd;
  c.nodelay = cfg.nodelay;
  c.interval = cfg.interval;
  c.fast_resend = cfg.fast_resend;
  return c;
}

void SetBuffers(udp::socket& s, int bytes) {
  // The result is ignored on purpose of the overload: a refused size leaves the socket working
  // with the buffers it had.
  error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  s.set_option(asio::socket_base::send_buffer_size(bytes), ec);
}

}  // namespace

const boost::system::error_category& Category() {
  // One object for the whole program, because error codes compare their categories by identity.
  static const KcpCategory category;
  return category;
}

std::string EndpointText(const udp::endpoint& ep) {
  return common::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::size_t EndpointHash::operator()(const udp::endpoint& ep) const {
  const auto& a = ep.address();
  std::size_t h = ep.port();
  // With a 64-bit size_t the address sits above the 16 port bits, so two IPv4 endpoints never
  // share a hash. The IPv6 path below folds 16 bytes and can collide; the table's equality check
  // settles that.
  if (a.is_v4()) return h ^ (std::size_t{a.to_v4().to_uint()} << 16);
  const auto bytes = a.to_v6().to_bytes();
  for (auto b : bytes) h = h * 131 + b;
  return h;
}

// ---- Session ----

Session::Session(Private, std::shared_ptr<DatagramSocket> socket, udp::endpoint remote,
                 std::uint32_t conv, const SessionConfig& cfg, std::weak_ptr<Listener> listener,
                 bool dialled)
    : ex_(socket->socket().get_executor()),
      socket_(std::move(socket)),
      remote_(std::move(remote)),
      listener_(std::move(listener)),
      dialled_(dialled),
      start_(std::chrono::steady_clock::now()),
      local_text_(EndpointText(socket_->LocalEndpoint())),
      remote_text_(EndpointText(remote_)),
      kcp_(
          conv, BlockConfig(cfg), [this](std::span<std::uint8_t> d) { Output(d); },
          [this] { return static_cast<std::uint32_t>(NowMs()); }),
      timer_(ex_),
      read_(ex_),
      write_(ex_) {}

Session::~Session() {
  // An accepted session shares the listener's socket with other peers and must leave it open.
  if (dialled_) socket_->Close();
}

// Counted from the session's creation. The control block gets the low 32 bits, which wrap after
// about 49 days, so its times are compared with Diff; the decoder gets the full value.
std::int64_t Session::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

void Session::Output(std::span<std::uint8_t> datagram) {
  // Encoding comes first, as it takes the datagram as writable bytes; the parity follows the data
  // it protects. Nothing is sent here: whoever drove the control block flushes the socket
  // afterwards.
  const auto parity = enc_.Encode(datagram);
  socket_->Queue(datagram, remote_);
  for (const auto& p : parity) socket_->Queue(p, remote_);
}

void Session::Input(std::span<const std::uint8_t> datagram) {
  // Anything shorter than kOverhead cannot hold a segment header.
  if (closed_ || failed_ || datagram.size() < kOverhead) return;
  dec_.Decode(datagram, NowMs(), [this](std::span<const std::uint8_t> bytes, bool recovered) {
    // The second argument tells the control block whether these bytes came off the wire or were
    // rebuilt from parity. The result tells the decoder whether they parsed as KCP.
    return kcp_.Input(bytes, !recovered) == InputStatus::kOk;
  });
}

void Session::AfterInput() {
  if (closed_ || failed_) return;
  // Arm comes last because both wake-ups can change when the control block next has work: a read
  // may reopen the receive window and a write queues segments.
  WakeReader();
  WakeWriter();
  Arm();
}

void Session::StartReading() {
  socket_->AsyncWaitReadable([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void Session::OnReadable(error_code ec) {
  if (closed_ || failed_) return;
  if (ec) {
    // An aborted wait means the wait was cancelled, not that the socket broke.
    if (ec != asio::error::operation_aborted) Fail(ec);
    return;
  }
  for (int round = 0; round < kBatchesPerWake; ++round) {
    error_code err;
    const std::size_t n = socket_->Receive(err);
    for (std::size_t i = 0; i < n; ++i) Input(socket_->Datagram(i));
    // Before `err` is looked at, so that datagrams received ahead of a socket error still count.
    AfterInput();
    socket_->Flush();
    if (err) return Fail(err);
    if (closed_ || failed_) return;
    // A batch that is not full means the socket was drained; later arrivals trigger the wait set
    // below.
    if (n < DatagramSocket::kBatch) break;
  }
  StartReading();
}

void Session::Arm() {
  if (closed_ || failed_) return;
  const auto due = kcp_.Check();
  if (!due) return;  // idle; a timer still set finds nothing to do and is not set again
  // The timer is only ever moved earlier. Set for 120, a due time of 140 changes nothing, since
  // OnTimer arms again after 120; a due time of 100 replaces it.
  if (timer_armed_ && Diff(*due, armed_at_) >= 0) return;
  timer_armed_ = true;
  armed_at_ = *due;
  // A due time already past gives a negative distance, taken as "at once".
  const std::int32_t delay = std::max(0, Diff(*due, static_cast<std::uint32_t>(NowMs())));
  timer_.expires_after(std::chrono::milliseconds(delay));
  // Setting a new expiry cancels the old wait, but a handler already queued still runs. Its older
  // generation number gives it away: if wait 7 was queued when wait 8 was set, 7 returns without
  // touching `timer_armed_`. This is why the error code can be ignored.
  timer_.async_wait([weak = weak_from_this(), gen = ++timer_generation_](error_code) {
    auto self = weak.lock();
    if (!self || gen != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->OnTimer();
  });
}

void Session::OnTimer() {
  if (closed_ || failed_) return;
  kcp_.Update();
  if (kcp_.IsDeadLink()) {
    // What Update queued must leave now, because Fail closes a dialled session's socket.
    socket_->Flush();
    return Fail(Errc::kDeadLink);
  }
  // Ahead of the flush, so that datagrams this write produces leave with the others.
  WakeWriter();
  socket_->Flush();
  Arm();
}

// The first failure stays; later ones are ignored. An accepted session remains in the listener's
// table until it is closed, and until then datagrams of its conversation are dropped by Input.
void Session::Fail(error_code ec) {
  if (closed_ || failed_) return;
  failed_ = ec;
  ++timer_generation_;
  timer_armed_ = false;
  timer_.cancel();
  Finish(write_, ec, 0);
  WakeReader();  // what had arrived first, then the error
  if (dialled_) socket_->Close();
}

// Goes through Fail and not Close, so a reader can still collect what had arrived before it sees
// the error.
void Session::EndWithListener() { Fail(Errc::kListenerClosed); }

std::size_t Session::Room() const {
  const std::size_t cap = std::min(kcp_.SendWindow(), kcp_.RemoteWindow());
  const std::size_t waiting = kcp_.WaitSnd();
  // The peer may shrink its window below what is already waiting; the test keeps the unsigned
  // difference from wrapping. Windows of 128 and 512 with 100 segments waiting leave 28; a cap of
  // 10 with 12 waiting leaves 0.
  return waiting < cap ? cap - waiting : 0;
}

std::size_t Session::SendSome(const common::ConstBuffers& buffers) {
  // Room is counted in segments, the budget in bytes. With room for 2 segments of 1000 bytes,
  // buffers of 1500 and 800 give up 1500 and 500; the result is 2000 and the caller has to offer
  // the remaining 300 again.
  std::size_t budget = Room() * kcp_.Mss();
  std::size_t taken = 0;
  for (const auto& b : buffers) {
    if (budget == 0) break;
    const std::size_t n = std::min(b.size(), budget);
    kcp_.Send(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), n));
    budget -= n;
    taken += n;
    if (n < b.size()) break;
  }
  return taken;
}

void Session::WakeReader() {
  if (!read_.handler) return;
  // A wait reports readiness only: it consumes nothing and completes without an error even on a
  // failed session, whose error the next read returns.
  if (wait_only_) {
    if (kcp_.PeekSize() > 0 || failed_) Finish(read_, {}, 0);
    return;
  }
  if (kcp_.PeekSize() > 0) {
    const std::size_t n = kcp_.Recv(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(read_buf_.data()), read_buf_.size()));
    Finish(read_, {}, n);
  } else if (failed_) {
    Finish(read_, failed_, 0);
  }
}

void Session::WakeWriter() {
  if (!write_.handler) return;
  if (failed_) return Finish(write_, failed_, 0);
  if (Room() == 0) return;
  // One segment of room is enough to complete the write, possibly with fewer bytes than were
  // offered.
  Finish(write_, {}, SendSome(write_bufs_));
}

// ---- Stream operations ----

void Session::Finish(Pending& p, error_code ec, std::size_t n) { p.Finish(ex_, ec, n); }

void Session::Park(Pending& p, IoHandler handler, common::Deadline deadline, bool is_read) {
  p.Park(std::move(handler), deadline, weak_from_this(),
         [is_read](Session& self, error_code ec) { self.Expire(is_read, ec); });
}

void Session::ArmDeadline(Pending& p, common::Deadline deadline, bool is_read) {
  p.Arm(deadline, weak_from_this(),
        [is_read](Session& self, error_code ec) { self.Expire(is_read, ec); });
}

// Ends the parked operation only; the session lives on, and a later read or write can succeed
// under a new deadline.
void Session::Expire(bool is_read, error_code ec) { Finish(is_read ? read_ : write_, ec, 0); }

void Session::SetReadDeadline(common::Deadline deadline) {
  // Kept for operations still to come, and applied at once to one that is already parked.
  read_deadline_ = deadline;
  if (!read_.handler) return;
  if (Passed(deadline)) return Expire(true, asio::error::timed_out);
  ArmDeadline(read_, deadline, true);
}

void Session::SetWriteDeadline(common::Deadline deadline) {
  write_deadline_ = deadline;
  if (!write_.handler) return;
  if (Passed(deadline)) return Expire(false, asio::error::timed_out);
  ArmDeadline(write_, deadline, false);
}

void Session::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  // One read or wait at a time. The order of the tests is the contract: a closed session or a
  // passed deadline wins over buffered data, and buffered data wins over a failure.
  if (read_.handler) return PostCompletion(ex_, std::move(handler), asio::error::in_progress, 0);
  if (closed_) return PostCompletion(ex_, std::move(handler), Errc::kClosed, 0);
  if (Passed(read_deadline_))
    return PostCompletion(ex_, std::move(handler), asio::error::timed_out, 0);
  if (buffer.size() == 0) return PostCompletion(ex_, std::move(handler), {}, 0);
  if (kcp_.PeekSize() > 0) {
    const std::size_t n = kcp_.Recv(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    PostCompletion(ex_, std::move(handler), {}, n);
    // Reading may have reopened the receive window, which the peer must hear of.
    Arm();
    return;
  }
  if (failed_) return PostCompletion(ex_, std::move(handler), failed_, 0);
  // Refers to the caller's memory without owning it, so that memory must stay valid until the
  // handler has run.
  read_buf_ = buffer;
  wait_only_ = false;
  Park(read_, std::move(handler), read_deadline_, true);
}

std::size_t Session::TryReadSome(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  if (closed_) {
    ec = Errc::kClosed;
    return 0;
  }
  if (Passed(read_deadline_)) {
    ec = asio::error::timed_out;
    return 0;
  }
  if (kcp_.PeekSize() > 0) {
    const std::size_t n = kcp_.Recv(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    // As in AsyncReadSome, the read may have given the control block a window update to send.
    Arm();
    return n;
  }
  if (buffer.size() == 0) return 0;
  // The failure shows only once the buffered data is used up; until then an empty session says
  // would_block.
  ec = failed_ ? failed_ : error_code(asio::error::would_block);
  return 0;
}

void Session::AsyncWaitReadable(IoHandler handler) {
  if (read_.handler) return PostCompletion(ex_, std::move(handler), asio::error::in_progress, 0);
  if (closed_) return PostCompletion(ex_, std::move(handler), Errc::kClosed, 0);
  if (Passed(read_deadline_))
    return PostCompletion(ex_, std::move(handler), asio::error::timed_out, 0);
  // A failed session counts as readable, so the waiter goes on to read and learns the error there.
  if (kcp_.PeekSize() > 0 || failed_) return PostCompletion(ex_, std::move(handler), {}, 0);
  wait_only_ = true;
  Park(read_, std::move(handler), read_deadline_, true);
}

void Session::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  if (write_.handler) return PostCompletion(ex_, std::move(handler), asio::error::in_progress, 0);
  if (closed_) return PostCompletion(ex_, std::move(handler), Errc::kClosed, 0);
  if (failed_) return PostCompletion(ex_, std::move(handler), failed_, 0);
  if (buffers.size() == 0) return PostCompletion(ex_, std::move(handler), {}, 0);
  if (Passed(write_deadline_))
    return PostCompletion(ex_, std::move(handler), asio::error::timed_out, 0);
  if (Room() > 0) {
    PostCompletion(ex_, std::move(handler), {}, SendSome(buffers));
    // Filling the window can make the control block emit datagrams right away. What it holds back
    // instead leaves when the timer set by Arm fires.
    socket_->Flush();
    Arm();
    return;
  }
  write_bufs_ = buffers;
  Park(write_, std::move(handler), write_deadline_, false);
}

void Session::Close() {
  if (closed_) return;
  auto keep = shared_from_this();  // the listener's table may hold the last reference
  if (!failed_) {
    // Once, as it stands: what is queued within the window leaves, nothing is resent.
    kcp_.Flush();
    socket_->Flush();
  }
  // Set before the parked operations are finished, so code that runs as a result finds the session
  // closed.
  closed_ = true;
  ++timer_generation_;
  timer_armed_ = false;
  timer_.cancel();
  Finish(read_, Errc::kClosed, 0);
  Finish(write_, Errc::kClosed, 0);
  // Frees the address for a new session. A dialled session has no listener, and its empty weak
  // pointer locks to null.
  if (auto l = listener_.lock()) l->Forget(remote_, this);
  if (dialled_) socket_->Close();
}

// ---- Dial ----

Task<Result<SessionPtr>> Dial(std::string addr, std::string local_ip, SessionConfig cfg) {
  auto dialed = co_await trllib::net::udp::DialSocket(addr, local_ip, cfg.socket_buffer);
  if (!dialed) co_return dialed.error();
  std::uint32_t conv = 0;
  if (::getrandom(&conv, sizeof conv, 0) != sizeof conv) {
    co_return Error("dial udp " + addr +
                    ": random conversation id: " + std::string(std::strerror(errno)));
  }
  auto session =
      std::make_shared<Session>(Session::Private{}, std::move(dialed->socket), dialed->remote, conv,
                                cfg, std::weak_ptr<Listener>(), true);
  // Cannot be done in the constructor: the wait holds weak_from_this, which is empty until a
  // shared_ptr owns the session.
  session->StartReading();
  co_return session;
}

// ---- Listener ----

Result<ListenerPtr> Listener::Listen(const asio::any_io_executor& ex, const udp::endpoint& local,
                                     SessionConfig cfg) {
  udp::socket s(ex);
  error_code ec;
  // Captures `ec` by reference, so the message carries the code of whichever step failed last.
  auto fail = [&](const char* op) {
    return Error::FromCode(ec,
                           "listen udp " + EndpointText(local) + ": " + op + ": " + ec.message());
  };
  s.open(local.protocol(), ec);
  if (ec) return fail("socket");
  s.bind(local, ec);
  if (ec) return fail("bind");
  SetBuffers(s, cfg.socket_buffer);
  auto socket = std::make_shared<DatagramSocket>(std::move(s), false);
  auto l = std::make_shared<Listener>(Private{}, ex, std::move(socket), cfg, true);
  l->StartReading();
  return l;
}

ListenerPtr Listener::ServeOn(std::shared_ptr<DatagramSocket> socket, SessionConfig cfg) {
  // Read before the pointer is moved into the new listener.
  const asio::any_io_executor ex = socket->socket().get_executor();
  return std::make_shared<Listener>(Private{}, ex, std::move(socket), cfg, false);
}

Listener::Listener(Private, const asio::any_io_executor& ex, std::shared_ptr<DatagramSocket> socket,
                   SessionConfig cfg, bool owns_socket)
    : ex_(ex),
      socket_(std::move(socket)),
      cfg_(cfg),
      owns_socket_(owns_socket),
      accepts_(ex, kAcceptBacklog) {}

Listener::~Listener() {
  if (owns_socket_) socket_->Close();
}

udp::endpoint Listener::LocalEndpoint() const { return socket_->LocalEndpoint(); }

Task<Result<SessionPtr>> Listener::Accept() {
  // Holds the listener alive while the coroutine is suspended.
  auto self = shared_from_this();
  if (closed_) co_return Error::FromCode(Errc::kListenerClosed);
  auto [ec, s] = co_await accepts_.async_receive(common::kTuple);
  // Tested again after the wait, so a session still in the backlog is not handed out by a listener
  // that closed meanwhile.
  if (ec || closed_) co_return Error::FromCode(Errc::kListenerClosed);
  co_return s;
}

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  if (owns_socket_) socket_->Close();
  accepts_.close();
  // The table is emptied first and walked as a local: a session closed as a result calls Forget,
  // which would otherwise erase from the map under iteration. The local also keeps the sessions
  // alive through the loop.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [ep, s] : sessions) s->EndWithListener();
  fed_.clear();
}

void Listener::StartReading() {
  socket_->AsyncWaitReadable([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void Listener::OnReadable(error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ec != asio::error::operation_aborted) Close();
    return;
  }
  for (int round = 0; round < kBatchesPerWake; ++round) {
    error_code err;
    const std::size_t n = socket_->Receive(err);
    for (std::size_t i = 0; i < n; ++i) Input(socket_->Datagram(i), socket_->Sender(i));
    FinishInput();
    // All sessions depend on this one socket, so its error ends the listener and them with it.
    if (err) return Close();
    if (closed_) return;
    if (n < DatagramSocket::kBatch) break;
  }
  StartReading();
}

void Listener::Input(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  if (closed_ || d.size() < kOverhead) return;
  SessionPtr s;
  if (auto it = sessions_.find(from); it != sessions_.end()) s = it->second;

  // The conversation and segment number of the datagram's first segment, when it has one
  // (a parity shard has none).
  std::uint32_t conv = 0;
  std::uint32_t sn = 0;
  bool has_conv = false;
  // Bytes 4 and 5 hold the FEC shard type. In a bare KCP datagram the command and fragment bytes
  // sit there, right after the conversation id, so a value that is neither type is read as bare
  // KCP.
  const std::uint16_t type = Le16(d.data() + 4);
  if (type == kFecTypeData || type == kFecTypeParity) {
    // A whole segment header must follow the FEC header before its fields are read: the
    // conversation id at offset 0, the segment number at 12.
    if (type == kFecTypeData && d.size() >= kFecDataOverhead + kOverhead) {
      conv = Le32(d.data() + kFecDataOverhead);
      sn = Le32(d.data() + kFecDataOverhead + 12);
      has_conv = true;
    }
  } else {
    conv = Le32(d.data());
    sn = Le32(d.data() + 12);
    has_conv = true;
  }

  if (s) {
    // Parity cannot be matched to a conversation, so it goes to whichever session holds the
    // address. `in_batch_` keeps a session from entering `fed_` twice in one batch.
    if (!has_conv || conv == s->Conv()) {
      s->Input(d);
      if (!s->in_batch_) {
        s->in_batch_ = true;
        fed_.push_back(s);
      }
      return;
    }
    // With conversation 7 in the table, a datagram of conversation 9 with segment number 3 is
    // dropped, and one with segment number 0 replaces the session.
    if (sn != 0) return;
    // The closed session may still be listed in `fed_`; its AfterInput then returns at once.
    s->Close();  // the peer started over; leaves the table
  }
  if (!has_conv) return;

  auto fresh = std::make_shared<Session>(Session::Private{}, socket_, from, conv, cfg_,
                                         weak_from_this(), false);
  // A full backlog refuses the session: it was never seen.
  if (!accepts_.try_send(error_code{}, fresh)) return;
  // Entered only after the backlog took it, so a refused peer leaves no trace and its next
  // datagram tries again.
  sessions_[from] = fresh;
  fresh->Input(d);
  fresh->in_batch_ = true;
  fed_.push_back(std::move(fresh));
}

void Listener::FinishInput() {
  for (auto& s : fed_) {
    s->in_batch_ = false;
    s->AfterInput();
  }
  fed_.clear();
  // One flush after all sessions have run, so the replies to the whole batch leave together.
  socket_->Flush();
}

void Listener::Forget(const udp::endpoint& remote, const Session* s) {
  auto it = sessions_.find(remote);
  // The pointer is compared because the address may by now belong to a newer session, which a late
  // Close of the old one must not remove.
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

}  // namespace trllib::net::kcp

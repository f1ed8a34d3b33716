// The stream half of the yamux implementation: buffering, windows, deadlines and the stream's
// own state (FIN each way, reset). The session's reader and writer call in here.
#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "tunnel-lib/net/yamux/session.h"

namespace trllib::yamux {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Passed;
using common::PostCompletion;

Stream::Stream(Private, SessionPtr session, std::uint32_t id)
    : session_(std::move(session)),
      id_(id),
      read_(session_->ex_),
      write_(session_->ex_),
      open_timer_(session_->ex_),
      close_timer_(session_->ex_) {}

Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() { return session_->ex_; }
std::string Stream::LocalAddr() const { return session_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return session_->RemoteAddr(); }

void Stream::Finish(Pending& p, error_code ec, std::size_t n) { p.Finish(session_->ex_, ec, n); }

void Stream::Park(Pending& p, IoHandler handler, common::Deadline deadline, bool is_read) {
  p.Park(std::move(handler), deadline, weak_from_this(),
         [is_read](Stream& self, error_code ec) { self.Expire(is_read, ec); });
}

void Stream::ArmDeadline(Pending& p, common::Deadline deadline, bool is_read) {
  p.Arm(deadline, weak_from_this(),
        [is_read](Stream& self, error_code ec) { self.Expire(is_read, ec); });
}

void Stream::Expire(bool is_read, error_code ec) {
  // A frame already on the wire is finished by the writer; the transport's own time-out bounds
  // it.
  if (!is_read && write_on_wire_) return;
  Finish(is_read ? read_ : write_, ec, 0);
}

void Stream::SetReadDeadline(common::Deadline deadline) {
  read_deadline_ = deadline;
  if (!read_.handler) return;
  if (Passed(deadline)) {
    Expire(true, asio::error::timed_out);
  } else {
    ArmDeadline(read_, deadline, true);
  }
}

void Stream::SetWriteDeadline(common::Deadline deadline) {
  write_deadline_ = deadline;
  if (!write_.handler || write_on_wire_) return;
  if (Passed(deadline)) {
    Expire(false, asio::error::timed_out);
  } else {
    ArmDeadline(write_, deadline, false);
  }
}

void Stream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  const auto& ex = session_->ex_;
  if (read_.handler) return PostCompletion(ex, std::move(handler), asio::error::in_progress, 0);
  if (reset_) return PostCompletion(ex, std::move(handler), Errc::kConnectionReset, 0);
  if (recv_buf_.size() > 0) {
    const std::size_t n = asio::buffer_copy(buffer, recv_buf_.data());
    recv_buf_.consume(n);
    MaybeUpdateWindow();
    return PostCompletion(ex, std::move(handler), {}, n);
  }
  if (buffer.size() == 0) return PostCompletion(ex, std::move(handler), {}, 0);
  if (remote_fin_) return PostCompletion(ex, std::move(handler), asio::error::eof, 0);
  if (session_->shutdown_) return PostCompletion(ex, std::move(handler), Errc::kSessionShutdown, 0);
  if (Passed(read_deadline_))
    return PostCompletion(ex, std::move(handler), asio::error::timed_out, 0);
  read_buf_ = buffer;
  Park(read_, std::move(handler), read_deadline_, true);
}

void Stream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  const auto& ex = session_->ex_;
  if (write_.handler) return PostCompletion(ex, std::move(handler), asio::error::in_progress, 0);
  if (reset_) return PostCompletion(ex, std::move(handler), Errc::kConnectionReset, 0);
  if (local_fin_) return PostCompletion(ex, std::move(handler), Errc::kStreamClosed, 0);
  if (session_->shutdown_) return PostCompletion(ex, std::move(handler), Errc::kSessionShutdown, 0);
  if (buffers.size() == 0) return PostCompletion(ex, std::move(handler), {}, 0);
  if (Passed(write_deadline_))
    return PostCompletion(ex, std::move(handler), asio::error::timed_out, 0);
  write_bufs_ = buffers;
  Park(write_, std::move(handler), write_deadline_, false);
  if (send_window_ > 0 && !in_send_queue_) session_->QueueData(shared_from_this());
}

void Stream::OnData(const std::uint8_t* data, std::size_t n) {
  if (reset_ || remote_fin_) return;  // nobody will read it
  recv_window_ -= static_cast<std::uint32_t>(n);
  if (read_.handler && recv_buf_.size() == 0) {
    // A reader is waiting: hand the bytes over without buffering them.
    const std::size_t k = std::min(n, read_buf_.size());
    std::memcpy(read_buf_.data(), data, k);
    data += k;
    n -= k;
    Finish(read_, {}, k);
  }
  if (n > 0) {
    auto space = recv_buf_.prepare(n);
    std::memcpy(space.data(), data, n);
    recv_buf_.commit(n);
  }
  MaybeUpdateWindow();
}

void Stream::OnWindowUpdate(std::uint32_t delta) {
  send_window_ += delta;
  if (write_.handler && !write_on_wire_ && !in_send_queue_ && send_window_ > 0) {
    session_->QueueData(shared_from_this());
  }
}

void Stream::OnFlags(std::uint16_t flags) {
  if (flags & kFlagRST) {
    if (reset_) return;
    reset_ = true;
    FailPending(Errc::kConnectionReset);
    open_timer_.cancel();
    close_timer_.cancel();
    session_->ReleaseOpenSlot(*this);
    Forget();
    return;
  }
  if ((flags & kFlagACK) && !acked_) {
    acked_ = true;
    open_timer_.cancel();
    session_->ReleaseOpenSlot(*this);
  }
  if ((flags & kFlagFIN) && !remote_fin_) {
    remote_fin_ = true;
    // A waiting reader has nothing buffered (it would not wait otherwise).
    Finish(read_, asio::error::eof, 0);
    if (local_fin_) {
      close_timer_.cancel();
      Forget();
    }
  }
}

void Stream::OnSessionEnd() {
  FailPending(Errc::kSessionShutdown);
  open_timer_.cancel();
  close_timer_.cancel();
  holds_open_slot_ = false;
  in_send_queue_ = false;
}

void Stream::FailPending(error_code ec) {
  if (ec == Errc::kConnectionReset) recv_buf_ = {};  // nobody may read it any more
  Finish(read_, ec, 0);
  if (!write_on_wire_) Finish(write_, ec, 0);
}

void Stream::MaybeUpdateWindow() {
  if (reset_ || remote_fin_ || session_->shutdown_) return;
  const auto buffered = static_cast<std::uint32_t>(recv_buf_.size());
  std::uint32_t delta = recv_target_ - buffered - recv_window_;
  // An update once an eighth of the window is used: the sender still has seven eighths to
  // send while it travels, so a reader that keeps up never makes the sender wait a round trip
  // (with a quarter, one stream over a 50 ms round trip reached ~85 MB/s of the ~125 MB/s that
  // 6 MiB allow; with an eighth ~95-104 MB/s). A thirty-second also goes out once the last
  // update is a millisecond old: a path that slow to use the window is a long one, where every
  // byte of credit held back costs throughput (~102 MB/s over 50 ms, all runs above 100), while
  // a fast one (loopback, a LAN) uses an eighth within that time and gets no more updates than
  // before. Smaller updates are not worth a frame.
  if (delta < recv_target_ / 32) return;
  const auto now = std::chrono::steady_clock::now();
  if (delta < recv_target_ / 8 && now - last_update_ < std::chrono::milliseconds(1)) return;
  last_update_ = now;
  const std::uint32_t max = session_->cfg_.max_stream_window_size;
  if (buffered == 0 && recv_target_ < max) {
    // The reader keeps up, so the window is what limits the sender: widen it fast (the limit
    // within a few updates), never past the limit.
    recv_target_ =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{recv_target_} * 4, max));
    delta = recv_target_ - recv_window_;
  }
  recv_window_ += delta;
  SendControl(0, delta);
}

void Stream::SendControl(std::uint16_t flags, std::uint32_t delta) {
  session_->QueueControl(FrameType::kWindowUpdate, flags, id_, delta);
}

void Stream::Forget() { session_->RemoveStream(id_); }

void Stream::Close() {
  if (local_fin_ || reset_) return;
  local_fin_ = true;
  if (!write_on_wire_) Finish(write_, Errc::kStreamClosed, 0);
  if (session_->shutdown_) return;
  // Queued behind a frame on the wire, so the FIN follows every byte written before.
  SendControl(kFlagFIN, 0);
  if (remote_fin_) {
    Forget();
  } else {
    StartCloseTimer();
  }
}

void Stream::StartCloseTimer() {
  const Duration timeout = session_->cfg_.stream_close_timeout;
  if (timeout <= Duration::zero()) return;
  close_timer_.expires_after(timeout);
  close_timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->reset_ || self->remote_fin_ || self->session_->shutdown_) return;
    self->session_->Log("[ERR] yamux: closed stream " + std::to_string(self->id_) +
                        " not closed by the peer in time, resetting it");
    self->Reset();
  });
}

void Stream::Reset() {
  if (reset_) return;
  const bool closed_both_ways = local_fin_ && remote_fin_;
  reset_ = true;
  FailPending(Errc::kConnectionReset);
  open_timer_.cancel();
  close_timer_.cancel();
  if (session_->shutdown_) return;
  if (!closed_both_ways) SendControl(kFlagRST, 0);
  session_->ReleaseOpenSlot(*this);
  Forget();
}

}  // namespace trllib::yamux

/*
 * Provides the read, write and connect helpers for streams, and the TCP stream itself. Each
 * direction of a TCP stream has its own deadline, timer and cancellation signal, and its
 * asynchronous operations go through Run. Run arms the timer, starts the socket operation and
 * wraps the handler; a timer that fires cancels the operation, and the wrapper turns the abort
 * into timed_out. Since that state is kept per direction, a direction can have one operation in
 * flight at a time, next to one in the other direction.
 */
#include "common/async/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/host_port.h"

namespace common {

namespace asio = boost::asio;
using boost::system::error_code;

namespace internal {

// Unwraps an io_context executor before converting it, so that the result holds the concrete
// executor instead of a wrapper inside a wrapper.
asio::any_completion_executor CompletionExecutor(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::any_completion_executor(*io);
  }
  return asio::any_completion_executor(ex);
}

}  // namespace internal

Task<Result<std::size_t>> ReadSome(Stream& s, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await s.async_read_some(buffer, kTuple);
  // Bytes that arrive together with an error count as success; the error is returned only when
  // nothing was read.
  if (ec && n == 0) co_return Error::FromCode(ec);
  co_return n;
}

// Default for streams without a non-blocking read; the caller learns this from
// operation_not_supported.
std::size_t Stream::TryReadSome(asio::mutable_buffer, error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

void Stream::AsyncWaitReadable(IoHandler handler) {
  asio::post(get_executor(), [h = std::move(handler)]() mutable {
    std::move(h)(asio::error::operation_not_supported, std::size_t{0});
  });
}

Task<Result<void>> ReadFull(Stream& s, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await asio::async_read(s, buffer, kTuple);
  if (ec) {
    // With a 10-byte buffer, an end after 4 bytes is an "unexpected EOF", while an end before the
    // first byte stays a plain eof, which lets callers recognise a close between messages.
    if (ec == asio::error::eof && n > 0) co_return Error::FromCode(ec, "unexpected EOF");
    co_return Error::FromCode(ec);
  }
  co_return Result<void>{};
}

// Repeats partial writes until the buffer is sent. On failure the count is dropped, so the peer
// may already have received a leading part. The memory behind the buffer must stay valid until the
// task ends.
Task<Result<void>> WriteAll(Stream& s, asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(s, buffer, kTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return Result<void>{};
}

Task<Result<void>> WriteAll(Stream& s, ConstBuffers buffers) {
  auto [ec, n] = co_await asio::async_write(s, buffers, kTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return Result<void>{};
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Task<error_code> AsyncConnect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& ep) {
  error_code ec;
  // Without this, the direct connect call below would block the thread for the whole handshake. It
  // also reports a socket that is not open.
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return error_code{};
  // A signal during a non-blocking connect leaves the handshake going on, as EINPROGRESS does.
  if (errno != EINPROGRESS && errno != EINTR) {
    co_return error_code(errno, asio::error::get_system_category());
  }
  for (;;) {
    // One call tells a finished handshake from one under way; only the rare others need the
    // pending error (SO_ERROR, as asio reads it).
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      co_return error_code(errno, asio::error::get_system_category());
    }
    if (info.tcpi_state == TCP_ESTABLISHED) co_return error_code{};
    // The handshake is over but the state is not established. A refused connection yields its
    // pending error here; a peer that accepted and closed at once leaves no error, and the connect
    // still counts as successful.
    if (info.tcpi_state != TCP_SYN_SENT) {
      int err = 0;
      len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      co_return err == 0 ? error_code{} : error_code(err, asio::error::get_system_category());
    }
    // Writability only hints that the handshake ended, so the loop reads the state again after
    // waking.
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
    if (wec) co_return wec;
  }
}

// Instances must be owned by a shared_ptr, because Run and Arm take shared and weak pointers to
// the stream.
std::shared_ptr<TcpStream> TcpStream::Create(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpStream>(Private{}, std::move(socket));
}

TcpStream::TcpStream(Private, asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
  error_code ec;
  // Sends small writes without waiting to merge them; a failure to set the option is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

// The socket is asked only on the first call. Text read before Close stays available after it.
std::string TcpStream::LocalAddr() const {
  if (!local_read_) {
    local_read_ = true;
    error_code ec;
    if (auto ep = socket_.local_endpoint(ec); !ec) local_ = EndpointText(ep);
  }
  return local_;
}

std::string TcpStream::RemoteAddr() const {
  if (!remote_read_) {
    remote_read_ = true;
    error_code ec;
    if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
  }
  return remote_;
}

// Pending operations end with operation_aborted, and their wrappers then release the stream.
void TcpStream::Close() {
  error_code ec;
  socket_.close(ec);
  read_.timer.cancel();
  write_.timer.cancel();
}

void TcpStream::SetDeadlineOf(Direction& dir, Deadline deadline) {
  dir.deadline = deadline;
  // Cancelling cannot recall a timer handler that is already queued. If it was armed at generation
  // 3 and this makes it 4, the mismatch in Arm stops it from ending the operation under the new
  // deadline.
  ++dir.generation;
  dir.timer.cancel();
  // With nothing pending the deadline is just stored, and the next Run arms it.
  if (dir.pending) Arm(dir);
}

void TcpStream::Arm(Direction& dir) {
  if (dir.deadline == Deadline{}) return;
  dir.timer.expires_at(dir.deadline);
  dir.timer.async_wait([weak = weak_from_this(), d = &dir, gen = dir.generation](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || gen != d->generation || !d->pending) return;
    // Set before the emit so that the wrapper in Run can tell this abort from one the caller asked
    // for.
    d->fired = true;
    d->cancel.emit(asio::cancellation_type::terminal);
  });
}

template <class Start>
void TcpStream::Run(Direction& dir, IoHandler handler, Start start) {
  // A deadline is an absolute time that stays in force for later operations until it is replaced.
  // Once it has passed, they fail without touching the socket, through a post so that the handler
  // never runs inside the initiating call.
  if (dir.deadline != Deadline{} && std::chrono::steady_clock::now() >= dir.deadline) {
    asio::post(get_executor(), [h = std::move(handler)]() mutable {
      std::move(h)(asio::error::timed_out, std::size_t{0});
    });
    return;
  }
  dir.pending = true;
  dir.fired = false;
  // A cancellation requested by the caller (e.g. the losing side of `||`) reaches the socket
  // operation through our own signal, which the deadline also uses.
  auto outer = asio::get_associated_cancellation_slot(handler);
  if (outer.is_connected()) {
    // The plain pointer is good for as long as the slot is filled: the wrapper below keeps the
    // stream alive and clears the slot before it lets go.
    outer.assign([d = &dir](asio::cancellation_type t) { d->cancel.emit(t); });
  }
  Arm(dir);
  // The handler runs on its own executor. Asked with the socket's io_context executor as the
  // default, not the any_io_executor around it, which would be copied into an allocated
  // any_completion_executor.
  const executor_type own = get_executor();
  const auto* io = own.target<asio::io_context::executor_type>();
  const auto ex = io ? asio::get_associated_executor(handler, *io)
                     : asio::get_associated_executor(handler, own);
  auto done = [self = shared_from_this(), d = &dir, h = std::move(handler)](error_code ec,
                                                                            std::size_t n) mutable {
    // The state is reset before the handler is called, because the handler may start the next
    // operation in this direction right away.
    d->pending = false;
    d->timer.cancel();
    auto outer = asio::get_associated_cancellation_slot(h);
    if (outer.is_connected()) outer.clear();
    if (ec == asio::error::operation_aborted && d->fired) ec = asio::error::timed_out;
    std::move(h)(ec, n);
  };
  const auto* handler_io = ex.target<asio::io_context::executor_type>();
  if (io && handler_io && *handler_io == *io) {
    // The socket's own executor: Asio then calls the handler directly when the operation ends,
    // without tracking work or dispatching through a type-erased executor.
    start(
        asio::bind_cancellation_slot(dir.cancel.slot(), asio::bind_executor(own, std::move(done))));
  } else {
    start(
        asio::bind_cancellation_slot(dir.cancel.slot(), asio::bind_executor(ex, std::move(done))));
  }
}

void TcpStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  Run(read_, std::move(handler),
      [this, buffer](auto h) { socket_.async_read_some(buffer, std::move(h)); });
}

// Reads what the kernel already holds, without arming a timer or marking the direction as pending.
// On would_block the caller can wait with AsyncWaitReadable and try again.
std::size_t TcpStream::TryReadSome(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  if (read_.deadline != Deadline{} && std::chrono::steady_clock::now() >= read_.deadline) {
    ec = asio::error::timed_out;
    return 0;
  }
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Zero bytes means the peer has finished sending, unless the buffer was empty, where zero is
      // the normal result.
      ec = buffer.size() == 0 ? error_code{} : error_code(asio::error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = error_code(errno, asio::error::get_system_category());
    }
    return 0;
  }
}

void TcpStream::AsyncWaitReadable(IoHandler handler) {
  Run(read_, std::move(handler), [this](auto h) {
    // The wait completes with an error code alone; the appended zero supplies the byte count that
    // the wrapper expects.
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       asio::append(std::move(h), std::size_t{0}));
  });
}

void TcpStream::AsyncWriteSome(ConstBuffers buffers, IoHandler handler) {
  Run(write_, std::move(handler),
      [this, buffers](auto h) { socket_.async_write_some(buffers, std::move(h)); });
}

}  // namespace common

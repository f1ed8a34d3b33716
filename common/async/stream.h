// Stream: the one type-erased asynchronous byte stream. TCP sockets, TLS, WebSocket, yamux
// streams and the encrypting, compressing and rate-limiting wrappers all implement it; each
// wrapper owns the stream it wraps and closing a wrapper closes what it wraps.
//
// Contract:
// - At most one read and one write may be outstanding at a time (one reader and one writer
//   task per stream).
// - All calls are made on the stream's executor (the network thread).
// - Close() is idempotent and may be called from any task on that executor; outstanding and
//   later operations complete with an error.
// - A read that passes its read deadline (or starts after it) completes with
//   boost::asio::error::timed_out, likewise for writes; a deadline of time_point{} means none.
//   Wrappers forward deadlines to the stream they wrap.
// - End of stream is boost::asio::error::eof.
//
// Stream objects are held by StreamPtr; async_read_some/async_write_some make a Stream usable
// by asio::async_read/async_write, and StreamHandle makes it a next layer of ssl::stream<> and
// beast::websocket::stream<>.
#pragma once

#include <array>
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "common/error.h"

namespace common {

template <class T>
using Task = boost::asio::awaitable<T>;

using Deadline = std::chrono::steady_clock::time_point;

// Up to kMaxBuffers buffers of a gathered write, held by value. A write_some of a longer
// sequence takes the first kMaxBuffers (a short write, as write_some allows).
class ConstBuffers {
 public:
  static constexpr std::size_t kMaxBuffers = 16;
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;

  ConstBuffers() = default;
  template <class ConstBufferSequence>
  explicit ConstBuffers(const ConstBufferSequence& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq) && n_ < kMaxBuffers; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) bufs_[n_++] = b;
    }
  }
  const_iterator begin() const { return bufs_.data(); }
  const_iterator end() const { return bufs_.data() + n_; }
  std::size_t count() const { return n_; }
  std::size_t size() const { return boost::asio::buffer_size(*this); }

 private:
  std::array<boost::asio::const_buffer, kMaxBuffers> bufs_{};
  std::size_t n_ = 0;
};

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

namespace internal {

// A handler as an IoHandler holds it (see EraseHandler): its executor as an
// any_completion_executor made once, its allocator Asio's recycling one where the handler's is
// std::allocator, its cancellation slot and call unchanged.
template <class Handler>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_completion_executor;
  using allocator_type =
      std::conditional_t<std::is_same_v<typename boost::asio::associated_allocator<
                                            Handler, boost::asio::recycling_allocator<void>>::type,
                                        std::allocator<void>>,
                         boost::asio::recycling_allocator<void>,
                         typename boost::asio::associated_allocator<
                             Handler, boost::asio::recycling_allocator<void>>::type>;
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;

  ErasedHandler(Handler handler, executor_type ex)
      : handler_(std::move(handler)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  allocator_type get_allocator() const noexcept {
    if constexpr (std::is_same_v<allocator_type, boost::asio::recycling_allocator<void>>) {
      return {};
    } else {
      return boost::asio::get_associated_allocator(handler_);
    }
  }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }
  void operator()(boost::system::error_code ec, std::size_t n) { std::move(handler_)(ec, n); }

 private:
  Handler handler_;
  executor_type ex_;
};

// `ex` as an any_completion_executor: the io_context executor inside when it is one, else `ex`.
boost::asio::any_completion_executor CompletionExecutor(const boost::asio::any_io_executor& ex);

}  // namespace internal

// Erases a concrete completion handler into an IoHandler, for the same handler at a lower cost
// per operation. An erased handler hands its executor out as an any_completion_executor, which
// holds an io_context executor in place but must allocate to hold an any_io_executor, each time
// it is asked and again for each executor derived from it (work tracking, dispatch). So a
// handler whose executor is an any_io_executor is erased with that executor converted once, to
// the io_context executor inside when it is one (the same executor, one layer less). Beast's
// operations, which allocate with std::allocator, also get Asio's recycling allocator, so that
// the erased handler's block is not a malloc on every operation.
template <class Handler>
IoHandler EraseHandler(Handler&& handler) {
  namespace asio = boost::asio;
  using H = std::decay_t<Handler>;
  if constexpr (std::is_same_v<asio::associated_executor_t<H>, asio::any_io_executor>) {
    auto ex = internal::CompletionExecutor(asio::get_associated_executor(handler));
    return IoHandler(internal::ErasedHandler<H>(H(std::forward<Handler>(handler)), std::move(ex)));
  } else {
    return IoHandler(std::forward<Handler>(handler));
  }
}

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = common::IoHandler;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  virtual executor_type get_executor() = 0;

  // The erased operations. Reads fill one buffer; writes take a gathered sequence.
  virtual void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void AsyncWriteSome(ConstBuffers buffers, IoHandler handler) = 0;

  // Reading without a buffer parked in the read, for readers that are idle most of the time:
  // they read what is there with TryReadSome and, when it says would_block, give their buffer
  // up and wait with AsyncWaitReadable. Only streams whose CanWaitReadable is true support them.
  // - TryReadSome never waits: it reads what is there now like a read (end of stream is eof,
  //   a passed read deadline timed_out), or sets would_block when nothing is.
  // - AsyncWaitReadable completes (with 0 bytes) once TryReadSome would not say would_block,
  //   which may also be the end of the stream or an error. It counts as the one outstanding
  //   read and, like a read, completes with timed_out at the read deadline.
  // Other streams set or complete with operation_not_supported.
  virtual bool CanWaitReadable() const { return false; }
  virtual std::size_t TryReadSome(boost::asio::mutable_buffer buffer,
                                  boost::system::error_code& ec);
  virtual void AsyncWaitReadable(IoHandler handler);

  virtual void Close() = 0;
  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;
  void SetDeadline(Deadline deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  // "host:port" texts (IPv6 in brackets); empty when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Asio AsyncReadStream / AsyncWriteStream.
  template <class MutableBufferSequence, class Token = boost::asio::use_awaitable_t<>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          AsyncReadSome(b, EraseHandler(std::move(handler)));
        },
        token, first);
  }
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_readable(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { AsyncWaitReadable(EraseHandler(std::move(handler))); }, token);
  }
  template <class ConstBufferSequence, class Token = boost::asio::use_awaitable_t<>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ConstBuffers b) {
          AsyncWriteSome(b, EraseHandler(std::move(handler)));
        },
        token, ConstBuffers(buffers));
  }
};

using StreamPtr = std::shared_ptr<Stream>;

// Coroutine helpers with Result values (Go's Read, io.ReadFull and Write).
Task<Result<std::size_t>> ReadSome(Stream& s, boost::asio::mutable_buffer buffer);
// Fills the buffer; end of stream before that is an error (kErrEOF if nothing was read).
Task<Result<void>> ReadFull(Stream& s, boost::asio::mutable_buffer buffer);
Task<Result<void>> WriteAll(Stream& s, boost::asio::const_buffer buffer);
Task<Result<void>> WriteAll(Stream& s, ConstBuffers buffers);

}  // namespace common

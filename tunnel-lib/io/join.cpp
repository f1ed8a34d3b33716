#include "tunnel-lib/io/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>

#include "common/async/tuple_token.h"
#include "tunnel-lib/pool/buf.h"

namespace trllib::io {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

using common::kTuple;

struct CopyResult {
  std::int64_t count = 0;
  std::optional<common::Error> error;
};

// One direction's buffer: a pooled 16 KiB buffer, or, while reads fill what the copy has, a
// larger one of its own (kLargeSize), so that bulk data moves in fewer, larger writes. The
// large one is not pooled: it lives only as long as a burst, and pooled buffers stay 16 KiB for
// the copies that keep theirs while they wait.
class CopyBuffer {
 public:
  static constexpr std::size_t kSize = 16 * 1024;
  // A little under 64 KiB: a read's bytes with what the tunnel adds in front and around them
  // (yamux 12 and WebSocket 8 bytes of header, 22 to 29 bytes for each of the four TLS records)
  // still fit the 64 KiB steps in which asio writes to the layers below, and one TCP segment on
  // loopback (65483 bytes). A burst then leaves as one TLS write and one segment per read, not
  // as a full one and a tiny one; the tiny ones cost as much to send and receive as the full.
  static constexpr std::size_t kLargeSize = 64 * 1024 - 192;

  CopyBuffer() = default;
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer() { Release(); }

  bool held() const { return size_ != 0; }
  std::size_t size() const { return size_; }
  std::uint8_t* data() { return large_ ? large_.get() : pooled_.data(); }

  // REQUIRES: !held().
  void Take() {
    pooled_ = pool::GetBuf(kSize);
    size_ = kSize;
  }
  // REQUIRES: held().
  void Grow() {
    if (large_) return;
    pool::PutBuf(pooled_);
    large_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLargeSize);
    size_ = kLargeSize;
  }
  void Release() {
    pool::PutBuf(pooled_);
    large_.reset();
    size_ = 0;
  }

 private:
  pool::Buf pooled_;
  std::unique_ptr<std::uint8_t[]> large_;
  std::size_t size_ = 0;
};

// Copies `from` into `to` until either fails or ends.
//
// A source that can wait for data without a buffer has one only while there is something to
// copy, so an idle connection holds none. A read that did not fill the buffer found the source
// drained: the copy then gives the buffer back and waits before it reads again, which costs no
// more system calls than a read that finds nothing and waits.
common::Task<CopyResult> Pipe(common::StreamPtr to, common::StreamPtr from) {
  CopyResult r;
  CopyBuffer buf;
  const bool lend = from->CanWaitReadable();
  bool drained = lend;
  for (;;) {
    if (drained) {
      buf.Release();
      auto [ec, zero] = co_await from->async_wait_readable(kTuple);
      if (ec) {
        r.error = common::Error::FromCode(ec);
        break;
      }
    }
    if (!buf.held()) buf.Take();
    std::size_t n = 0;
    if (lend) {
      boost::system::error_code ec;
      n = from->TryReadSome(boost::asio::buffer(buf.data(), buf.size()), ec);
      drained = ec == boost::asio::error::would_block;
      if (drained) continue;
      if (ec) {
        if (ec != boost::asio::error::eof) r.error = common::Error::FromCode(ec);
        break;
      }
    } else {
      auto read = co_await common::ReadSome(*from, boost::asio::buffer(buf.data(), buf.size()));
      if (!read) {
        if (!common::IsEOF(read.error())) r.error = read.error();
        break;
      }
      n = *read;
    }
    auto w = co_await common::WriteAll(*to, boost::asio::buffer(buf.data(), n));
    if (!w) {
      r.error = w.error();
      break;
    }
    r.count += static_cast<std::int64_t>(n);
    // Only a copy that waits without its buffer moves up to the large one: any other waits in
    // a read with the buffer it has, and an idle connection should not hold 64 KiB.
    drained = lend && n < buf.size();
    if (lend && !drained) buf.Grow();
  }
  to->Close();
  from->Close();
  buf.Release();
  co_return r;
}

}  // namespace

common::Task<JoinResult> Join(common::StreamPtr c1, common::StreamPtr c2) {
  auto [in, out] = co_await (Pipe(c1, c2) && Pipe(c2, c1));
  JoinResult result;
  result.in_count = in.count;
  result.out_count = out.count;
  for (auto* e : {&in.error, &out.error}) {
    if (*e) result.errors.push_back(std::move(**e));
  }
  co_return result;
}

}  // namespace trllib::io

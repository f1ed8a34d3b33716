/*
 * Compresses what is written to a stream and decompresses what is read from it, one Snappy framing
 * chunk at a time. A read loops through Want, the inner stream's read and Got until decoded bytes
 * are pending, and Take then copies them out. A write lets Encode build one frame and sends it
 * whole before it returns. The large buffers of each direction come from process-wide free lists
 * and go back when the stream is recycled or destroyed, but not while an operation is in progress.
 * Failures are kept per direction, except that a cancelled read may be tried again.
 */
#include "tunnel-lib/io/compress.h"

#include <snappy.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "tunnel-lib/io/crc32c.h"
#include "tunnel-lib/io/errors.h"
#include "tunnel-lib/io/op.h"
#include "tunnel-lib/io/wrapper.h"

namespace trllib::io {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkStreamId = 0xff;
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kChunkHeaderSize = 4;
constexpr char kMagicBody[] = "sNaPpY";
constexpr std::size_t kMagicBodySize = 6;
constexpr std::size_t kMagicChunkSize = kChunkHeaderSize + kMagicBodySize;
// Space in front of the compressed data: 10 bytes of identifier chunk, 4 of chunk header and 4 of
// checksum, 18 in all.
constexpr std::size_t kObufHeaderSize = kMagicChunkSize + kChunkHeaderSize + kChecksumSize;

// 76490 is Snappy's worst case for a block of 65536 bytes: 32 + 65536 + 65536 / 6, rounded down.
// Changing the block size means changing both buffer sizes.
static_assert(kSnappyReadBufferSize == 76490 + kChecksumSize);
static_assert(kSnappyWriteBufferSize == kObufHeaderSize + 76490);

// Assembles the value bytewise, lowest byte first, so neither host byte order nor alignment
// matters.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void Store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bounded free list of reader or writer states.
template <class T>
class FreeList {
 public:
  // Takes the state returned last. A new one is built outside the lock, so allocating its buffers
  // does not hold up other streams.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto t = std::move(idle_.back());
        idle_.pop_back();
        return t;
      }
    }
    return std::make_unique<T>();
  }
  // Null is accepted because a stream may release twice, on recycle and again in its destructor.
  // Resetting before the state is listed means Get hands out states ready for a new stream.
  void Put(std::unique_ptr<T> t) {
    if (!t) return;
    t->Reset();
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
  }

 private:
  // Bounds the idle memory: a reader holds 65536 + 76494 = 142030 bytes of buffers, so 32 of them
  // keep about 4.5 MB.
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

FreeList<SnappyReader>& ReaderPool() {
  static auto* pool = new FreeList<SnappyReader>;  // never destroyed: used until exit
  return *pool;
}

FreeList<SnappyWriter>& WriterPool() {
  static auto* pool = new FreeList<SnappyWriter>;
  return *pool;
}

}  // namespace

// ---- reader ----

SnappyReader::SnappyReader() : decoded_(kSnappyMaxBlockSize), buf_(kSnappyReadBufferSize) {}

void SnappyReader::Reset() {
  in_body_ = false;
  have_ = 0;
  type_ = 0;
  len_ = 0;
  read_stream_id_ = false;
  out_ = nullptr;
  begin_ = end_ = 0;
  err_ = {};
}

error_code SnappyReader::Corrupt() {
  err_ = MakeErrorCode(Errc::kCorrupt);
  return err_;
}

// Asks for no more than the current header or body still lacks, so no byte of the next chunk is
// read early. With one header byte present it asks for 3.
asio::mutable_buffer SnappyReader::Want() {
  if (!in_body_) return {buf_.data() + have_, kChunkHeaderSize - have_};
  // Skipped chunks may be longer than the buffer; they pass through it in pieces.
  const std::size_t left = len_ - have_;
  // Each piece overwrites the last, as nobody looks at skipped bytes. A body of 200000 passes in
  // pieces of at most 76494, 76494 and 47012 bytes.
  if (type_ >= 0x80 && type_ != kChunkStreamId) return {buf_.data(), std::min(left, buf_.size())};
  return {buf_.data() + have_, left};
}

error_code SnappyReader::Got(std::size_t n) {
  if (err_) return err_;
  have_ += n;
  if (!in_body_) {
    if (have_ < kChunkHeaderSize) return {};
    type_ = buf_[0];
    // The length has three bytes, lowest first: 05 00 01 gives 65541. It includes the checksum but
    // not the header.
    len_ = std::size_t{buf_[1]} | std::size_t{buf_[2]} << 8 | std::size_t{buf_[3]} << 16;
    // The first chunk must be the identifier. Later ones are accepted too, so concatenated streams
    // decode as one.
    if (!read_stream_id_ && type_ != kChunkStreamId) return Corrupt();
    switch (type_) {
      case kChunkCompressed:
        // These limits are what lets Want store the whole body in buf_ without another check. A
        // length of 76495 is already one too many.
        if (len_ < kChecksumSize || len_ > buf_.size()) return Corrupt();
        break;
      case kChunkUncompressed:
        if (len_ < kChecksumSize || len_ - kChecksumSize > kSnappyMaxBlockSize) return Corrupt();
        break;
      case kChunkStreamId:
        if (len_ != kMagicBodySize) return Corrupt();
        break;
      default:
        // 0x02-0x7f are reserved unskippable chunks; 0x80-0xfe (padding included) are skipped.
        if (type_ <= 0x7f) {
          err_ = MakeErrorCode(Errc::kUnsupported);
          return err_;
        }
        break;
    }
    in_body_ = true;
    have_ = 0;
  }
  // A chunk of length 0 passes this test straight after its header, so Want is never left with an
  // empty buffer to offer.
  if (have_ < len_) return {};
  // The state returns to the header before decoding; type_ and len_ keep their values, which
  // Complete still needs.
  in_body_ = false;
  have_ = 0;
  return Complete();
}

error_code SnappyReader::Complete() {
  const std::uint8_t* body = buf_.data();
  switch (type_) {
    case kChunkCompressed: {
      const auto* src = reinterpret_cast<const char*>(body + kChecksumSize);
      const std::size_t src_len = len_ - kChecksumSize;
      std::size_t n = 0;
      // RawUncompress is not told the size of its output, so the length claimed by the block is
      // compared with the buffer first.
      if (!snappy::GetUncompressedLength(src, src_len, &n) || n > decoded_.size()) {
        return Corrupt();
      }
      if (!snappy::RawUncompress(src, src_len, reinterpret_cast<char*>(decoded_.data()))) {
        return Corrupt();
      }
      // The checksum covers the uncompressed bytes, so it can be checked only after decoding.
      if (MaskedCrc32c(decoded_.data(), n) != Load32(body)) return Corrupt();
      out_ = decoded_.data();
      begin_ = 0;
      end_ = n;
      return {};
    }
    case kChunkUncompressed: {
      const std::size_t n = len_ - kChecksumSize;
      if (MaskedCrc32c(body + kChecksumSize, n) != Load32(body)) return Corrupt();
      // The next Want may overwrite these bytes, which is why it must wait until Pending() is 0.
      out_ = body + kChecksumSize;  // handed out from the input buffer, no copy
      begin_ = 0;
      end_ = n;
      return {};
    }
    case kChunkStreamId:
      if (std::memcmp(body, kMagicBody, kMagicBodySize) != 0) return Corrupt();
      read_stream_id_ = true;
      return {};
    default:
      return {};
  }
}

// Only an end between chunks is clean, and that includes a stream without any bytes. Inside a
// header or body it means lost data.
error_code SnappyReader::Ended() {
  if (err_) return err_;
  if (!in_body_ && have_ == 0) {
    err_ = asio::error::eof;
    return err_;
  }
  return Corrupt();
}

std::size_t SnappyReader::Take(asio::mutable_buffer out) {
  const std::size_t n = std::min(out.size(), Pending());
  std::memcpy(out.data(), out_ + begin_, n);
  begin_ += n;
  return n;
}

// ---- writer ----

SnappyWriter::SnappyWriter() : obuf_(kSnappyWriteBufferSize) {
  // Stored once for the life of the buffer. Encode writes from offset 10 on, so the identifier
  // survives pooling and Reset needs to clear only the flag.
  static constexpr std::uint8_t kMagicChunk[kMagicChunkSize] = {
      kChunkStreamId, kMagicBodySize, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
  std::memcpy(obuf_.data(), kMagicChunk, kMagicChunkSize);
}

SnappyWriter::Frame SnappyWriter::Encode(const std::uint8_t* data, std::size_t n) {
  n = std::min(n, kSnappyMaxBlockSize);
  // Later frames start at offset 10 and so leave the identifier out without moving any data.
  const std::size_t start = wrote_stream_id_ ? kMagicChunkSize : 0;
  wrote_stream_id_ = true;
  std::uint8_t* header = obuf_.data() + kMagicChunkSize;
  std::size_t compressed = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data), n,
                      reinterpret_cast<char*>(obuf_.data() + kObufHeaderSize), &compressed);
  // Keep the compressed form only when it saves at least an eighth.
  const bool keep = compressed < n - n / 8;
  // For 65536 bytes the compressed form must be below 57344. For 2 bytes n / 8 is 0, so it must be
  // below 2.
  const std::size_t chunk_len = kChecksumSize + (keep ? compressed : n);
  header[0] = keep ? kChunkCompressed : kChunkUncompressed;
  header[1] = static_cast<std::uint8_t>(chunk_len);
  header[2] = static_cast<std::uint8_t>(chunk_len >> 8);
  header[3] = static_cast<std::uint8_t>(chunk_len >> 16);
  Store32(header + kChunkHeaderSize, MaskedCrc32c(data, n));
  Frame f;
  f.consumed = n;
  if (keep) {
    std::array<asio::const_buffer, 1> one{
        asio::const_buffer(obuf_.data() + start, kObufHeaderSize + compressed - start)};
    f.bytes = common::ConstBuffers(one);
  } else {
    // The input goes out from the caller's memory after the 8 or 18 bytes in front of it, which
    // avoids copying it.
    std::array<asio::const_buffer, 2> two{
        asio::const_buffer(obuf_.data() + start, kObufHeaderSize - start),
        asio::const_buffer(data, n)};
    f.bytes = common::ConstBuffers(two);
  }
  return f;
}

// ---- stream ----

namespace {

class CompressedStream final : public Wrapper,
                               public std::enable_shared_from_this<CompressedStream> {
 public:
  explicit CompressedStream(common::StreamPtr next)
      : Wrapper(std::move(next)), r_(ReaderPool().Get()), w_(WriterPool().Get()) {}
  ~CompressedStream() override { Release(); }

  // The coroutine holds a shared pointer to the stream, so the stream outlives an operation even
  // if the caller drops it.
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    RunOp(get_executor(), std::move(handler), Read(shared_from_this(), buffer));
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    RunOp(get_executor(), std::move(handler), Write(shared_from_this(), buffers));
  }

  // Closes the stream and hands reader and writer back once no operation uses them.
  void Recycle() {
    // Closing first makes pending operations on the inner stream finish, so the last of them can
    // do the release.
    Close();
    recycle_ = true;
    if (busy_ == 0) Release();
  }

 private:
  using Ptr = std::shared_ptr<CompressedStream>;

  // Marks an operation in progress, so that a recycle waits for it.
  struct Busy {
    explicit Busy(CompressedStream& s) : s(s) { ++s.busy_; }
    // Runs on each way out of Read or Write. The coroutine's own pointer is a parameter and is
    // destroyed after this local, so the stream still exists here.
    ~Busy() {
      if (--s.busy_ == 0 && s.recycle_) s.Release();
    }
    CompressedStream& s;
  };

  void Release() {
    ReaderPool().Put(std::move(r_));
    WriterPool().Put(std::move(w_));
  }

  common::Task<IoResult> Read(Ptr keep, asio::mutable_buffer b) {
    co_await NoThrowOnCancel();
    Busy busy(*keep);
    if (!r_) co_return IoResult{MakeErrorCode(Errc::kRecycled)};
    // Without this, a read into an empty buffer would wait for data it cannot deliver.
    if (b.size() == 0) co_return IoResult{};
    while (r_->Pending() == 0) {
      if (r_->error()) co_return IoResult{r_->error()};
      auto [ec, n] = co_await next_->async_read_some(r_->Want(), kTuple);
      // Bytes are accounted for before the error is looked at, since a read may report both.
      if (n > 0) {
        if (auto e = r_->Got(n)) co_return IoResult{e};
      }
      if (ec == asio::error::eof) co_return IoResult{r_->Ended()};
      if (ec) {
        // A cancelled read consumed nothing and may be retried; other failures stay.
        if (ec != asio::error::operation_aborted) r_->Fail(ec);
        co_return IoResult{ec};
      }
    }
    co_return IoResult{{}, r_->Take(b)};
  }

  common::Task<IoResult> Write(Ptr keep, common::ConstBuffers bufs) {
    co_await NoThrowOnCancel();
    Busy busy(*keep);
    if (!w_) co_return IoResult{MakeErrorCode(Errc::kRecycled)};
    if (werr_) co_return IoResult{werr_};
    // A write without buffers frames nothing, and the identifier stays unsent.
    if (bufs.count() == 0) co_return IoResult{};
    // One chunk of the first buffer per call; a gathered write continues with the rest.
    const asio::const_buffer first = *bufs.begin();
    // A write of 70001 bytes is framed as 65536 here, and the caller's next call brings the other
    // 4465.
    auto frame = w_->Encode(static_cast<const std::uint8_t*>(first.data()), first.size());
    auto [ec, n] = co_await asio::async_write(*next_, frame.bytes, kTuple);
    if (ec) {
      werr_ = ec;  // part of a chunk may be on the wire: the stream cannot go on
      co_return IoResult{ec};
    }
    // Reports input bytes, not bytes on the wire, because the caller advances through its own data
    // by this count.
    co_return IoResult{{}, frame.consumed};
  }

  std::unique_ptr<SnappyReader> r_;
  std::unique_ptr<SnappyWriter> w_;
  error_code werr_;
  // A plain counter without a lock, so operations and Recycle must not run at the same time on
  // different threads.
  int busy_ = 0;
  bool recycle_ = false;
};

}  // namespace

CompressedConn WithCompressionFromPool(common::StreamPtr conn) {
  auto s = std::make_shared<CompressedStream>(std::move(conn));
  // The callback holds no ownership. Once the stream is gone its destructor has returned the
  // states, and calling it does nothing.
  std::weak_ptr<CompressedStream> weak = s;
  return {s, [weak] {
            if (auto s = weak.lock()) s->Recycle();
          }};
}

}  // namespace trllib::io

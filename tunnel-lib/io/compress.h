// Compressed stream: the Snappy framing format (stream identifier chunk, then compressed or
// uncompressed data chunks of at most 65536 input bytes, each with a masked CRC-32C of its
// uncompressed data) over another stream.
//
// The writing side does not buffer: each write becomes one chunk (the stream identifier first
// on a new stream) written at once, so no flush is ever needed. The reading side verifies every
// chunk and hands out the decoded bytes; it reads exactly one chunk at a time, never beyond.
//
// SnappyReader and SnappyWriter hold the framing state and the large working buffers of one
// direction; they are reused through pools (WithCompressionFromPool). They are not thread-safe:
// one reading and one writing task per stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/async/stream.h"
#include "tunnel-lib/pool/buf.h"

namespace trllib::io {

inline constexpr std::size_t kSnappyMaxBlockSize = 65536;
// Largest compressed chunk body: the checksum and the compressed form of a full block.
inline constexpr std::size_t kSnappyReadBufferSize = 76494;
// Stream identifier chunk, chunk header and the compressed form of a full block.
inline constexpr std::size_t kSnappyWriteBufferSize = 76508;

// The decoding side of a framed stream as a state machine over the bytes that arrive: Want()
// says where the next bytes from the underlying stream go, Got() accounts for them. Errors are
// sticky.
class SnappyReader {
 public:
  SnappyReader();
  SnappyReader(const SnappyReader&) = delete;
  SnappyReader& operator=(const SnappyReader&) = delete;

  // Forgets the stream: the next bytes start a new stream with its identifier chunk.
  void Reset();

  // REQUIRES: Pending() == 0 and !error(). Never empty.
  boost::asio::mutable_buffer Want();
  // Accounts for `n` bytes stored at the start of Want(); a completed chunk is verified and
  // decoded. Returns error().
  boost::system::error_code Got(std::size_t n);
  // The underlying stream ended: end of stream at a chunk boundary, a corrupt stream elsewhere.
  boost::system::error_code Ended();
  // Records a failure of the underlying stream.
  void Fail(boost::system::error_code ec) {
    if (!err_) err_ = ec;
  }
  const boost::system::error_code& error() const { return err_; }

  // Decoded bytes not yet taken.
  std::size_t Pending() const { return end_ - begin_; }
  // Moves up to out.size() pending bytes into `out`; returns the count.
  std::size_t Take(boost::asio::mutable_buffer out);

 private:
  boost::system::error_code Complete();
  boost::system::error_code Corrupt();

  pool::Buf decoded_;
  pool::Buf buf_;
  bool in_body_ = false;
  std::size_t have_ = 0;  // bytes of the current header or body received
  std::uint8_t type_ = 0;
  std::size_t len_ = 0;  // body length of the current chunk
  bool read_stream_id_ = false;
  const std::uint8_t* out_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  boost::system::error_code err_;
};

// The encoding side: frames input into chunks in its own output buffer.
class SnappyWriter {
 public:
  SnappyWriter();
  SnappyWriter(const SnappyWriter&) = delete;
  SnappyWriter& operator=(const SnappyWriter&) = delete;

  // Forgets the stream: the next chunk is preceded by the stream identifier again.
  void Reset() { wrote_stream_id_ = false; }

  struct Frame {
    common::ConstBuffers bytes;  // what to write, in order (may refer to the input)
    std::size_t consumed = 0;    // input bytes framed
  };
  // Frames the first min(n, 65536) bytes of `data` as one chunk. The frame stays valid until
  // the next call and refers to `data` when the chunk is stored uncompressed.
  // REQUIRES: n > 0.
  Frame Encode(const std::uint8_t* data, std::size_t n);

 private:
  pool::Buf obuf_;
  bool wrote_stream_id_ = false;
};

// A stream over `conn` that compresses what is written and decompresses what is read, with
// reader and writer taken from their pools. Closing it closes `conn` (once); deadlines reach
// `conn`. `recycle` hands reader and writer back to their pools: call it when completely done
// with the stream; the stream is closed then and fails every later operation. (Dropping the
// stream recycles them as well.)
struct CompressedConn {
  common::StreamPtr conn;
  std::function<void()> recycle;
};
CompressedConn WithCompressionFromPool(common::StreamPtr conn);

}  // namespace trllib::io

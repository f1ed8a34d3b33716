/*
 * Writes and reads the preface and the frames over a stream, passing stream errors on to the
 * caller. Both directions test the length against the same limit before they act on it: the writer
 * before its first byte, the reader before it sizes the payload buffer. The frame type is handed
 * over unjudged; callers compare it and use UnexpectedFrameType for the shared error text.
 */
#include "tunnel/pkg/proto/wire/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace trl::wire {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Task;

Task<Result<void>> WritePreface(common::Stream& s) {
  co_return co_await common::WriteAll(s, asio::buffer(kPreface));
}

Task<Result<void>> ReadPreface(common::Stream& s, std::optional<std::uint8_t> first) {
  std::array<std::uint8_t, kPreface.size()> got{};
  std::size_t have = 0;
  // A byte the caller has already read takes the first place, leaving 6 to read. It is compared
  // with the rest below, so the caller need not have checked it.
  if (first) got[have++] = *first;
  if (auto r = co_await common::ReadFull(s, asio::buffer(got.data() + have, got.size() - have));
      !r) {
    co_return r.error();
  }
  if (got != kPreface) co_return Error(kErrInvalidPreface);
  co_return Result<void>{};
}

Task<Result<void>> WriteFrame(common::Stream& s, std::uint16_t type, std::string_view payload) {
  // This has to precede the cast below, which would cut a size of 2^32 + 5 down to 5.
  if (payload.size() > kMaxFramePayload) {
    co_return Error(
        fmt::format("frame payload length {} exceeds limit {}", payload.size(), kMaxFramePayload));
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Type 16 with 5 payload bytes gives 00 10 00 00 00 00 00 05.
  const std::uint8_t header[kFrameHeaderSize] = {static_cast<std::uint8_t>(type >> 8),
                                                 static_cast<std::uint8_t>(type),
                                                 0,
                                                 0,
                                                 static_cast<std::uint8_t>(n >> 24),
                                                 static_cast<std::uint8_t>(n >> 16),
                                                 static_cast<std::uint8_t>(n >> 8),
                                                 static_cast<std::uint8_t>(n)};
  if (auto r = co_await common::WriteAll(s, asio::buffer(header)); !r) co_return r.error();
  if (payload.empty()) co_return Result<void>{};
  // The payload is only a view, so the caller must keep its bytes alive until the task completes.
  co_return co_await common::WriteAll(s, asio::buffer(payload.data(), payload.size()));
}

Task<Result<void>> ReadFrame(common::Stream& s, Frame& out) {
  std::uint8_t h[kFrameHeaderSize];
  // The error passes through unchanged, so an end of the stream before the first byte stays a
  // plain EOF.
  if (auto r = co_await common::ReadFull(s, asio::buffer(h)); !r) co_return r.error();
  const std::uint16_t flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
  if (flags != 0) co_return Error(fmt::format("unsupported frame flags: {}", flags));
  // Each byte is widened first: as a plain int, a top byte of 0x80 or more shifted by 24 would not
  // fit.
  const std::uint32_t length = std::uint32_t{h[4]} << 24 | std::uint32_t{h[5]} << 16 |
                               std::uint32_t{h[6]} << 8 | std::uint32_t{h[7]};
  if (length > kMaxFramePayload) {
    co_return Error(
        fmt::format("frame payload length {} exceeds limit {}", length, kMaxFramePayload));
  }
  // `out` is untouched until the header has passed. If the payload read then fails, it holds the
  // new type and an incomplete payload.
  out.type = static_cast<std::uint16_t>(h[0] << 8 | h[1]);
  out.payload.resize(length);
  if (length > 0) {
    auto r = co_await common::ReadFull(s, asio::buffer(out.payload));
    if (!r) {
      // The header was read: an end of the stream inside the payload is never a clean end.
      if (r.error().code() == asio::error::eof) {
        // The code stays eof and only the text differs, so a caller that tests the code alone
        // cannot tell this from a clean end.
        co_return Error::FromCode(asio::error::eof, "unexpected EOF");
      }
      co_return r.error();
    }
  }
  co_return Result<void>{};
}

Task<Result<Frame>> ReadFrame(common::Stream& s) {
  Frame f;
  if (auto r = co_await ReadFrame(s, f); !r) co_return r.error();
  co_return f;
}

Error UnexpectedFrameType(std::uint16_t got, std::uint16_t want) {
  return Error(fmt::format("unexpected frame type {}, want {}", got, want));
}

}  // namespace trl::wire

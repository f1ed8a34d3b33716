// yamux wire format: the 12-byte frame header, the frame types and flags, and the error codes
// that sessions and streams report.
//
// Header layout (big-endian): version (1 byte, always 0), type (1), flags (2), stream id (4),
// length (4). For data frames the length is the payload size that follows; for window updates
// it is the window delta; for pings an opaque value echoed back; for go-away the reason code.
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/error.h"

namespace trllib::yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this receive window in each direction.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;
// Larger payloads are split, so that control frames and other streams interleave. A little
// under 64 KiB, so that a frame with its header and a WebSocket frame header fits one 64 KiB
// step of asio's writes to the transport.
inline constexpr std::uint32_t kMaxDataFrame = 64 * 1024 - 64;
// Consecutive frames of one stream that may leave in one write when no other frame waits.
inline constexpr std::size_t kMaxFramesPerWrite = 4;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flags : std::uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };

enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

struct Header {
  std::uint8_t version = kProtoVersion;
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool Has(Flags f) const { return (flags & f) != 0; }
};

void EncodeHeader(const Header& h, std::uint8_t* out);
inline HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b.data());
  return b;
}
// Decodes without judging the fields; ValidateHeader does that.
Header DecodeHeader(const std::uint8_t* in);
// An unknown version or type is a protocol error (the session answers it with go-away).
boost::system::error_code ValidateHeader(const Header& h);

// Errors of sessions and streams, in an error category of their own so that they travel
// through the Stream completion handlers like any other error code.
enum class Errc {
  kInvalidVersion = 1,
  kInvalidMsgType,
  kSessionShutdown,
  kStreamsExhausted,
  kDuplicateStream,
  kRecvWindowExceeded,
  kStreamClosed,
  kUnexpectedFlag,
  kRemoteGoAway,
  kConnectionReset,
  kConnectionWriteTimeout,
  kKeepAliveTimeout,
  kStreamOpenTimeout,
  kProtocolErrorGoAway,
  kInternalErrorGoAway,
  kInvalidConfig,
  kInvalidStreamId,
  kUnexpectedGoAway,
};

const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}
// The error value for `e`; session shutdown carries kErrClosed, time-outs kErrTimeout.
common::Error MakeError(Errc e);
// Error::FromCode that also gives yamux codes their kinds.
common::Error ToError(const boost::system::error_code& ec);

}  // namespace trllib::yamux

template <>
struct boost::system::is_error_code_enum<trllib::yamux::Errc> : std::true_type {};

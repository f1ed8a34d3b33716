// The v2 wire framing: the preface a client writes at the start of every new connection, and
// the typed binary frames that follow it.
//
// A frame is an 8-byte header (type u16, flags u16 that must be 0, payload length u32, all
// big-endian) and at most 65536 payload bytes. The reader checks the header before it
// allocates anything, so a peer can make it allocate at most 65536 bytes per frame; a frame it
// rejects for its flags or length leaves the stream out of step, and the caller must abandon
// the stream. A frame read whole (of whatever type) leaves the stream in step. The writer
// checks the length before it writes anything and then writes header and payload in two
// write calls.
//
// The functions keep no state; the usual stream contract applies (one reading and one writing
// task at a time, on the stream's executor).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/stream.h"
#include "common/error.h"

namespace trl::wire {

// "TRL", 0x00, 0x02, CR, LF.
inline constexpr std::array<std::uint8_t, 7> kPreface = {'T', 'R', 'L', 0x00, 0x02, 0x0D, 0x0A};
inline constexpr char kErrInvalidPreface[] = "invalid v2 preface";

inline constexpr std::uint16_t kFrameClientHello = 1;
inline constexpr std::uint16_t kFrameServerHello = 2;
inline constexpr std::uint16_t kFrameMessage = 16;

inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint32_t kMaxFramePayload = 65536;

struct Frame {
  std::uint16_t type = 0;
  std::string payload;
};

common::Task<common::Result<void>> WritePreface(common::Stream& s);

// The relay tells v1 from v2 by the first byte of a connection: the preface's "T" is no v1
// type code. A relay reads one byte, and if IsPrefaceStart says so, reads the rest with
// ReadPreface(s, first); otherwise the byte starts a v1 frame.
inline bool IsPrefaceStart(std::uint8_t first) { return first == kPreface[0]; }
// Reads the 7 preface bytes (or the 6 after `first`, already read) and checks them; a
// mismatch fails with kErrInvalidPreface.
common::Task<common::Result<void>> ReadPreface(common::Stream& s,
                                               std::optional<std::uint8_t> first = std::nullopt);

// Fails with "frame payload length %d exceeds limit %d", writing nothing, for an over-long
// payload.
common::Task<common::Result<void>> WriteFrame(common::Stream& s, std::uint16_t type,
                                              std::string_view payload);
// Reads one whole frame into `out` (its payload buffer is reused). Fails with "unsupported
// frame flags: %d" or "frame payload length %d exceeds limit %d" after the header; the end of
// the stream inside a frame is an error ("unexpected EOF"), before its first byte EOF.
common::Task<common::Result<void>> ReadFrame(common::Stream& s, Frame& out);
common::Task<common::Result<Frame>> ReadFrame(common::Stream& s);

// "unexpected frame type %d, want %d".
common::Error UnexpectedFrameType(std::uint16_t got, std::uint16_t want);

}  // namespace trl::wire

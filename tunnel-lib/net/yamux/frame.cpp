/*
 * Converts frame headers to and from their wire bytes, and gives the protocol's error codes their
 * texts and kinds. A received header takes two steps: DecodeHeader copies the fields as they are,
 * then ValidateHeader judges version and type, so the type should not be acted on before the
 * second step. Errc values travel as Boost error codes that all refer to the one Category object.
 * ToError turns such a code into a common::Error, and MakeError is the shortcut for starting from
 * an Errc.
 */
#include "tunnel-lib/net/yamux/frame.h"

namespace trllib::yamux {

namespace {

// Shifting puts the high byte first whatever the host's byte order: 0x0102 is stored as 01 02.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift. As a plain int, a first byte of
  // 0x80 or more shifted by 24 would run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

class YamuxCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  // The interop tests compare some of these texts word for word, so rewording one can break them.
  std::string message(int ev) const override {
    // Without a default case, compilers can warn when a new Errc has no text here. Numbers outside
    // the enum reach the last line, so 99 gives "yamux error 99".
    switch (static_cast<Errc>(ev)) {
      case Errc::kInvalidVersion:
        return "invalid protocol version";
      case Errc::kInvalidMsgType:
        return "invalid msg type";
      case Errc::kSessionShutdown:
        return "session shutdown";
      case Errc::kStreamsExhausted:
        return "streams exhausted";
      case Errc::kDuplicateStream:
        return "duplicate stream initiated";
      case Errc::kRecvWindowExceeded:
        return "recv window exceeded";
      case Errc::kStreamClosed:
        return "stream closed";
      case Errc::kUnexpectedFlag:
        return "unexpected flag";
      case Errc::kRemoteGoAway:
        return "remote end is not accepting connections";
      case Errc::kConnectionReset:
        return "connection reset";
      case Errc::kConnectionWriteTimeout:
        return "connection write timeout";
      case Errc::kKeepAliveTimeout:
        return "keepalive timeout";
      case Errc::kStreamOpenTimeout:
        return "stream open timeout";
      case Errc::kProtocolErrorGoAway:
        return "yamux protocol error";
      case Errc::kInternalErrorGoAway:
        return "remote yamux internal error";
      case Errc::kInvalidConfig:
        return "invalid yamux configuration";
      case Errc::kInvalidStreamId:
        return "invalid stream id";
      case Errc::kUnexpectedGoAway:
        return "unexpected go away received";
    }
    return "yamux error " + std::to_string(ev);
  }
};

}  // namespace

// `out` needs room for kHeaderSize bytes. A window update with SYN for stream 1 and a delta of
// 262144 becomes 00 01 00 01 00 00 00 01 00 04 00 00.
void EncodeHeader(const Header& h, std::uint8_t* out) {
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  Put16(out + 2, h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

Header DecodeHeader(const std::uint8_t* in) {
  Header h;
  h.version = in[0];
  // The cast can produce a value with no enumerator, such as 9. That is well defined because the
  // enum has a fixed underlying type, and ValidateHeader rejects it.
  h.type = static_cast<FrameType>(in[1]);
  h.flags = Get16(in + 2);
  h.stream_id = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

boost::system::error_code ValidateHeader(const Header& h) {
  if (h.version != kProtoVersion) return Errc::kInvalidVersion;
  // The types are numbered from 0 without gaps, so one upper bound is enough: 3 passes and 4
  // fails. A type added after kGoAway needs this bound moved. Flags, stream id and length are not
  // judged here.
  if (static_cast<std::uint8_t>(h.type) > static_cast<std::uint8_t>(FrameType::kGoAway)) {
    return Errc::kInvalidMsgType;
  }
  return {};
}

const boost::system::error_category& Category() {
  // Categories are compared by identity, so every code must refer to this single instance, which
  // is created on first use.
  static const YamuxCategory category;
  return category;
}

common::Error ToError(const boost::system::error_code& ec) {
  common::Error e = common::Error::FromCode(ec);
  // The comparison covers the category as well as the number, so a system error with the same
  // value does not get a yamux kind.
  if (ec == Errc::kSessionShutdown || ec == Errc::kStreamClosed) e.WithKind(common::kErrClosed);
  if (ec == Errc::kConnectionWriteTimeout || ec == Errc::kKeepAliveTimeout ||
      ec == Errc::kStreamOpenTimeout) {
    e.WithKind(common::kErrTimeout);
  }
  return e;
}

common::Error MakeError(Errc e) { return ToError(make_error_code(e)); }

}  // namespace trllib::yamux

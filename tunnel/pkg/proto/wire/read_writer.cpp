/*
 * Turns message records into the payloads of v2 message frames and back. Writing goes through
 * PackMessage and then out as one frame. Both read methods first fill frame_ through
 * ReadMessageFrame and then take the identifier and body from that buffer, so a second read must
 * not start before the first has finished.
 */
#include "tunnel/pkg/proto/wire/read_writer.h"

#include <fmt/format.h>

#include "tunnel-lib/msg/json/msg_ctl.h"
#include "tunnel/pkg/msg/ctl.h"

namespace trl::wire {

using common::Error;
using common::Result;
using common::Task;

namespace {

constexpr std::size_t kIdSize = 2;

Error TooShort() { return Error("message frame payload too short"); }
Error UnknownId(std::uint16_t id) { return Error(fmt::format("unknown v2 message type {}", id)); }

// The cast through uint8_t keeps bytes of 0x80 and above from sign-extending where char is signed.
// Bytes 0x01 0x02 give 0x0102, which is 258. The caller must already have checked that kIdSize
// bytes are present.
std::uint16_t IdOf(std::string_view payload) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                    static_cast<std::uint8_t>(payload[1]));
}

}  // namespace

Result<std::string> PackMessage(const msg::Message& m) {
  const auto id = msg::V2TypeOf(m);
  if (!id) return Error(trllib::msg::json::kErrMsgType);
  std::string payload;
  payload.push_back(static_cast<char>(*id >> 8));
  payload.push_back(static_cast<char>(*id & 0xFF));
  payload += trllib::msg::json::Marshal(m);
  return Result<std::string>(boost::system::in_place_value, std::move(payload));
}

Result<msg::MessagePtr> UnpackMessage(std::string_view payload) {
  if (payload.size() < kIdSize) return TooShort();
  const std::uint16_t id = IdOf(payload);
  msg::MessagePtr m = msg::NewByV2Type(id);
  if (!m) return UnknownId(id);
  // A payload of exactly two bytes passes the size check, so the body handed to Unmarshal can be
  // empty.
  if (auto r = trllib::msg::json::Unmarshal(payload.substr(kIdSize), *m); !r) return r.error();
  return m;
}

Task<Result<void>> V2ReadWriter::WriteMsg(const msg::Message& m) {
  // This copy of the shared pointer lives in the coroutine frame, so the stream outlasts the await
  // below even if the object's own reference goes away.
  auto keep = stream_;
  auto payload = PackMessage(m);
  if (!payload) co_return payload.error();
  co_return co_await WriteFrame(*keep, kFrameMessage, *payload);
}

Task<Result<std::uint16_t>> V2ReadWriter::ReadMessageFrame() {
  auto keep = stream_;
  if (auto r = co_await ReadFrame(*keep, frame_); !r) co_return r.error();
  if (frame_.type != kFrameMessage) co_return UnexpectedFrameType(frame_.type, kFrameMessage);
  if (frame_.payload.size() < kIdSize) co_return TooShort();
  co_return IdOf(frame_.payload);
}

Task<Result<msg::MessagePtr>> V2ReadWriter::ReadMsg() {
  auto id = co_await ReadMessageFrame();
  if (!id) co_return id.error();
  co_return UnpackMessage(frame_.payload);
}

Task<Result<void>> V2ReadWriter::ReadMsgInto(msg::Message& target) {
  auto id = co_await ReadMessageFrame();
  if (!id) co_return id.error();
  // Kinds are compared before any decoding, so a mismatch leaves target as it was. The record made
  // below only supplies a name for the error text.
  if (msg::V2TypeOf(target) != *id) {
    msg::MessagePtr kind = msg::NewByV2Type(*id);
    if (!kind) co_return UnknownId(*id);
    co_return Error(
        fmt::format("unexpected message type {}, want {}", kind->TypeName(), target.TypeName()));
  }
  co_return trllib::msg::json::Unmarshal(std::string_view(frame_.payload).substr(kIdSize), target);
}

}  // namespace trl::wire

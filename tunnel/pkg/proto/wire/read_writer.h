// V2ReadWriter: the message ReadWriter over v2 message frames (type 16). A message frame's
// payload is the kind's 2-byte big-endian v2 identifier followed by its JSON body, encoded and
// decoded by the catalogue's rules exactly as v1 bodies are.
//
// Limits: a frame carries at most 65536 payload bytes, checked by the writer before anything
// is written and by the reader before the payload is allocated; there is no separate body
// limit (the v1 limit of 10240 bytes belongs to the v1 frame).
//
// Errors of its own: "unexpected frame type %d, want %d" (another frame type, read whole so
// the stream stays in step), "message frame payload too short", "unknown v2 message type %d",
// "unexpected message type %s, want %s" (ReadMsgInto with a record of another kind, names as
// the catalogue's TypeName), "message type error" (writing a kind that is not in the
// catalogue), and those of the framing. Nothing is sticky here; the caller abandons the
// connection after an error.
//
// Like every ReadWriter it has no lock: one reading and one writing task at a time. It shares
// ownership of its stream and never closes it.
#pragma once

#include <memory>

#include "tunnel/pkg/msg/read_writer.h"
#include "tunnel/pkg/proto/wire/frame.h"

namespace trl::wire {

class V2ReadWriter final : public msg::ReadWriter {
 public:
  explicit V2ReadWriter(common::StreamPtr stream) : stream_(std::move(stream)) {}

  common::Task<common::Result<msg::MessagePtr>> ReadMsg() override;
  common::Task<common::Result<void>> ReadMsgInto(msg::Message& target) override;
  common::Task<common::Result<void>> WriteMsg(const msg::Message& m) override;

  const common::StreamPtr& stream() const { return stream_; }

 private:
  // Reads one message frame; its kind's identifier and body stay in frame_.
  common::Task<common::Result<std::uint16_t>> ReadMessageFrame();

  common::StreamPtr stream_;
  Frame frame_;  // reused by every read
};

inline std::shared_ptr<msg::ReadWriter> NewV2ReadWriter(common::StreamPtr stream) {
  return std::make_shared<V2ReadWriter>(std::move(stream));
}

// The payload of a message frame: identifier and body. Fails with "message type error" for a
// kind that is not in the catalogue.
common::Result<std::string> PackMessage(const msg::Message& m);
// Decodes a message frame's payload into a fresh record of the kind it names.
common::Result<msg::MessagePtr> UnpackMessage(std::string_view payload);

}  // namespace trl::wire

// MsgCtl: the registry of message kinds by one-byte type code, and the v1 framing built on it.
//
// A v1 frame is the type code byte, the body length as a signed 64-bit big-endian number and
// the JSON body. The reader checks the announced length against the maximum before it
// allocates anything, so a peer can make it allocate at most the maximum per frame. The
// framing never closes the stream and never retries; an error while reading leaves the stream
// out of step unless the frame had been read whole (a body that does not decode).
//
// Register every kind before the first frame is read or written; afterwards a MsgCtl is only
// read and may be shared by every task without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "common/async/stream.h"
#include "common/error.h"
#include "tunnel-lib/msg/json/message.h"

namespace trllib::msg::json {

// The framing's own error texts.
inline constexpr char kErrMsgType[] = "message type error";
inline constexpr char kErrMsgLength[] = "message length error";
inline constexpr char kErrMaxMsgLength[] = "message length exceed the limit";

class MsgCtl {
 public:
  using Factory = std::function<MessagePtr()>;

  MsgCtl() = default;
  MsgCtl(const MsgCtl&) = delete;
  MsgCtl& operator=(const MsgCtl&) = delete;

  template <class T>
  void RegisterMsg(std::uint8_t type_byte) {
    RegisterMsg(type_byte, typeid(T), [] { return std::make_shared<T>(); });
  }
  void RegisterMsg(std::uint8_t type_byte, std::type_index kind, Factory factory);
  void SetMaxMsgLength(std::int64_t length) { max_msg_length_ = length; }
  std::int64_t MaxMsgLength() const { return max_msg_length_; }

  // The type code of the message's kind, if registered.
  std::optional<std::uint8_t> TypeByteOf(const Message& m) const;
  // An empty record of the kind the code names, or null.
  MessagePtr New(std::uint8_t type_byte) const;

  // The whole frame of one message; fails with kErrMsgType for an unregistered kind.
  common::Result<std::string> Pack(const Message& m) const;
  // Decodes a body into a fresh record of the kind that `type_byte` names.
  common::Result<MessagePtr> UnPack(std::uint8_t type_byte, std::string_view body) const;

  // Packs and writes the frame in one write.
  common::Task<common::Result<void>> WriteMsg(common::Stream& s, const Message& m) const;
  common::Task<common::Result<MessagePtr>> ReadMsg(common::Stream& s) const;
  // Decodes the next frame's body into `target`, whatever registered kind the frame carries.
  common::Task<common::Result<void>> ReadMsgInto(common::Stream& s, Message& target) const;

 private:
  struct Frame {
    std::uint8_t type_byte = 0;
    std::string body;
  };
  common::Task<common::Result<Frame>> ReadFrame(common::Stream& s) const;

  std::map<std::uint8_t, Factory> factories_;
  std::unordered_map<std::type_index, std::uint8_t> type_bytes_;
  std::int64_t max_msg_length_ = 10240;
};

}  // namespace trllib::msg::json

// Wire: how the relay side reads and writes the client's messages, the one place a wire
// protocol plugs in. The v1 protocol frames each message as a type byte, a 64-bit length and the
// JSON body, and after an accepted login protects the control stream with the encrypted stream
// keyed by the login token. A session has a Wire of its own, so a protocol with per-connection
// state (a hello, keys bound to it) keeps it there.
//
// A Wire is used by one session on its network thread; at most one task reads a stream and at
// most one writes it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/stream.h"
#include "tunnel/pkg/msg/msg.h"

namespace devrelay::relay {

// One message with its body as received, so that what the client sent can be shown exactly.
struct Frame {
  std::uint8_t type = 0;  // the kind, as the catalogue's type byte (trl::msg::TypeLogin, ...)
  std::string body;
};

class Wire {
 public:
  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  virtual ~Wire() = default;

  // The first message on a stream the client opened: the Login on the control stream, the
  // NewWorkConn on a work connection, with whatever the protocol puts in front of it.
  virtual common::Task<common::Result<Frame>> ReadFirst(common::Stream& s) = 0;
  // A later message on the control stream.
  virtual common::Task<common::Result<Frame>> Read(common::Stream& s) = 0;
  // A message as it goes on the wire.
  virtual common::Result<std::string> Pack(const trllib::msg::json::Message& m) = 0;
  // Writes the LoginResp on the control stream. For an accepted login the result is the stream
  // the later control messages travel on: protected by `token`, or `control` itself for a
  // client that asks for no protection (client spec "ssh-tunnel"); for a refusal, `control`.
  virtual common::Task<common::Result<common::StreamPtr>> AnswerLogin(
      common::StreamPtr control, const trl::msg::Login& login, const trl::msg::LoginResp& resp,
      std::string_view token) = 0;
};

std::unique_ptr<Wire> NewV1Wire();

}  // namespace devrelay::relay

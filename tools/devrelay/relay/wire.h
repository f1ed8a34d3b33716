// Wire: how the relay side reads and writes the client's messages, the one place a wire
// protocol plugs in. A session has a Wire of its own, so a protocol with per-connection state (a
// hello, keys bound to it) keeps it there.
//
// - v1 frames each message as a type byte, a 64-bit length and the JSON body, and after an
//   accepted login protects the control stream with the encrypted stream keyed by the login
//   token (none for the client kind "ssh-tunnel").
// - v2 starts every stream with a preface; the control stream carries the client hello, the
//   Login, the server hello and the LoginResp in typed frames, and after an accepted login the
//   authenticated stream with keys derived from the token and bound to the hello exchange (for
//   every client kind). Messages travel in message frames; work connections are framed, not
//   protected. How the relay answers the hello is scripted by Faults::v2_hello.
// - NewWire, what a relay normally runs, speaks both on the same port: the first byte of each
//   stream tells them apart (the preface's "T" is no v1 type code). The control stream decides
//   the session's protocol; a work connection that speaks the other one is refused.
//
// A Wire is used by one session on its network thread; at most one task reads a stream and at
// most one writes it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/stream.h"
#include "tools/devrelay/relay/script.h"
#include "tunnel/pkg/msg/msg.h"

namespace devrelay::relay {

// One message with its body as received, so that what the client sent can be shown exactly.
struct Frame {
  std::uint8_t type = 0;  // the kind, as the catalogue's type byte (trl::msg::TypeLogin, ...)
  std::string body;
  std::string hello;  // v2 control stream: the client hello's payload in front of the Login
};

// How a login was answered.
struct LoginAnswer {
  // The stream the later control messages travel on (the one given, for a refusal).
  common::StreamPtr control;
  // Non-empty when the login is refused: the LoginResp's error, or the wire's own reason (a
  // refused hello, a selection the client has to refuse).
  std::string refusal;
  std::string hello;  // v2: the server hello's payload as sent
};

class Wire {
 public:
  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  virtual ~Wire() = default;

  // The first message on a stream the client opened: the Login on the control stream, the
  // NewWorkConn on a work connection, with whatever the protocol puts in front of it.
  // REQUIRES: the first call is for the control stream.
  virtual common::Task<common::Result<Frame>> ReadFirst(common::Stream& s) = 0;
  // A later message on the control stream.
  virtual common::Task<common::Result<Frame>> Read(common::Stream& s) = 0;
  // A message as it goes on the wire.
  virtual common::Result<std::string> Pack(const trllib::msg::json::Message& m) = 0;
  // Answers the Login on the control stream with `resp` (which carries the relay's refusal,
  // if any); for an accepted login the answer's stream is where the later control messages
  // travel, protected as the protocol does it with keys from `token`.
  virtual common::Task<common::Result<LoginAnswer>> AnswerLogin(common::StreamPtr control,
                                                                const trl::msg::Login& login,
                                                                const trl::msg::LoginResp& resp,
                                                                std::string_view token) = 0;
};

// One protocol only.
std::unique_ptr<Wire> NewV1Wire();
std::unique_ptr<Wire> NewV2Wire(Faults& faults);
// Both, told apart by each stream's first byte.
std::unique_ptr<Wire> NewWire(Faults& faults);

}  // namespace devrelay::relay

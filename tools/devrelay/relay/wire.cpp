/*
 * Turns the byte streams of a client into typed messages and back, for two framings behind one
 * interface. Both readers give the same type bytes, so the session handles messages without
 * knowing the protocol. A stream's first byte is read on its own and passed on, which lets the
 * combined wire pick a protocol by it and hold the session to that choice. The v2 side keeps state
 * from the control stream's first read: the client hello's payload goes into the keys that
 * AnswerLogin sets up, so that read has to come first.
 */
#include "tools/devrelay/relay/wire.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

#include "tunnel-lib/crypto/crypto.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"

namespace devrelay::relay {

namespace asio = boost::asio;
namespace msg = trl::msg;
namespace wire = trl::wire;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;

namespace {

Task<Result<std::uint8_t>> ReadByte(common::Stream& s) {
  std::uint8_t b = 0;
  if (auto r = co_await common::ReadFull(s, asio::buffer(&b, 1)); !r) co_return r.error();
  co_return b;
}

// A wire protocol that is handed the first byte of a stream, already read.
class Dialect : public Wire {
 public:
  Task<Result<Frame>> ReadFirst(common::Stream& s) final {
    auto first = co_await ReadByte(s);
    if (!first) co_return first.error();
    co_return co_await ReadFirstAfter(s, *first);
  }
  // `first` is already off the stream and cannot be put back, so an implementation has to count it
  // as the start of what it parses.
  virtual Task<Result<Frame>> ReadFirstAfter(common::Stream& s, std::uint8_t first) = 0;
  virtual std::string_view Name() const = 0;
};

// ---- v1 ----

// A v1 frame whose type byte `first` was read already.
Task<Result<Frame>> ReadV1Frame(common::Stream& s, std::uint8_t first) {
  std::uint8_t head[8];
  if (auto r = co_await common::ReadFull(s, asio::buffer(head)); !r) co_return r.error();
  std::uint64_t len = 0;
  // Big-endian: six zero bytes followed by 01 2C give (1 << 8) | 0x2C = 300.
  for (std::uint8_t b : head) len = (len << 8) | b;
  // Checked before the body is allocated, so the peer's number alone cannot claim memory. Eight FF
  // bytes, which are -1 when signed, fail the first test.
  if (static_cast<std::int64_t>(len) < 0 || len > msg::kMaxMsgLength) {
    co_return Error("message length error");
  }
  Frame f{first, std::string(len, '\0'), {}};
  if (len > 0) {
    if (auto r = co_await common::ReadFull(s, asio::buffer(f.body)); !r) co_return r.error();
  }
  co_return f;
}

class V1Wire final : public Dialect {
 public:
  std::string_view Name() const override { return "v1"; }
  Task<Result<Frame>> ReadFirstAfter(common::Stream& s, std::uint8_t first) override {
    return ReadV1Frame(s, first);
  }
  Task<Result<Frame>> Read(common::Stream& s) override {
    auto first = co_await ReadByte(s);
    if (!first) co_return first.error();
    co_return co_await ReadV1Frame(s, *first);
  }
  Result<std::string> Pack(const trllib::msg::json::Message& m) override { return msg::Pack(m); }

  Task<Result<LoginAnswer>> AnswerLogin(StreamPtr control, const msg::Login& login,
                                        const msg::LoginResp& resp,
                                        std::string_view token) override {
    auto packed = msg::Pack(resp);
    if (!packed) co_return packed.error();
    // The LoginResp goes out on the plain stream; only what follows it is encrypted.
    if (auto w = co_await common::WriteAll(*control, asio::buffer(*packed)); !w) {
      co_return w.error();
    }
    LoginAnswer out{control, resp.Error, {}};
    // In both cases the answer keeps the plain stream it was given.
    if (!resp.Error.empty() || login.ClientSpec.Type == "ssh-tunnel") co_return out;
    auto enc = trllib::crypto::NewCryptoReadWriter(control, token);
    if (!enc) co_return enc.error();
    out.control = *enc;
    co_return out;
  }
};

// ---- v2 ----

std::string FrameHeader(std::uint16_t type, std::size_t length) {
  // Eight bytes: the type in two, two zero bytes, and the length in four, high byte first, so 300
  // ends in 00 00 01 2C. The cast keeps only 32 bits of the length; Pack checks its payload
  // against the frame limit before coming here.
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<char>(type >> 8),
          static_cast<char>(type),
          0,
          0,
          static_cast<char>(n >> 24),
          static_cast<char>(n >> 16),
          static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// One message frame as a Frame of the catalogue's type byte.
Task<Result<Frame>> ReadV2Message(common::Stream& s) {
  wire::Frame f;
  if (auto r = co_await wire::ReadFrame(s, f); !r) co_return r.error();
  if (f.type != wire::kFrameMessage)
    co_return wire::UnexpectedFrameType(f.type, wire::kFrameMessage);
  // The first two bytes are the message type id; a payload of exactly two is valid and gives an
  // empty body.
  if (f.payload.size() < 2) co_return Error("message frame payload too short");
  // Each char goes through uint8_t first, because a signed char of 0x80 or more would spread its
  // sign bit over the high byte. The bytes 01 02 give 258.
  const auto id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(f.payload[0]) << 8 |
                                             static_cast<std::uint8_t>(f.payload[1]));
  // The object is made only to look up its type byte, which lets the session switch on the same
  // constants for v1 and v2. The body stays unparsed.
  msg::MessagePtr kind = msg::NewByV2Type(id);
  if (!kind) co_return Error(fmt::format("unknown v2 message type {}", id));
  const auto type = msg::MsgCtl().TypeByteOf(*kind);
  if (!type) co_return Error("message type error");
  co_return Frame{*type, f.payload.substr(2), {}};
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

class V2Wire final : public Dialect {
 public:
  explicit V2Wire(Faults& faults) : faults_(faults) {}

  std::string_view Name() const override { return "v2"; }

  Task<Result<Frame>> ReadFirstAfter(common::Stream& s, std::uint8_t first) override {
    if (auto r = co_await wire::ReadPreface(s, first); !r) co_return r.error();
    // Only the session's first stream carries a client hello. Later ones go from the preface
    // straight to their message.
    if (control_seen_) co_return co_await ReadV2Message(s);
    // Set before the hello is read, so a control stream that fails halfway still counts as the
    // first.
    control_seen_ = true;
    auto offer = co_await wire::ReadClientHello(s);
    if (!offer) co_return offer.error();
    offered_ = std::move(offer->hello);
    // The payload is kept byte for byte as received, because the keys are bound to it; encoding
    // the parsed hello again might give other bytes.
    offered_payload_ = std::move(offer->payload);
    auto login = co_await ReadV2Message(s);
    if (!login) co_return login.error();
    // Copied, not moved: AnswerLogin still needs the payload for the key context.
    login->hello = offered_payload_;
    co_return login;
  }
  Task<Result<Frame>> Read(common::Stream& s) override { return ReadV2Message(s); }
  Result<std::string> Pack(const trllib::msg::json::Message& m) override {
    auto payload = wire::PackMessage(m);
    if (!payload) return payload.error();
    // Refused here rather than sent, so the message fails in Pack and nothing of it reaches the
    // stream.
    if (payload->size() > wire::kMaxFramePayload) {
      return Error(fmt::format("frame payload length {} exceeds limit {}", payload->size(),
                               wire::kMaxFramePayload));
    }
    return Result<std::string>(boost::system::in_place_value,
                               FrameHeader(wire::kFrameMessage, payload->size()) + *payload);
  }

  // Sends the server hello, then the LoginResp, then switches to the authenticated stream. The
  // hello precedes the LoginResp even when `resp` refuses the login. Script deviations come back
  // as a `refusal`; the Result's error is left for failures to pack, write or set up the stream.
  Task<Result<LoginAnswer>> AnswerLogin(StreamPtr control, const msg::Login& /*login*/,
                                        const msg::LoginResp& resp,
                                        std::string_view token) override {
    // Taken once per answered login, including one that `resp` refuses.
    const V2Hello script = faults_.v2_hello.Take().value_or(V2Hello{});
    LoginAnswer out{control, resp.Error, {}};
    std::optional<wire::Negotiated> negotiated;
    if (!script.omit_hello) {
      const wire::ServerHello hello = Answer(script);
      out.hello = wire::EncodeServerHello(hello);
      if (auto w = co_await Write(
              *control, FrameHeader(wire::kFrameServerHello, out.hello.size()) + out.hello);
          !w) {
        co_return w.error();
      }
      // The hello carrying the error is the whole answer; no LoginResp follows it.
      if (!script.error.empty()) {
        out.refusal = script.error;
        co_return out;
      }
      // The relay checks its answer as the client will: a selection the client refuses ends
      // the login there.
      auto checked = wire::ValidateServerHello(offered_, hello);
      // A failed check does not stop the answer: the LoginResp is still sent, so that the client
      // meets the bad selection itself. The reason recorded here replaces any error from `resp`.
      if (!checked) {
        out.refusal = checked.error().text();
      } else {
        negotiated = *checked;
      }
    }
    auto packed = script.pong_for_login_resp ? Pack(msg::Pong{}) : Pack(resp);
    if (!packed) co_return packed.error();
    if (auto w = co_await Write(*control, *packed); !w) co_return w.error();
    // Covers a login refused by `resp` as well as a failed check; both have had their LoginResp by
    // now.
    if (!out.refusal.empty()) co_return out;
    // The order matters: without a hello `negotiated` is empty, so this test must come before the
    // one that dereferences it. With a hello, an empty refusal at this point means the check
    // passed and `negotiated` is set.
    if (script.omit_hello) {
      out.refusal = "no server hello";
    } else if (script.pong_for_login_resp) {
      out.refusal = "a Pong for the LoginResp";
    } else if (!negotiated->algorithm) {
      out.refusal = "missing v2 crypto negotiation";
    }
    if (!out.refusal.empty()) co_return out;
    // Both hello payloads go in exactly as they crossed the wire; a difference in either would
    // leave the two sides with different contexts.
    const wire::CryptoContext ctx =
        wire::NewCryptoContext(*negotiated->algorithm, offered_payload_, out.hello);
    auto secured = wire::NewControlStream(control, ctx, token, wire::Role::kServer);
    if (!secured) co_return secured.error();
    out.control = *secured;
    co_return out;
  }

 private:
  // Takes the bytes by value so that the coroutine owns them until the write has finished, even
  // when the caller passes a temporary.
  static Task<Result<void>> Write(common::Stream& s, std::string bytes) {
    co_return co_await common::WriteAll(s, asio::buffer(bytes));
  }

  wire::ServerHello Answer(const V2Hello& script) const {
    wire::ServerHello hello;
    if (!script.error.empty()) {
      hello.Error = script.error;
      return hello;
    }
    // Missing capability groups count as empty ones: a client that offers nothing gets no UDP
    // codec and, unless one is scripted, no algorithm.
    const wire::Capabilities caps = offered_.Capabilities.value_or(wire::Capabilities{});
    const auto offered_message = caps.Message.value_or(wire::MessageCapabilities{});
    const auto offered_crypto = caps.Crypto.value_or(wire::CryptoCapabilities{});

    wire::Selection& selected = hello.Selected.emplace();
    wire::MessageSelection& message = selected.Message.emplace();
    // Chosen without looking at the client's offer; AnswerLogin checks the finished hello against
    // it.
    message.Codec = script.codec.value_or(std::string(wire::kCodecJSON));
    const bool udp_offered =
        Contains(offered_message.UDPPacketCodecs, wire::kUDPPacketCodecBinaryV1);
    // A scripted "" is a set value, so it wins over an offered codec and selects none.
    message.UDPPacketCodec = script.udp_packet_codec.value_or(
        udp_offered ? std::string(wire::kUDPPacketCodecBinaryV1) : std::string());

    std::string algorithm;
    if (script.algorithm) {
      // Used as it stands, even if unknown or never offered, so that a test can provoke a bad
      // selection. An empty one leaves the Crypto member unset.
      algorithm = *script.algorithm;
    } else {
      // The client's order decides: for an offer of X, A, B where X does not parse, A is taken. If
      // none parses, there is no crypto selection.
      for (const auto& a : offered_crypto.Algorithms) {
        if (wire::ParseAlgorithm(a)) {
          algorithm = a;
          break;
        }
      }
    }
    if (!algorithm.empty()) {
      wire::CryptoSelection& crypto = selected.Crypto.emplace();
      crypto.Algorithm = algorithm;
      // A scripted length replaces the usual one; with 0 the random stays empty and the fill below
      // is skipped.
      crypto.ServerRandom.resize(script.server_random_bytes.value_or(wire::kRandomSize));
      if (!crypto.ServerRandom.empty()) {
        RAND_bytes(crypto.ServerRandom.data(), static_cast<int>(crypto.ServerRandom.size()));
      }
    }
    return hello;
  }

  // Owned by the caller and read at each login, so it must outlive the wire. In a session it does:
  // the Relay that holds it is a member declared before the wire, and so released after it.
  Faults& faults_;
  bool control_seen_ = false;
  wire::ClientHello offered_;
  std::string offered_payload_;
};

// ---- both ----

class AnyWire final : public Wire {
 public:
  explicit AnyWire(Faults& faults) : v2_(faults) {}

  Task<Result<Frame>> ReadFirst(common::Stream& s) override {
    auto first = co_await ReadByte(s);
    if (!first) co_return first.error();
    Dialect* speaks = wire::IsPrefaceStart(*first) ? static_cast<Dialect*>(&v2_) : &v1_;
    // Settled by the first byte alone, before the rest of the message is read, and never changed
    // afterwards.
    if (chosen_ == nullptr) chosen_ = speaks;
    // A stream starting with the preface byte in a session that began as v1 fails with "a v2
    // stream in a v1 session". The session then refuses that work connection and carries on.
    if (chosen_ != speaks) {
      co_return Error(fmt::format("a {} stream in a {} session", speaks->Name(), chosen_->Name()));
    }
    co_return co_await speaks->ReadFirstAfter(s, *first);
  }
  Task<Result<Frame>> Read(common::Stream& s) override { return chosen().Read(s); }
  Result<std::string> Pack(const trllib::msg::json::Message& m) override {
    return chosen().Pack(m);
  }
  Task<Result<LoginAnswer>> AnswerLogin(StreamPtr control, const msg::Login& login,
                                        const msg::LoginResp& resp,
                                        std::string_view token) override {
    return chosen().AnswerLogin(std::move(control), login, resp, token);
  }

 private:
  // Falls back to v1 as long as no stream has been read.
  Dialect& chosen() { return chosen_ != nullptr ? *chosen_ : v1_; }

  V1Wire v1_;
  V2Wire v2_;
  // Points at one of the two members above, which is sound because a Wire can be neither copied
  // nor assigned.
  Dialect* chosen_ = nullptr;  // by the control stream's first byte
};

}  // namespace

std::unique_ptr<Wire> NewV1Wire() { return std::make_unique<V1Wire>(); }
std::unique_ptr<Wire> NewV2Wire(Faults& faults) { return std::make_unique<V2Wire>(faults); }
std::unique_ptr<Wire> NewWire(Faults& faults) { return std::make_unique<AnyWire>(faults); }

}  // namespace devrelay::relay

/*
 * Maps message kinds to type codes both ways and moves whole frames over a stream. Writing goes
 * through Pack, which looks up the record's kind, encodes it and puts code and length in front.
 * Reading goes through ReadFrame, which admits registered codes alone; then UnPack builds a fresh
 * record or ReadMsgInto fills the caller's.
 */
#include "tunnel-lib/msg/json/msg_ctl.h"

#include <boost/asio/buffer.hpp>

namespace trllib::msg::json {

using common::Error;
using common::Result;
using common::Task;

// Registering a kind again under another code makes Pack use the new code, while the old one still
// creates records when read.
void MsgCtl::RegisterMsg(std::uint8_t type_byte, std::type_index kind, Factory factory) {
  factories_[type_byte] = std::move(factory);
  type_bytes_.insert_or_assign(kind, type_byte);
}

std::optional<std::uint8_t> MsgCtl::TypeByteOf(const Message& m) const {
  // Message is polymorphic, so typeid gives the type of the actual record behind the reference,
  // which is what RegisterMsg used as the key.
  auto it = type_bytes_.find(typeid(m));
  if (it == type_bytes_.end()) return std::nullopt;
  return it->second;
}

MessagePtr MsgCtl::New(std::uint8_t type_byte) const {
  auto it = factories_.find(type_byte);
  return it == factories_.end() ? nullptr : it->second();
}

Result<std::string> MsgCtl::Pack(const Message& m) const {
  const auto type_byte = TypeByteOf(m);
  if (!type_byte) return Error(kErrMsgType);
  const std::string body = Marshal(m);
  std::string frame;
  frame.reserve(9 + body.size());
  frame.push_back(static_cast<char>(*type_byte));
  const auto length = static_cast<std::uint64_t>(body.size());
  // Most significant byte first: a body of 300 bytes, 0x012C, is announced as six zero bytes, 01
  // and 2C.
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  frame += body;
  return {boost::system::in_place_value, std::move(frame)};
}

Result<MessagePtr> MsgCtl::UnPack(std::uint8_t type_byte, std::string_view body) const {
  MessagePtr m = New(type_byte);
  if (!m) return Error(kErrMsgType);
  if (auto r = Unmarshal(body, *m); !r) return r.error();
  return m;
}

Task<Result<void>> MsgCtl::WriteMsg(common::Stream& s, const Message& m) const {
  auto frame = Pack(m);
  if (!frame) co_return frame.error();
  co_return co_await common::WriteAll(s, boost::asio::buffer(*frame));
}

Task<Result<MsgCtl::Frame>> MsgCtl::ReadFrame(common::Stream& s) const {
  Frame frame;
  std::uint8_t type_byte = 0;
  // One read call for the code byte: an unknown code is reported without reading further.
  auto n = co_await common::ReadSome(s, boost::asio::buffer(&type_byte, 1));
  if (!n) co_return n.error();
  if (!factories_.contains(type_byte)) co_return Error(kErrMsgType);
  frame.type_byte = type_byte;

  std::uint8_t raw[8];
  if (auto r = co_await common::ReadFull(s, boost::asio::buffer(raw)); !r) co_return r.error();
  std::uint64_t u = 0;
  for (std::uint8_t b : raw) u = (u << 8) | b;
  const auto length = static_cast<std::int64_t>(u);
  // With the default limit, 10240 passes and 10241 fails. A length with its top bit set is
  // negative, so it passes here and fails below.
  if (length > max_msg_length_) co_return Error(kErrMaxMsgLength);
  if (length < 0) co_return Error(kErrMsgLength);

  // A zero length gives an empty body, which Unmarshal later rejects as an unexpected end of
  // input.
  if (length > 0) {
    frame.body.resize(static_cast<std::size_t>(length));
    if (auto r = co_await common::ReadFull(s, boost::asio::buffer(frame.body)); !r) {
      co_return r.error();
    }
  }
  co_return frame;
}

Task<Result<MessagePtr>> MsgCtl::ReadMsg(common::Stream& s) const {
  auto frame = co_await ReadFrame(s);
  if (!frame) co_return frame.error();
  co_return UnPack(frame->type_byte, frame->body);
}

Task<Result<void>> MsgCtl::ReadMsgInto(common::Stream& s, Message& target) const {
  auto frame = co_await ReadFrame(s);
  if (!frame) co_return frame.error();
  co_return Unmarshal(frame->body, target);
}

}  // namespace trllib::msg::json

/*
 * Builds one table of message kinds and answers every lookup and v1 framing call from it. The
 * Catalogue constructor enters each kind under its v1 code and v2 number; the free functions reach
 * the single instance through Cat() and only read it, leaving packing and framing to the registry
 * inside.
 */
#include "tunnel/pkg/msg/ctl.h"

#include <map>
#include <typeindex>
#include <unordered_map>

namespace trl::msg {

namespace {

struct Catalogue {
  trllib::msg::json::MsgCtl ctl;
  std::map<std::uint16_t, trllib::msg::json::MsgCtl::Factory> by_v2;
  std::unordered_map<std::type_index, std::uint16_t> v2_of;

  // Fills all three lookups in one step so that they agree on a kind. A v2 number used twice would
  // silently replace the earlier factory, so each kind needs its own.
  template <class T>
  void Add(std::uint8_t type_byte, std::uint16_t v2) {
    ctl.RegisterMsg<T>(type_byte);
    by_v2[v2] = [] { return std::make_shared<T>(); };
    v2_of[typeid(T)] = v2;
  }

  Catalogue() {
    Add<Login>(TypeLogin, 1);
    Add<LoginResp>(TypeLoginResp, 2);
    Add<NewProxy>(TypeNewProxy, 3);
    Add<NewProxyResp>(TypeNewProxyResp, 4);
    Add<CloseProxy>(TypeCloseProxy, 5);
    Add<NewWorkConn>(TypeNewWorkConn, 6);
    Add<ReqWorkConn>(TypeReqWorkConn, 7);
    Add<StartWorkConn>(TypeStartWorkConn, 8);
    Add<NewVisitorConn>(TypeNewVisitorConn, 9);
    Add<NewVisitorConnResp>(TypeNewVisitorConnResp, 10);
    Add<Ping>(TypePing, 11);
    Add<Pong>(TypePong, 12);
    Add<UDPPacket>(TypeUDPPacket, 13);
    Add<NatHoleVisitor>(TypeNatHoleVisitor, 14);
    Add<NatHoleClient>(TypeNatHoleClient, 15);
    Add<NatHoleResp>(TypeNatHoleResp, 16);
    Add<NatHoleSid>(TypeNatHoleSid, 17);
    Add<NatHoleReport>(TypeNatHoleReport, 18);
    ctl.SetMaxMsgLength(kMaxMsgLength);
  }
};

const Catalogue& Cat() {
  static const Catalogue catalogue;
  return catalogue;
}

}  // namespace

const trllib::msg::json::MsgCtl& MsgCtl() { return Cat().ctl; }

std::optional<std::uint16_t> V2TypeOf(const Message& m) {
  const auto& v2 = Cat().v2_of;
  // typeid of the reference gives the record's actual type, so a Ping passed as Message is found
  // as Ping.
  auto it = v2.find(typeid(m));
  if (it == v2.end()) return std::nullopt;
  return it->second;
}

MessagePtr NewByV2Type(std::uint16_t id) {
  const auto& by = Cat().by_v2;
  auto it = by.find(id);
  // Each call makes a fresh record, and an unknown number gives null.
  return it == by.end() ? nullptr : it->second();
}

common::Result<std::string> Pack(const Message& m) { return MsgCtl().Pack(m); }

common::Task<common::Result<void>> WriteMsg(common::Stream& s, const Message& m) {
  return MsgCtl().WriteMsg(s, m);
}

common::Task<common::Result<MessagePtr>> ReadMsg(common::Stream& s) { return MsgCtl().ReadMsg(s); }

common::Task<common::Result<void>> ReadMsgInto(common::Stream& s, Message& target) {
  return MsgCtl().ReadMsgInto(s, target);
}

}  // namespace trl::msg

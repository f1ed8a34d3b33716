// The process-wide message registry and the v1 framing over it.
//
// The registry is built from the catalogue on first use (thread-safe static initialisation) and
// never changed afterwards; the v2 identifiers of the catalogue are kept beside it for the v2
// framing.
#pragma once

#include <cstdint>
#include <optional>

#include "common/async/stream.h"
#include "tunnel-lib/msg/json/msg_ctl.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::msg {

inline constexpr std::int64_t kMaxMsgLength = 10240;

const trllib::msg::json::MsgCtl& MsgCtl();

// v2 identifiers: the record's identifier, and an empty record for an identifier.
std::optional<std::uint16_t> V2TypeOf(const Message& m);
MessagePtr NewByV2Type(std::uint16_t id);

common::Result<std::string> Pack(const Message& m);
common::Task<common::Result<void>> WriteMsg(common::Stream& s, const Message& m);
common::Task<common::Result<MessagePtr>> ReadMsg(common::Stream& s);
common::Task<common::Result<void>> ReadMsgInto(common::Stream& s, Message& target);

}  // namespace trl::msg

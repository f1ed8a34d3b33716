// Message transporter: how the proxy manager talks to the relay over the control session.
// Sends go to the session's dispatcher; a request that expects a reply registers a one-slot
// reply queue under (reply kind name, lane key), and the control session's read loop delivers
// matching replies into it.
//
// Thread-safe: the registry is behind a reader-writer lock that is never held while a message
// is delivered or awaited.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::transport {

// Whatever queues messages for the relay (the control session's dispatcher).
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual common::Task<common::Result<void>> Send(msg::MessagePtr m) = 0;
};

class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;
  virtual common::Task<common::Result<void>> Send(msg::MessagePtr m) = 0;
  // Sends `req` and waits for the reply of kind `resType` on lane `laneKey`, or for the end of
  // `ctx` (then its error).
  virtual common::Task<common::Result<msg::MessagePtr>> Do(common::ContextPtr ctx,
                                                           msg::MessagePtr req, std::string laneKey,
                                                           std::string resType) = 0;
  // Delivers `m` to whoever waits under (`typeName`, `laneKey`); false when nobody does.
  virtual bool DispatchWithType(msg::MessagePtr m, std::string_view typeName,
                                std::string_view laneKey) = 0;
  virtual bool Dispatch(msg::MessagePtr m, std::string_view laneKey) = 0;
};

using MessageTransporterPtr = std::shared_ptr<MessageTransporter>;

// REQUIRES: `sender` outlives every call.
MessageTransporterPtr NewMessageTransporter(std::shared_ptr<MessageSender> sender);

class transporterImpl final : public MessageTransporter {
 public:
  using ReplyQueue =
      boost::asio::experimental::channel<void(boost::system::error_code, msg::MessagePtr)>;

  explicit transporterImpl(std::shared_ptr<MessageSender> sender) : sender(std::move(sender)) {}

  common::Task<common::Result<void>> Send(msg::MessagePtr m) override;
  common::Task<common::Result<msg::MessagePtr>> Do(common::ContextPtr ctx, msg::MessagePtr req,
                                                   std::string laneKey,
                                                   std::string resType) override;
  bool DispatchWithType(msg::MessagePtr m, std::string_view typeName,
                        std::string_view laneKey) override;
  bool Dispatch(msg::MessagePtr m, std::string_view laneKey) override;

 private:
  std::shared_ptr<MessageSender> sender;
  std::map<std::string, std::map<std::string, std::shared_ptr<ReplyQueue>, std::less<>>,
           std::less<>>
      registry;
  std::shared_mutex mu;
};

}  // namespace trl::transport

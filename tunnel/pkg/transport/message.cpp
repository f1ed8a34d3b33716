/*
 * Matches replies from the control session to the coroutines that wait for them. Do puts a queue
 * of its own into registry, sends the request and waits; DispatchWithType finds that queue under
 * the shared lock and offers it the message after letting the lock go. The queue is registered
 * before the request is sent, so even an immediate reply finds it.
 */
#include "tunnel/pkg/transport/message.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trl::transport {

MessageTransporterPtr NewMessageTransporter(std::shared_ptr<MessageSender> sender) {
  return std::make_shared<transporterImpl>(std::move(sender));
}

common::Task<common::Result<void>> transporterImpl::Send(msg::MessagePtr m) {
  co_return co_await sender->Send(std::move(m));
}

common::Task<common::Result<msg::MessagePtr>> transporterImpl::Do(common::ContextPtr ctx,
                                                                  msg::MessagePtr req,
                                                                  std::string laneKey,
                                                                  std::string resType) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The single slot lets try_send succeed when the reply arrives before Do has begun to receive.
  auto ch = std::make_shared<ReplyQueue>(co_await boost::asio::this_coro::executor, 1);
  {
    std::unique_lock lock(mu);
    registry[resType][laneKey] = ch;
  }
  // Unregister and close on every way out; a late reply then finds a closed queue.
  struct Unregister {
    // The references point at Do's by-value parameters, which live in the coroutine frame longer
    // than this local guard.
    transporterImpl* self;
    const std::string& type;
    const std::string& lane;
    std::shared_ptr<ReplyQueue> ch;
    ~Unregister() {
      {
        std::unique_lock lock(self->mu);
        auto it = self->registry.find(type);
        if (it != self->registry.end()) {
          auto jt = it->second.find(lane);
          // A later Do with the same type and lane replaces the entry, so it is erased only while
          // it still holds this call's queue.
          if (jt != it->second.end() && jt->second == ch) it->second.erase(jt);
          if (it->second.empty()) self->registry.erase(it);
        }
      }
      ch->close();
    }
  } unregister{this, resType, laneKey, ch};

  auto sent = co_await Send(std::move(req));
  if (!sent) co_return sent.error();
  auto r = co_await (ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     ctx->AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // The context is asked again because it may have ended while the reply was winning the race; its
  // end then takes precedence over the reply.
  if (r.index() == 1 || ctx->Done()) {
    co_return ctx->Err().value_or(common::ErrContextCanceled());
  }
  auto [ec, m] = std::get<0>(r);
  if (ec) co_return common::Error::FromCode(ec);
  co_return m;
}

bool transporterImpl::DispatchWithType(msg::MessagePtr m, std::string_view typeName,
                                       std::string_view laneKey) {
  std::shared_ptr<ReplyQueue> ch;
  {
    std::shared_lock lock(mu);
    auto it = registry.find(typeName);
    if (it == registry.end()) return false;
    auto jt = it->second.find(laneKey);
    if (jt == it->second.end()) return false;
    ch = jt->second;
  }
  // A queue closed in the meantime, or already holding its one reply, refuses the message.
  return ch->try_send(boost::system::error_code{}, std::move(m));
}

bool transporterImpl::Dispatch(msg::MessagePtr m, std::string_view laneKey) {
  // The name is copied out first, because m cannot be asked for it once it has been moved from.
  const std::string typeName(m->TypeName());
  return DispatchWithType(std::move(m), typeName, laneKey);
}

}  // namespace trl::transport

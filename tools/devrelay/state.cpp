/*
 * Keeps event counts in a map and lets coroutines wait on them: each wait parks on its own timer,
 * which every count change cancels so that the wait checks its condition again.
 */
#include "tools/devrelay/state.h"

#include "common/async/tuple_token.h"

namespace devrelay {

namespace asio = boost::asio;

void Counters::Bump(const std::string& name) {
  ++values_[name];
  for (auto* t : waiters_) t->cancel();
}

std::int64_t Counters::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? 0 : it->second;
}

nlohmann::json Counters::All() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : values_) out[k] = v;
  return out;
}

common::Task<std::int64_t> Counters::WaitAbove(std::string name, std::int64_t above,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(ex_);
  auto self = waiters_.insert(waiters_.end(), &timer);
  // Waking proves nothing, as a bump of another counter cancels this timer too, so the test runs
  // again. With `above` 2, a count of 2 keeps waiting and 3 ends it.
  while (!stopped_ && Get(name) <= above && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(common::kTuple);
  }
  waiters_.erase(self);
  co_return Get(name);
}

void Counters::Stop() {
  // Stays set, so later waits return the current value without suspending.
  stopped_ = true;
  for (auto* t : waiters_) t->cancel();
}

void State::Record(Recorded& r, std::string body) {
  r.body = std::move(body);
  ++r.count;
  r.at_ms = UnixMillis();
}

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json TunnelJson(const Tunnel& t) {
  return {{"tunnelId", t.id},
          {"secret", t.secret},
          {"hostname", t.hostname},
          {"origin", t.origin},
          {"gone", t.gone}};
}

}  // namespace devrelay

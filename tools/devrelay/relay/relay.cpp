/*
 * Enters each session in a table under a rising id before running it, and finds registered proxies
 * by domain.
 */
#include "tools/devrelay/relay/relay.h"

#include "tools/devrelay/relay/session.h"

namespace devrelay::relay {

std::shared_ptr<Relay> Relay::New(Options options) {
  return std::make_shared<Relay>(Private{}, std::move(options));
}

Relay::Relay(Private, Options options) : options_(std::move(options)) {}

common::Task<void> Relay::Serve(LinkPtr link) {
  auto session =
      std::make_shared<RelaySession>(shared_from_this(), std::move(link), next_session_++);
  sessions_.emplace(session->id(), session);
  Report(Event::kSession, *session);
  co_await session->Run();
}

int Relay::KillSessions() {
  // The copy keeps the loop valid, and the sessions alive, even if entries leave `sessions_`
  // meanwhile.
  const auto sessions = sessions_;
  for (const auto& [id, s] : sessions) s->End();
  return static_cast<int>(sessions.size());
}

const ProxyRoute* Relay::Route(const std::string& domain) const {
  auto it = routes_.find(domain);
  // Points into `routes_`, so it is good only while that entry stays.
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace devrelay::relay

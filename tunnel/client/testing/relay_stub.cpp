/*
 * Plays the server end of the tunnel on a loopback socket, so that a test can script the answers
 * and inspect what the client sent. An accept loop starts a serving task per connection, which
 * takes the first yamux stream as the control stream, answers the Login and then reads control
 * messages until the session ends. Two more tasks per logged-in session write the queued messages
 * and accept work streams. The tasks share the members without a lock and so depend on a single
 * executor; they record first and call Notify() afterwards, so woken predicates see the new state.
 */
#include "tunnel/client/testing/relay_stub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"
#include "tunnel/pkg/msg/ctl.h"

namespace trl::client::testing {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// cancel() queues the waiter's completion instead of resuming it in place, so no WaitFor adds to
// waiters_ during the loop. The list can then be emptied, because a task that still has to wait
// registers a new timer.
void Notifier::Notify() {
  for (auto& w : waiters_) {
    if (auto t = w.lock()) t->cancel();
  }
  waiters_.clear();
}

// The deadline is fixed once, so frequent notifications don't extend the wait. The predicate is
// tested before the clock, so a condition met just as the limit passes still returns true. Nothing
// suspends between the test and the wait, so no notification on the same executor is missed.
common::Task<bool> Notifier::WaitFor(std::function<bool()> pred, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
    waiters_.push_back(timer);
    co_await timer->async_wait(as_tuple(use_awaitable));
  }
}

std::shared_ptr<RelayStub> RelayStub::Start(boost::asio::any_io_executor ex, std::string token,
                                            std::shared_ptr<Notifier> changed) {
  if (!changed) changed = std::make_shared<Notifier>();
  auto r = std::make_shared<RelayStub>(Private{}, ex, std::move(token), std::move(changed));
  // The loop holds a shared pointer to the stub, which therefore lives until Stop() closes the
  // acceptor.
  common::Spawn(ex, r->AcceptLoop(r));
  return r;
}

RelayStub::RelayStub(Private, boost::asio::any_io_executor ex, std::string token,
                     std::shared_ptr<Notifier> changed)
    : ex_(ex),
      token_(std::move(token)),
      changed_(std::move(changed)),
      acceptor_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
}

// Also false when the outbox already holds its 64 messages or has been closed.
bool RelayStub::SendToClient(msg::MessagePtr m) {
  if (!current_) return false;
  return current_->outbox->try_send(boost::system::error_code{}, std::move(m));
}

void RelayStub::KillSession() {
  if (current_) current_->mux->Close();
}

void RelayStub::Stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  // all_ also reaches sessions still waiting for their login, which current_ does not cover; those
  // already gone fail to lock and are skipped.
  for (auto& w : all_) {
    if (auto s = w.lock()) s->Close();
  }
}

common::Task<void> RelayStub::AcceptLoop(std::shared_ptr<RelayStub> self) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    common::Spawn(ex_, Serve(self, std::move(socket)));
  }
}

common::Task<void> RelayStub::Serve(std::shared_ptr<RelayStub> self,
                                    boost::asio::ip::tcp::socket socket) {
  common::StreamPtr transport = common::TcpStream::Create(std::move(socket));
  if (tls) {
    auto ws = co_await trllib::net::WebSocketStream::Accept(
        trllib::net::TlsStream::Server(transport, tls));
    if (!ws) {
      transport->Close();
      co_return;
    }
    transport = *ws;
  }
  auto mux = trllib::yamux::Session::Server(transport).value();
  all_.push_back(mux);
  auto ctl = co_await mux->AcceptStream();
  if (!ctl) co_return;
  common::StreamPtr raw = *ctl;
  auto m = co_await msg::ReadMsg(*raw);
  if (!m) co_return;
  auto login = msg::As<msg::Login>(*m);
  if (!login) co_return;
  logins.push_back(*login);
  loginTimes.push_back(std::chrono::steady_clock::now());
  changed_->Notify();

  if (holdLoginResp) {
    // Parks until the session closes, which is how a test sees that the client gave up on the
    // unanswered login.
    co_await mux->CloseSignal().AsyncWait(as_tuple(use_awaitable));
    heldLoginsClosed++;
    changed_->Notify();
    co_return;
  }
  msg::LoginResp resp;
  resp.Version = login->Version;
  // A login refused through loginError uses up a number too: after one refusal, the next login
  // gets "run-2".
  resp.RunID = "run-" + std::to_string(++runCounter_);
  resp.Error = loginError;
  // The response travels in the clear, since the encrypted stream is set up only after it. A
  // scripted error is sent the same way and ends the task here.
  if (auto w = co_await msg::WriteMsg(*raw, resp); !w || !loginError.empty()) co_return;

  auto s = std::make_shared<Session>();
  s->mux = mux;
  s->control = trllib::crypto::NewCryptoReadWriter(raw, token_).value();
  s->outbox = std::make_shared<Outbox>(ex_, 64);
  if (pongAfterLogin) {
    // Written directly, before SendLoop starts, so it precedes anything queued and no two tasks
    // write to the control stream at once.
    if (auto w = co_await msg::WriteMsg(*s->control, msg::Pong{}); !w) co_return;
  }
  current_ = s;
  common::Spawn(ex_, SendLoop(s));
  common::Spawn(ex_, WorkAcceptLoop(self, s));

  for (;;) {
    auto in = co_await msg::ReadMsg(*s->control);
    if (!in) break;
    if (auto np = msg::As<msg::NewProxy>(*in)) {
      newProxies.push_back(*np);
      changed_->Notify();
      // Leaves before the answer is queued, so the client sees the session end with its NewProxy
      // recorded but unanswered.
      if (closeAfterNewProxy) break;
      auto r = std::make_shared<msg::NewProxyResp>();
      r->ProxyName = np->ProxyName;
      r->RemoteAddr = ":80";
      r->Error = newProxyError;
      s->outbox->try_send(boost::system::error_code{}, r);
    } else if (msg::As<msg::Ping>(*in)) {
      pings++;
      changed_->Notify();
      if (answerPings) {
        auto p = std::make_shared<msg::Pong>();
        p->Error = pongError;
        s->outbox->try_send(boost::system::error_code{}, p);
      }
    }
  }
  // Closing the session ends WorkAcceptLoop, and closing the outbox ends SendLoop.
  mux->Close();
  s->outbox->close();
  // A client that reconnected may already have a newer session in current_, which must stay.
  if (current_ == s) current_.reset();
  sessionEnds.push_back(std::chrono::steady_clock::now());
  changed_->Notify();
}

common::Task<void> RelayStub::SendLoop(std::shared_ptr<Session> s) {
  for (;;) {
    auto [ec, m] = co_await s->outbox->async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
    if (auto w = co_await msg::WriteMsg(*s->control, *m); !w) co_return;
  }
}

common::Task<void> RelayStub::WorkAcceptLoop(std::shared_ptr<RelayStub> self,
                                             std::shared_ptr<Session> s) {
  // `self` keeps the stub alive while streams arrive.
  for (;;) {
    auto stream = co_await s->mux->AcceptStream();
    if (!stream) co_return;
    common::Spawn(ex_, ServeWork(self, *stream));
  }
}

common::Task<void> RelayStub::ServeWork(std::shared_ptr<RelayStub> /*self*/,
                                        common::StreamPtr stream) {
  auto m = co_await msg::ReadMsg(*stream);
  if (!m) co_return;
  auto nwc = msg::As<msg::NewWorkConn>(*m);
  if (!nwc) co_return;
  newWorkConns.push_back(*nwc);
  changed_->Notify();
  // With a value of 2, the first stream finds one entry and waits; the second makes it two and its
  // Notify() releases the first. The result of the wait is ignored, so after 30 seconds the answer
  // goes out anyway.
  const int want = holdStartWorkConnUntil;
  co_await changed_->WaitFor([&] { return static_cast<int>(newWorkConns.size()) >= want; },
                             std::chrono::seconds(30));
  msg::StartWorkConn start;
  start.ProxyName = startWorkConnProxyName;
  start.SrcAddr = "203.0.113.7";
  start.SrcPort = 40000;
  if (auto w = co_await msg::WriteMsg(*stream, start); !w) co_return;
  workStreams.push_back(stream);
  changed_->Notify();
}

}  // namespace trl::client::testing

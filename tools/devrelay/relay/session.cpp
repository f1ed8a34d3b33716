/*
 * Serves one client connection from its first stream to its end. Run accepts the control stream
 * and lets Login answer it; only then does it start the writer and the task that accepts work
 * connections, and it reads control messages itself. Handlers never write to the control stream:
 * Send queues packed frames and WriteLoop writes them in order. GetWorkConn parks a waiter that
 * HandleWorkConn later fills, the two being joined by the waiter's timer. The tasks share `ended_`
 * and meet in End, so a failure in any of the loops brings the others down.
 */
#include "tools/devrelay/relay/session.h"

#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "common/async/task.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "tools/devrelay/relay/relay.h"

namespace devrelay::relay {

namespace asio = boost::asio;
namespace msg = trl::msg;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;

namespace {

using common::kTuple;
// Applied twice in a row: up to 30 s for the client to open the control stream, then a fresh 30 s
// for its first message, so a slow client can last almost 60 s.
constexpr auto kLoginTime = std::chrono::seconds(30);
constexpr auto kNewWorkConnTime = std::chrono::seconds(10);

common::Deadline After(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

// Reads and drops what arrives until the peer closes or `limit` passed.
Task<void> Drain(common::Stream& s, std::chrono::seconds limit) {
  // The deadline is one fixed point in time, not renewed per read, so a peer that keeps sending is
  // still cut off after `limit`.
  s.SetReadDeadline(After(limit));
  std::vector<char> sink(4096);
  while (co_await common::ReadSome(s, asio::buffer(sink))) {
  }
}

}  // namespace

// `relay_` and `mux_` are declared before the members built from them, so they are set by the time
// `wire_` and `kick_` need them; the moved-from parameters must not be used there.
RelaySession::RelaySession(std::shared_ptr<Relay> relay, LinkPtr mux, std::uint64_t id)
    : relay_(std::move(relay)),
      mux_(std::move(mux)),
      id_(id),
      wire_(relay_->options_.new_wire(relay_->faults)),
      kick_(mux_->get_executor()) {}

Task<void> RelaySession::Run() {
  // Keeps the session alive while this task is suspended; End takes it out of the relay's table
  // before the tasks have finished.
  auto self = shared_from_this();
  // The client opens the control stream first; a client that never does is dropped.
  asio::steady_timer guard(mux_->get_executor());
  guard.expires_after(kLoginTime);
  // The handler holds the link, not the session. A cancelled wait arrives with an error code and
  // leaves the link open.
  guard.async_wait([mux = mux_](boost::system::error_code ec) {
    if (!ec) mux->Close();
  });
  auto control = co_await mux_->AcceptStream();
  guard.cancel();
  if (!control) {
    End();
    co_return;
  }
  StreamPtr raw = *control;
  // End is public and may have run while Login was suspended, so a successful login alone is not
  // enough to go on.
  if (!co_await Login(raw) || ended_) {
    End();
    co_return;
  }
  // Both tasks depend on the login: the writer uses `control_`, and work connections are compared
  // with `run_id_`.
  common::Spawn(mux_->get_executor(), WriteLoop());
  common::Spawn(mux_->get_executor(), AcceptWorkConns());
  for (;;) {
    auto frame = co_await wire_->Read(*control_);
    if (!frame) break;
    switch (frame->type) {
      case msg::TypeNewProxy:
        OnNewProxy(frame->body);
        break;
      case msg::TypeCloseProxy:
        OnCloseProxy(frame->body);
        break;
      case msg::TypePing:
        OnPing();
        break;
      default:
        break;  // nothing else is meant for the relay on the control stream
    }
    // A handler can end the session itself, as OnNewProxy does for `close_at_newproxy`.
    if (ended_) break;
  }
  End();
}

// Returns true only for an accepted login with `control_` set. On false the caller ends the
// session.
Task<bool> RelaySession::Login(const StreamPtr& raw) {
  Faults& faults = relay_->faults;
  raw->SetReadDeadline(After(kLoginTime));
  auto frame = co_await wire_->ReadFirst(*raw);
  raw->SetReadDeadline({});
  if (!frame || frame->type != msg::TypeLogin) co_return false;
  if (!frame->hello.empty()) relay_->Report(Event::kClientHello, *this, frame->hello);
  relay_->Report(Event::kLogin, *this, frame->body);
  msg::Login login;
  std::string error;
  // The order decides which reason wins and when a scripted use is spent: a body that does not
  // parse leaves `login_refusal` untouched, and a scripted refusal skips `check_login`.
  if (auto r = trllib::msg::json::Unmarshal(frame->body, login); !r) {
    error = r.error().text();
  } else if (auto refusal = faults.login_refusal.Take()) {
    error = *refusal;
  } else {
    error = relay_->options_.check_login(login);
  }

  // Applies to refused logins as well, since the error is already settled here. A value of 1500
  // holds the LoginResp back for 1.5 s.
  if (auto delay = faults.login_delay_ms.Take(); delay && !co_await Delay(*delay)) {
    co_return false;
  }

  msg::LoginResp resp;
  resp.Version = common::build::kTunnelClientVersion;
  if (error.empty()) {
    // Set before the answer because the LoginResp carries it; the wire may still refuse the login
    // below.
    run_id_ = relay_->options_.run_id(login);
    resp.RunID = run_id_;
  } else {
    resp.Error = error;
  }
  auto answer = co_await wire_->AnswerLogin(raw, login, resp, relay_->options_.login_token);
  if (!answer) co_return false;
  if (!answer->hello.empty()) relay_->Report(Event::kServerHello, *this, answer->hello);
  // The refusal can be the wire's own although `error` was empty, for example when a scripted v2
  // hello selects no algorithm.
  if (!answer->refusal.empty()) {
    run_id_.clear();  // not logged in after all
    relay_->Report(Event::kLoginRefused, *this, answer->refusal);
    // Let the client read the refusal and hang up itself.
    co_await Drain(*raw, std::chrono::seconds(10));
    co_return false;
  }
  // Reached by accepted logins only, so a refused one spends no use. Closing here also leaves
  // `pong_after_login` unspent.
  if (faults.close_after_login.Take()) {
    relay_->Report(Event::kClosedAfterLogin, *this);
    co_return false;
  }
  relay_->Report(Event::kLoginAccepted, *this);
  control_ = answer->control;
  if (faults.pong_after_login.Take()) {
    // Right behind the LoginResp, before the writer runs: a client must leave it for the
    // encrypted stream.
    auto packed = wire_->Pack(msg::Pong{});
    if (!packed || !co_await common::WriteAll(*control_, asio::buffer(*packed))) co_return false;
  }
  co_return true;
}

Task<bool> RelaySession::Delay(std::int64_t ms) {
  if (ms < 0) {
    // Never answer: hold the session until the client gives up.
    co_await mux_->CloseSignal().AsyncWait(kTuple);
    // Reported once the link has closed, not when the wait begins.
    relay_->Report(Event::kLoginUnanswered, *this);
    co_return false;
  }
  asio::steady_timer t(mux_->get_executor());
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(kTuple);
  // The link may have closed during the wait; false keeps Login from answering on it.
  co_return !mux_->IsClosed();
}

// Packs at once and only queues, so handlers that are not coroutines can call it. A message that
// cannot be packed, or that comes after the end, is dropped silently.
void RelaySession::Send(const trllib::msg::json::Message& m) {
  if (ended_) return;
  auto packed = wire_->Pack(m);
  if (!packed) return;
  out_.push_back(std::move(*packed));
  // Wakes the writer if it is waiting. If it is in the middle of a write this does nothing, and
  // the writer finds the frame when it next looks at the queue.
  kick_.cancel();
}

Task<Result<void>> RelaySession::WriteMsg(common::Stream& s, const trllib::msg::json::Message& m) {
  auto packed = wire_->Pack(m);
  if (!packed) co_return packed.error();
  co_return co_await common::WriteAll(s, asio::buffer(*packed));
}

Task<void> RelaySession::WriteLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    if (out_.empty()) {
      // This timer never expires by itself; Send and End wake it by cancelling. No suspension lies
      // between the empty check and the wait, so on the single network thread no wake-up is lost.
      kick_.expires_at(asio::steady_timer::time_point::max());
      co_await kick_.async_wait(kTuple);
      continue;
    }
    // The local owns the bytes until the write is done, while Send may go on adding to the queue.
    // Frames still queued when the session ends are not written.
    const std::string frame = std::move(out_.front());
    out_.pop_front();
    if (!co_await common::WriteAll(*control_, asio::buffer(frame))) break;
  }
  End();
}

Task<void> RelaySession::AcceptWorkConns() {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await mux_->AcceptStream();
    if (!stream) break;
    // A task for each stream, so that a client which opens one and stays silent for up to 10 s
    // does not hold up the next.
    common::Spawn(mux_->get_executor(), HandleWorkConn(*stream));
  }
  End();
}

Task<void> RelaySession::HandleWorkConn(StreamPtr stream) {
  auto self = shared_from_this();
  stream->SetReadDeadline(After(kNewWorkConnTime));
  auto frame = co_await wire_->ReadFirst(*stream);
  stream->SetReadDeadline({});
  const bool is_new_work_conn = frame && frame->type == msg::TypeNewWorkConn;
  // A refused NewWorkConn, such as one with a foreign run id, is still reported with its body; a
  // failed read or another message type is reported with an empty one.
  const std::string_view body = is_new_work_conn ? std::string_view(frame->body) : "";
  msg::NewWorkConn m;
  if (!is_new_work_conn || !trllib::msg::json::Unmarshal(frame->body, m) || m.RunID != run_id_) {
    relay_->Report(Event::kWorkConnRefused, *this, body);
    stream->Close();
    co_return;
  }
  relay_->Report(Event::kWorkConn, *this, body);
  // The oldest waiter is served first, whichever request made the client open this stream: with A
  // and B waiting, the first arrival goes to A.
  while (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    if (w->stream) continue;
    w->stream = std::move(stream);
    w->timer.cancel();
    co_return;
  }
  stream->Close();  // nobody waits for it any more
}

Task<Result<StreamPtr>> RelaySession::GetWorkConn(std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  if (ended_) co_return Error("session ended");
  auto w = std::make_shared<WorkWaiter>(mux_->get_executor());
  // Nothing suspends between queueing the waiter and waiting on its timer, so no stream can be
  // handed over, and no cancel lost, before the timer is armed.
  waiters_.push_back(w);
  relay_->Report(Event::kWorkConnRequest, *this);
  Send(msg::ReqWorkConn{});
  w->timer.expires_after(timeout);
  co_await w->timer.async_wait(kTuple);
  // Handover and End both cancel the timer, so the stream decides, not the wait's result. A stream
  // handed over just as the time ran out still counts.
  if (w->stream) co_return w->stream;
  // A served waiter was already popped; one that timed out has to remove itself, or a later
  // connection would be given to nobody.
  std::erase(waiters_, w);
  co_return Error(ended_ ? "session ended" : "no work connection in time");
}

void RelaySession::OnNewProxy(const std::string& body) {
  Faults& faults = relay_->faults;
  relay_->Report(Event::kNewProxy, *this, body);
  if (faults.close_at_newproxy.Take()) {
    End();
    return;
  }
  msg::NewProxy np;
  msg::NewProxyResp resp;
  if (auto r = trllib::msg::json::Unmarshal(body, np); !r) {
    resp.Error = r.error().text();
    Send(resp);
    return;
  }
  // The client sends the name the relay knows the proxy by (with its user's prefix).
  resp.ProxyName = np.ProxyName;
  if (auto fault = faults.newproxy_fault.Take()) {
    if (fault->silent) return;
    resp.Error = fault->error;
    Send(resp);
    return;
  }
  std::vector<std::string> domains;
  for (auto d : np.CustomDomains) {
    // Routes are keyed in lower case, so "Foo.Test" and "foo.test" collide. The cast matters
    // because std::tolower is undefined for negative char values.
    for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    domains.push_back(std::move(d));
  }
  if (np.ProxyType != "http") {
    resp.Error = "proxy type [" + np.ProxyType + "] is not served by devrelay";
  } else if (domains.empty()) {
    resp.Error = "proxy [" + resp.ProxyName + "] has no custom domain";
  }
  auto& routes = relay_->routes_;
  // All domains are checked before any route changes, and the first error is kept. A domain is
  // free if its owner is gone, or if this session holds it under the same proxy name, which makes
  // re-registration possible.
  for (const auto& d : domains) {
    auto it = routes.find(d);
    if (!resp.Error.empty() || it == routes.end()) continue;
    auto owner = it->second.session.lock();
    if (owner && (owner.get() != this || it->second.name != resp.ProxyName)) {
      resp.Error = "router config conflict: domain [" + d + "] is in use";
    }
  }
  if (!resp.Error.empty()) {
    relay_->Report(Event::kProxyRefused, *this);
    Send(resp);
    return;
  }
  // Drops domains the new registration no longer lists: "web" going from a.test and b.test to
  // b.test alone must lose a.test.
  Withdraw(resp.ProxyName);
  for (const auto& d : domains) {
    routes[d] = ProxyRoute{weak_from_this(),   resp.ProxyName,       np.Headers,
                           np.ResponseHeaders, np.HostHeaderRewrite, np.UseEncryption};
  }
  proxies_[resp.ProxyName] = domains;
  resp.RemoteAddr = relay_->options_.remote_addr();
  relay_->Report(Event::kProxyRegistered, *this);
  Send(resp);
}

void RelaySession::OnCloseProxy(const std::string& body) {
  relay_->Report(Event::kCloseProxy, *this);
  msg::CloseProxy cp;
  if (!trllib::msg::json::Unmarshal(body, cp)) return;
  Withdraw(cp.ProxyName);
}

void RelaySession::OnPing() {
  Faults& faults = relay_->faults;
  relay_->Report(Event::kPing, *this);
  // Taken first, so a silent ping does not use up a `pong_error`.
  if (faults.silent_pings.Take()) return;
  msg::Pong pong;
  pong.Error = faults.pong_error.Take().value_or("");
  Send(pong);
}

void RelaySession::Withdraw(const std::string& name) {
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return;
  auto& routes = relay_->routes_;
  for (const auto& d : it->second) {
    auto route = routes.find(d);
    // Only routes that still belong to this session and proxy are removed. The lock yields this
    // session only while someone owns it, so callers must hold a reference.
    if (route != routes.end() && route->second.session.lock().get() == this &&
        route->second.name == name) {
      routes.erase(route);
    }
  }
  // End passes a reference to this entry's own key as `name`, so `name` must not be used after the
  // erase.
  proxies_.erase(it);
}

void RelaySession::End() {
  if (ended_) return;
  // Set before anything else, so that a nested call returns at once and resumed tasks see it.
  ended_ = true;
  mux_->Close();
  kick_.cancel();
  // Cancelling does not resume the waiters inside this loop; they wake later and erase themselves,
  // so the deque does not change under the iteration.
  for (auto& w : waiters_) w->timer.cancel();
  while (!proxies_.empty()) Withdraw(proxies_.begin()->first);
  // The table's entry may hold a reference to the session, so the caller needs one of its own for
  // the event below; the tasks have `self`.
  relay_->sessions_.erase(id_);
  relay_->Report(Event::kSessionEnded, *this);
}

}  // namespace devrelay::relay

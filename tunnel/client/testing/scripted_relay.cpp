/*
 * Puts the devrelay relay behind a loopback listener and turns its events into lists and counters
 * that a test can wait on. Start() wires the callbacks, the accept loop spawns a task per
 * connection, and that task layers the transport and hands it to the relay. What happens there
 * comes back through OnEvent(), which records it and wakes the waiters. Work connections go the
 * other way: RequestWorkConn() starts a task that asks the current session for one and answers it.
 */
#include "tunnel/client/testing/scripted_relay.h"

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"

namespace trl::client::testing {

namespace relay = devrelay::relay;
using common::kTuple;

// Cancelled waits complete later through the executor, so waiters_ doesn't change under the loop.
// A task whose predicate still fails registers again with a new timer.
void Notifier::Notify() {
  for (auto& w : waiters_) {
    if (auto t = w.lock()) t->cancel();
  }
  waiters_.clear();
}

// Wakes on a notification or at the deadline and tests the predicate first either way, so a late
// success still counts. The timer belongs to the waiting coroutine; waiters_ sees it weakly and
// can't prolong its life.
common::Task<bool> Notifier::WaitFor(std::function<bool()> pred, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
    waiters_.push_back(timer);
    co_await timer->async_wait(kTuple);
  }
}

std::shared_ptr<ScriptedRelay> ScriptedRelay::Start(boost::asio::any_io_executor ex,
                                                    std::string token,
                                                    std::shared_ptr<Notifier> changed) {
  if (!changed) changed = std::make_shared<Notifier>();
  auto r = std::make_shared<ScriptedRelay>(Private{}, ex, std::move(changed));
  // The relay's sessions may outlive the test's handle on it; they report to it while it lives.
  std::weak_ptr<ScriptedRelay> weak = r;
  relay::Options o;
  o.login_token = token;
  // Captures the token by value and uses a static table, so it works without the ScriptedRelay
  // object.
  o.check_login = [token](const msg::Login& login) {
    static const std::map<std::string, relay::Tunnel> kTunnels = {
        {"t1", relay::Tunnel{"t1", "s3cret", "", "", false}}};
    return relay::CheckLogin(login, kTunnels, token);
  };
  o.run_id = [weak](const msg::Login&) {
    auto self = weak.lock();
    // The counter is raised before use, so "run-0" can only come from a session that outlived this
    // object.
    return "run-" + std::to_string(self ? ++self->runCounter_ : 0);
  };
  o.remote_addr = [] { return std::string(":80"); };
  // A strong pointer here would form a cycle, since this object owns the relay that holds the
  // callbacks.
  o.on_event = [weak](relay::Event e, relay::RelaySession& s, std::string_view body) {
    if (auto self = weak.lock()) self->OnEvent(e, s, body);
  };
  // Must be set before the accept loop starts, because Serve() uses relay_ for its connections.
  r->relay_ = relay::Relay::New(std::move(o));
  common::Spawn(ex, r->AcceptLoop(r));
  return r;
}

ScriptedRelay::ScriptedRelay(Private, boost::asio::any_io_executor ex,
                             std::shared_ptr<Notifier> changed)
    : ex_(ex),
      changed_(std::move(changed)),
      acceptor_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
}

// Handled events end at the Notify() below, even when a body fails to parse and nothing is
// recorded; other kinds return without waking anyone.
void ScriptedRelay::OnEvent(relay::Event e, relay::RelaySession& s, std::string_view body) {
  using E = relay::Event;
  const auto now = std::chrono::steady_clock::now();
  switch (e) {
    case E::kLogin:
      if (msg::Login l; trllib::msg::json::Unmarshal(body, l)) {
        logins.push_back(std::move(l));
        loginTimes.push_back(now);
      }
      break;
    case E::kClientHello:
      clientHellos.emplace_back(body);
      break;
    case E::kServerHello:
      serverHellos.emplace_back(body);
      break;
    case E::kLoginRefused:
      refusals.emplace_back(body);
      break;
    case E::kLoginAccepted:
      current_ = s.weak_from_this();
      break;
    case E::kLoginUnanswered:
      heldLoginsClosed++;
      break;
    case E::kSessionEnded:
      endedSessions++;
      // A session that ends without a run id raises endedSessions but adds no time, so the two
      // counts can differ.
      if (!s.run_id().empty()) sessionEnds.push_back(now);
      // Clears the handle only if it still refers to the ending session; a newer login may have
      // replaced it.
      if (current_.lock().get() == &s) current_.reset();
      break;
    case E::kNewProxy:
      if (msg::NewProxy np; trllib::msg::json::Unmarshal(body, np)) newProxies.push_back(np);
      break;
    case E::kPing:
      pings++;
      break;
    case E::kWorkConn:
    case E::kWorkConnRefused:
      // Every NewWorkConn, also one the relay refuses (no or another run id).
      if (msg::NewWorkConn m; !body.empty() && trllib::msg::json::Unmarshal(body, m)) {
        newWorkConns.push_back(m);
      }
      break;
    default:
      return;
  }
  changed_->Notify();
}

// True means that the request was started, not that a connection arrived; a test waits on
// workStreams for that.
bool ScriptedRelay::RequestWorkConn() {
  auto session = current_.lock();
  if (!session) return false;
  common::Spawn(ex_, ServeWorkConn(shared_from_this(), std::move(session)));
  return true;
}

void ScriptedRelay::KillSession() {
  if (auto s = current_.lock()) s->End();
}

void ScriptedRelay::Stop() {
  boost::system::error_code ec;
  // The listener closes first, so no further connection is accepted while the sessions are ended.
  // The failed accept also ends AcceptLoop, which releases its reference to this object.
  acceptor_.close(ec);
  relay_->KillSessions();
}

common::Task<void> ScriptedRelay::AcceptLoop(std::shared_ptr<ScriptedRelay> self) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    common::Spawn(ex_, Serve(self, std::move(socket)));
  }
}

// The unnamed pointer still lives in the coroutine frame and keeps relay_ and the knobs valid
// across the awaits.
common::Task<void> ScriptedRelay::Serve(std::shared_ptr<ScriptedRelay> /*self*/,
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
  auto link = relay::YamuxLink(transport);
  if (!link) co_return;
  co_await relay_->Serve(*link);
}

common::Task<void> ScriptedRelay::ServeWorkConn(std::shared_ptr<ScriptedRelay> /*self*/,
                                                std::shared_ptr<relay::RelaySession> session) {
  auto work = co_await session->GetWorkConn(std::chrono::seconds(30));
  if (!work) co_return;
  const int want = holdStartWorkConnUntil;
  // newWorkConns includes refused connections, so these count towards the number too. After 30
  // seconds the answer is sent whether or not the number was reached.
  co_await changed_->WaitFor([&] { return static_cast<int>(newWorkConns.size()) >= want; },
                             std::chrono::seconds(30));
  msg::StartWorkConn start;
  start.ProxyName = startWorkConnProxyName;
  start.SrcAddr = "203.0.113.7";
  start.SrcPort = 40000;
  if (auto w = co_await session->WriteMsg(**work, start); !w) co_return;
  // Recorded after the write, so a stream in this list has had its StartWorkConn written.
  workStreams.push_back(*work);
  changed_->Notify();
}

}  // namespace trl::client::testing

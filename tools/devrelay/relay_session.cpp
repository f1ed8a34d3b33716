/*
 * Serves one connector session over a yamux connection, from the login to the withdrawal of its
 * proxy routes. Run accepts the control stream, lets Login decide on it, and then reads control
 * messages beside two more loops: a writer that drains the queue of outgoing frames, and an
 * acceptor whose streams go to waiting callers of GetWorkConn. They share the queue, the waiters
 * and the ended flag without locks, so they have to run on one thread. Whichever loop fails first
 * ends the session, which closes the multiplexer and so stops the others.
 */
#include "tools/devrelay/relay_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "common/async/task.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "tools/devrelay/devrelay.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel/pkg/msg/ctl.h"

namespace devrelay {

namespace asio = boost::asio;
namespace msg = trl::msg;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;

namespace {

using common::kTuple;
constexpr auto kLoginTime = std::chrono::seconds(30);
constexpr auto kNewWorkConnTime = std::chrono::seconds(10);

// CRYPTO_memcmp takes the same time wherever the texts differ, so the timing does not tell how
// much of a key or secret matched. It reads a.size() bytes from both sides, hence the size check
// first.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

common::Deadline After(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

// One v1 frame with its body as received, so tests can read exactly what the client sent.
struct Frame {
  std::uint8_t type = 0;
  std::string body;
};

// The head is one type byte and a big-endian 64-bit length: length bytes 00 00 00 00 00 00 01 02
// give 1 * 256 + 2 = 258. The length comes from the peer, so it is checked before the body is
// allocated.
Task<Result<Frame>> ReadFrame(common::Stream& s) {
  std::uint8_t head[9];
  if (auto r = co_await common::ReadFull(s, asio::buffer(head)); !r) co_return r.error();
  std::uint64_t len = 0;
  for (int i = 1; i < 9; ++i) len = (len << 8) | head[i];
  if (static_cast<std::int64_t>(len) < 0 || len > msg::kMaxMsgLength) {
    co_return Error("message length error");
  }
  Frame f{head[0], std::string(len, '\0')};
  if (len > 0) {
    if (auto r = co_await common::ReadFull(s, asio::buffer(f.body)); !r) co_return r.error();
  }
  co_return f;
}

// Reads and drops what arrives until the peer closes or `limit` passed.
Task<void> Drain(common::Stream& s, std::chrono::seconds limit) {
  // The deadline is one point in time, so a peer that keeps sending cannot stretch it.
  s.SetReadDeadline(After(limit));
  std::vector<char> sink(4096);
  while (co_await common::ReadSome(s, asio::buffer(sink))) {
  }
}

}  // namespace

std::string PrivilegeKey(std::string_view token, std::int64_t timestamp) {
  const std::string text = std::string(token) + std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string CheckLogin(const msg::Login& login, const std::map<std::string, Tunnel>& tunnels,
                       std::string_view login_token) {
  // The token is checked before the tunnel is looked up, so a client without it is not told
  // whether a tunnel exists.
  if (!SameText(login.PrivilegeKey, PrivilegeKey(login_token, login.Timestamp))) {
    return "token in login doesn't match token from configuration";
  }
  auto meta = [&](const char* key) {
    auto it = login.Metas.find(key);
    return it == login.Metas.end() ? std::string() : it->second;
  };
  auto it = tunnels.find(meta("zf_tunnel"));
  if (it == tunnels.end() || it->second.gone) return "Unauthorized: Tunnel not found";
  if (!SameText(it->second.secret, meta("zf_secret"))) return "Unauthorized: Invalid tunnel secret";
  return {};
}

std::string NewRunID(const std::string& tunnel_id) {
  return "zf-" + tunnel_id + "-" + RandomHex(10);
}

RelaySession::RelaySession(DevRelay& relay, trllib::yamux::SessionPtr mux, std::uint64_t id)
    : relay_(relay),
      state_(relay.state_),
      mux_(std::move(mux)),
      id_(id),
      kick_(mux_->get_executor()) {}

Task<void> RelaySession::Run() {
  auto self = shared_from_this();
  // The client opens the control stream first; a client that never does is dropped.
  asio::steady_timer guard(mux_->get_executor());
  guard.expires_after(kLoginTime);
  // Cancelling the guard runs this handler with an error, which leaves the multiplexer open. The
  // handler holds the multiplexer and not the session.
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
  // End can be called while Login is suspended, so ended_ is looked at again before the loops
  // start.
  if (!co_await Login(raw) || ended_) {
    End();
    co_return;
  }
  common::Spawn(mux_->get_executor(), WriteLoop());
  common::Spawn(mux_->get_executor(), AcceptWorkConns());
  for (;;) {
    auto frame = co_await ReadFrame(*control_);
    if (!frame) break;
    switch (frame->type) {
      case msg::TypeNewProxy:
        OnNewProxy(frame->body);
        break;
      case msg::TypeCloseProxy:
        OnCloseProxy(frame->body);
        break;
      case msg::TypePing:
        state_.counters.Bump("pings");
        Send(msg::Pong{});
        break;
      default:
        break;  // nothing else is meant for the relay on the control stream
    }
  }
  End();
}

Task<bool> RelaySession::Login(const StreamPtr& raw) {
  raw->SetReadDeadline(After(kLoginTime));
  auto frame = co_await ReadFrame(*raw);
  raw->SetReadDeadline({});
  if (!frame || frame->type != msg::TypeLogin) co_return false;
  state_.counters.Bump("logins");
  state_.Record(state_.last_login, frame->body);
  msg::Login login;
  std::string error;
  // A login that does not parse leaves a scripted refusal unused for the next one, and a scripted
  // refusal replaces the real check.
  if (auto r = trllib::msg::json::Unmarshal(frame->body, login); !r) {
    error = r.error().text();
  } else if (auto refusal = state_.login_refusal.Take()) {
    error = *refusal;
  } else {
    error = CheckLogin(login, state_.tunnels, common::build::kLoginToken);
  }

  if (auto delay = state_.login_delay_ms.Take(); delay && !co_await Delay(*delay)) {
    co_return false;
  }

  msg::LoginResp resp;
  resp.Version = common::build::kTunnelClientVersion;
  if (error.empty()) {
    const std::string tunnel = login.Metas["zf_tunnel"];
    // NewRunID appends 20 hex digits to this prefix. For a tunnel id of 36 characters the prefix
    // is 3 + 36 + 1 = 40 long, so only a run id of 60 characters that starts with it is kept.
    const std::string prefix = "zf-" + tunnel + "-";
    // A client that logs in again keeps its run id when it is one of ours.
    run_id_ = login.RunID.size() == prefix.size() + 20 && login.RunID.rfind(prefix, 0) == 0
                  ? login.RunID
                  : NewRunID(tunnel);
    user_ = login.User;
    resp.RunID = run_id_;
  } else {
    resp.Error = error;
  }
  auto packed = msg::Pack(resp);
  if (!packed) co_return false;
  if (!co_await common::WriteAll(*raw, asio::buffer(*packed))) co_return false;
  if (!error.empty()) {
    state_.counters.Bump("loginsRefused");
    // Let the client read the refusal and hang up itself.
    co_await Drain(*raw, std::chrono::seconds(10));
    co_return false;
  }
  // Taken after the answer is written, so the client sees a successful login and then loses the
  // session.
  if (state_.close_after_login.Take()) {
    state_.counters.Bump("closedAfterLogin");
    co_return false;
  }
  state_.counters.Bump("loginsAccepted");
  // The LoginResp above went out in plain frames, and the encrypted stream starts only after it.
  // For ssh-tunnel clients the control stream stays plain.
  if (login.ClientSpec.Type == "ssh-tunnel") {
    control_ = raw;
  } else {
    auto enc = trllib::crypto::NewCryptoReadWriter(raw, common::build::kLoginToken);
    if (!enc) co_return false;
    control_ = *enc;
  }
  co_return true;
}

Task<bool> RelaySession::Delay(std::int64_t ms) {
  if (ms < 0) {
    // Never answer: hold the session until the client gives up.
    co_await mux_->CloseSignal().AsyncWait(kTuple);
    co_return false;
  }
  asio::steady_timer t(mux_->get_executor());
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(kTuple);
  co_return !mux_->IsClosed();
}

void RelaySession::Send(const trllib::msg::json::Message& m) {
  if (ended_) return;
  auto packed = msg::Pack(m);
  if (!packed) return;
  // After the login only WriteLoop writes to the control stream, so frames do not interleave and
  // leave in queue order. Cancelling the timer wakes the loop if it sleeps; if it is writing, it
  // finds the frame at its next check.
  out_.push_back(std::move(*packed));
  kick_.cancel();
}

Task<void> RelaySession::WriteLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    if (out_.empty()) {
      kick_.expires_at(asio::steady_timer::time_point::max());
      co_await kick_.async_wait(kTuple);
      continue;
    }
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
    common::Spawn(mux_->get_executor(), HandleWorkConn(*stream));
  }
  End();
}

Task<void> RelaySession::HandleWorkConn(StreamPtr stream) {
  auto self = shared_from_this();
  stream->SetReadDeadline(After(kNewWorkConnTime));
  auto frame = co_await ReadFrame(*stream);
  stream->SetReadDeadline({});
  msg::NewWorkConn m;
  if (!frame || frame->type != msg::TypeNewWorkConn ||
      !trllib::msg::json::Unmarshal(frame->body, m) || m.RunID != run_id_) {
    state_.counters.Bump("workConnsRefused");
    stream->Close();
    co_return;
  }
  state_.counters.Bump("workConns");
  while (!waiters_.empty()) {
    // The oldest waiter gets the stream. Cancelling its timer resumes GetWorkConn, which looks at
    // the stream and not at why the timer ended.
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
  waiters_.push_back(w);
  state_.counters.Bump("workConnRequests");
  Send(msg::ReqWorkConn{});
  w->timer.expires_after(timeout);
  co_await w->timer.async_wait(kTuple);
  // Looked at before the timeout is reported, so a stream handed over just as the timer ran out is
  // still used.
  if (w->stream) co_return w->stream;
  std::erase(waiters_, w);
  co_return Error(ended_ ? "session ended" : "no work connection in time");
}

void RelaySession::OnNewProxy(const std::string& body) {
  state_.counters.Bump("newProxies");
  state_.Record(state_.last_newproxy, body);
  msg::NewProxy np;
  msg::NewProxyResp resp;
  if (auto r = trllib::msg::json::Unmarshal(body, np); !r) {
    resp.Error = r.error().text();
    Send(resp);
    return;
  }
  // With user "bob", proxy "web" becomes "bob.web". OnCloseProxy has to build the name the same
  // way to find the entry.
  resp.ProxyName = user_.empty() ? np.ProxyName : user_ + "." + np.ProxyName;
  if (auto fault = state_.newproxy_fault.Take()) {
    if (fault->silent) return;
    resp.Error = fault->error;
    Send(resp);
    return;
  }
  std::vector<std::string> domains;
  for (auto d : np.CustomDomains) {
    for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    domains.push_back(std::move(d));
  }
  if (np.ProxyType != "http") {
    resp.Error = "proxy type [" + np.ProxyType + "] is not served by devrelay";
  } else if (domains.empty()) {
    resp.Error = "proxy [" + resp.ProxyName + "] has no custom domain";
  }
  // All domains are checked before any route changes, so a refused request leaves the table as it
  // was. A domain is free if its session is gone, or if this session already holds it under the
  // same proxy name.
  for (const auto& d : domains) {
    auto it = relay_.proxies_.find(d);
    if (!resp.Error.empty() || it == relay_.proxies_.end()) continue;
    auto owner = it->second.session.lock();
    if (owner && (owner.get() != this || it->second.name != resp.ProxyName)) {
      resp.Error = "router config conflict: domain [" + d + "] is in use";
    }
  }
  if (!resp.Error.empty()) {
    state_.counters.Bump("proxiesRefused");
    Send(resp);
    return;
  }
  // Registering a name again replaces it: with a.test and b.test before and only b.test now,
  // a.test must lose its route.
  Withdraw(resp.ProxyName);
  for (const auto& d : domains) {
    relay_.proxies_[d] = ProxyRoute{weak_from_this(),   resp.ProxyName,       np.Headers,
                                    np.ResponseHeaders, np.HostHeaderRewrite, np.UseEncryption};
  }
  proxies_[resp.ProxyName] = domains;
  resp.RemoteAddr = relay_.PublicAddress();
  state_.counters.Bump("proxiesRegistered");
  Send(resp);
}

void RelaySession::OnCloseProxy(const std::string& body) {
  state_.counters.Bump("closeProxies");
  msg::CloseProxy cp;
  if (!trllib::msg::json::Unmarshal(body, cp)) return;
  Withdraw(user_.empty() ? cp.ProxyName : user_ + "." + cp.ProxyName);
}

void RelaySession::Withdraw(const std::string& name) {
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return;
  for (const auto& d : it->second) {
    auto route = relay_.proxies_.find(d);
    if (route != relay_.proxies_.end() && route->second.session.lock().get() == this &&
        route->second.name == name) {
      relay_.proxies_.erase(route);
    }
  }
  // Erased last, because `name` may refer to the key of this very entry, as it does when End
  // calls.
  proxies_.erase(it);
}

void RelaySession::End() {
  if (ended_) return;
  // Set first: the cancelled loops and waiters see it when they resume, and their own calls to End
  // return at once.
  ended_ = true;
  mux_->Close();
  kick_.cancel();
  for (auto& w : waiters_) w->timer.cancel();
  while (!proxies_.empty()) Withdraw(proxies_.begin()->first);
  relay_.sessions_.erase(id_);
  state_.counters.Bump("sessionsEnded");
}

}  // namespace devrelay

/*
 * Logs in to the relay and runs the control session that follows. Dial opens a connector, takes
 * its first stream as the control stream, exchanges the login on it and puts the protection and
 * framing of the wire protocol on top; the result is a SessionContext. Control builds a Dispatcher
 * on that context, whose send loop writes queued messages and whose read loop hands incoming ones
 * to handlers by type name. Handlers are registered before the loops start. The end of the read
 * loop is what winds a session down: the worker waits for it, then closes the session and the
 * proxies and signals done.
 */
#include "tunnel/client/control.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/task.h"
#include "common/build_config.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel/client/backoff.h"
#include "tunnel/pkg/msg/read_writer.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"

namespace trl::client {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

common::Error ErrEOF() { return common::Error("EOF", &common::kErrEOF); }

// A steady clock, so a change of the wall clock cannot make the last pong look older or newer than
// it is.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer, so the name stays terminated even when it is cut short.
  // On failure the login goes out with an empty host name.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

constexpr std::string_view kOS =
#if defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__aarch64__)
    "arm64";
#elif defined(__x86_64__)
    "amd64";
#else
    "unknown";
#endif

// What the login exchange leaves for the session.
struct LoginExchange {
  msg::LoginResp resp;
  // v2 only: the cipher the relay selected, bound to the hello exchange, and its UDP codec.
  std::optional<wire::CryptoContext> crypto;
  // Stays empty after the v1 exchange, which negotiates no codec.
  std::string udpPacketCodec;
};

// Clears the read deadline when the exchange is left, whichever way.
struct ClearReadDeadline {
  common::Stream& s;
  // A default Deadline means none. Without this the login's time-out would stay on the stream and
  // later end the dispatcher's read loop, which sets no deadline of its own.
  ~ClearReadDeadline() { s.SetReadDeadline(common::Deadline{}); }
};

// A fixed point in time, not a time-out per read: under v2 the server hello and the LoginResp
// share one allowance.
common::Deadline LoginDeadline() { return std::chrono::steady_clock::now() + kLoginReadTimeout; }

// Writes the Login and reads exactly one frame into the LoginResp within the time-out.
common::Task<common::Result<LoginExchange>> exchangeLogin(const common::StreamPtr& conn,
                                                          const msg::Login& login) {
  // Works on the bare stream: under v1 the login itself is not encrypted, as Dial adds that layer
  // only after the response.
  msg::V1ReadWriter rw(conn);
  auto w = co_await rw.WriteMsg(login);
  if (!w) co_return w.error();
  conn->SetReadDeadline(LoginDeadline());
  ClearReadDeadline clear{*conn};
  LoginExchange out;
  if (auto r = co_await rw.ReadMsgInto(out.resp); !r) co_return r.error();
  co_return out;
}

// Under v2: preface, client hello and Login go out without waiting; then the server hello is
// read and checked against the offer, and the LoginResp (which must be one) read behind it.
// Whatever follows the LoginResp belongs to the authenticated stream and stays unread.
common::Task<common::Result<LoginExchange>> exchangeLoginV2(
    const common::StreamPtr& conn, const msg::Login& login,
    const config::ClientCommonConfig& common) {
  const auto& t = common.Transport;
  auto hello =
      wire::BuildClientHello(t.Protocol, t.TLS.Enable.value_or(false), t.TCPMux.value_or(false));
  if (!hello) co_return hello.error();
  if (auto r = co_await wire::WritePreface(*conn); !r) co_return r.error();
  // The value returned here is kept because the crypto context is derived from it together with
  // the server hello's payload.
  auto sent = co_await wire::WriteClientHello(*conn, *hello);
  if (!sent) co_return sent.error();
  wire::V2ReadWriter rw(conn);
  if (auto w = co_await rw.WriteMsg(login); !w) co_return w.error();

  conn->SetReadDeadline(LoginDeadline());
  ClearReadDeadline clear{*conn};
  auto answer = co_await wire::ReadServerHello(*conn);
  if (!answer) co_return answer.error();
  auto negotiated = wire::ValidateServerHello(*hello, answer->hello);
  if (!negotiated) co_return negotiated.error();
  LoginExchange out;
  // With no algorithm, crypto stays empty and the LoginResp is still read. Dial looks at the
  // relay's login error first and only then at the missing crypto, so a refusal keeps its own
  // text.
  if (negotiated->algorithm) {
    out.crypto = wire::NewCryptoContext(*negotiated->algorithm, *sent, answer->payload);
  }
  out.udpPacketCodec = negotiated->udpPacketCodec;
  if (auto r = co_await rw.ReadMsgInto(out.resp); !r) co_return r.error();
  co_return out;
}

// Parameters live in the coroutine frame, so the task owns what it uses.
common::Task<void> reqWorkConnTask(std::weak_ptr<Control> weak, msg::MessagePtr m) {
  // The lock holds the Control for the whole request. If it is already gone, the request is
  // dropped.
  if (auto c = weak.lock()) co_await c->handleReqWorkConn(std::move(m));
}

}  // namespace

std::string_view LoginVersion() { return common::build::kTunnelClientVersion; }

// ---- dialer ----

common::Task<common::Result<SessionContextPtr>> controlSessionDialer::Dial(
    std::string previousRunID) const {
  ConnectorPtr connector = connectorCreator(ctx, common);
  // The service's end aborts a dial in progress (a relay that never answers the login included);
  // the close runs on the network thread whatever thread cancels.
  auto ex = co_await boost::asio::this_coro::executor;
  // Takes the callback off again on every way out of Dial, success included; from then on the
  // session's owner has to close it. The callback holds the connector weakly, so it does not
  // prolong its life.
  struct AbortOnDone {
    common::Signal& done;
    std::uint64_t id;
    ~AbortOnDone() { done.RemoveOnClose(id); }
  } abort{ctx->DoneSignal(), ctx->DoneSignal().OnClose([ex, weak = std::weak_ptr(connector)] {
            boost::asio::post(ex, [weak] {
              if (auto c = weak.lock()) c->Close();
            });
          })};

  // No Close is needed here, because a failed Open closes the connection it made.
  if (auto r = co_await connector->Open(); !r) co_return r.error();

  auto connected = co_await connector->Connect();
  if (!connected) {
    connector->Close();
    co_return connected.error();
  }
  common::StreamPtr conn = *connected;
  // From here on both the stream and the connector are open, so each later error return goes
  // through this.
  auto fail = [&](common::Error e) -> common::Error {
    conn->Close();
    connector->Close();
    return e;
  };

  msg::Login login;
  login.Version = std::string(LoginVersion());
  login.Hostname = HostName();
  login.Os = std::string(kOS);
  login.Arch = std::string(kArch);
  login.User = common->User;
  login.ClientID = common->ClientID;
  login.PoolCount = common->Transport.PoolCount;
  login.Metas = common->Metadatas.value_or(msg::StringMap{});
  login.Timestamp = auth::NowUnix();
  // Sent as given, but the session uses the RunID of the response.
  login.RunID = previousRunID;
  if (clientSpec) login.ClientSpec = *clientSpec;
  // Comes after the other fields, Timestamp included, so the setter sees the message as it will be
  // sent.
  if (auto r = co_await auth->Setter->SetLogin(login); !r) co_return fail(r.error());

  // An exact comparison, the same one the message connector makes for work connections: "V2" means
  // v1 in both places. The two must stay in step, or control and work streams would be framed
  // differently.
  const bool v2 = common->Transport.WireProtocol == "v2";
  // (Not a conditional expression: GCC miscompiles co_await inside one.)
  common::Result<LoginExchange> exchanged = common::Error("login not exchanged");
  if (v2) {
    exchanged = co_await exchangeLoginV2(conn, login, *common);
  } else {
    exchanged = co_await exchangeLogin(conn, login);
  }
  if (!exchanged) co_return fail(exchanged.error());
  const msg::LoginResp& resp = exchanged->resp;
  if (!resp.Error.empty()) co_return fail(common::Error(resp.Error));

  std::shared_ptr<msg::ReadWriter> rw;
  if (v2) {
    // The authenticated stream is v2's protection of the control stream, for every client
    // kind: it takes the place of the v1 encryption, which is not added beneath or above it.
    if (!exchanged->crypto) co_return fail(common::Error("missing v2 crypto negotiation"));
    // The exchange stopped reading right behind the LoginResp, so the first byte this layer reads
    // is the start of the authenticated stream.
    auto secured = wire::NewControlStream(conn, *exchanged->crypto, auth->EncryptionKey(),
                                          wire::Role::kClient);
    if (!secured) {
      co_return fail(common::Wrap("create control crypto read writer", secured.error()));
    }
    rw = wire::NewV2ReadWriter(*secured);
  } else {
    common::StreamPtr controlStream = conn;
    // Under v1 only a client spec of type "ssh-tunnel" leaves the control stream as it is; a
    // client without a spec gets the encryption.
    if (!clientSpec || clientSpec->Type != "ssh-tunnel") {
      auto enc = trllib::crypto::NewCryptoReadWriter(conn, auth->EncryptionKey());
      if (!enc) co_return fail(common::Wrap("create control crypto read writer", enc.error()));
      controlStream = *enc;
    }
    rw = msg::NewV1ReadWriter(controlStream);
  }

  auto session = std::make_shared<SessionContext>();
  session->Common = common;
  session->RunID = resp.RunID;
  session->Conn = msg::Conn::New(conn, std::move(rw));
  session->Auth = auth;
  // Work connections come from the same connector as the control stream, so closing it ends them
  // all.
  session->Connector = NewMessageConnector(connector, common->Transport.WireProtocol);
  session->UDPPacketCodec = exchanged->udpPacketCodec;
  co_return SessionContextPtr(std::move(session));
}

// ---- dispatcher ----

std::shared_ptr<Dispatcher> Dispatcher::New(msg::ConnPtr rw) {
  // Run, Send and SendNow call shared_from_this, so a Dispatcher has to be owned by a shared_ptr.
  return std::make_shared<Dispatcher>(Private{}, std::move(rw));
}

// The parameter has been moved from by the time sendCh is built, hence this->rw. That needs rw to
// be declared before sendCh in the class.
Dispatcher::Dispatcher(Private, msg::ConnPtr rw)
    : rw(std::move(rw)), sendCh(this->rw->get_executor(), kSendQueueSize) {}

// To be called once: a second call would put two readers and two writers on the same connection.
// Each loop owns a reference, so the dispatcher lives until both have ended.
void Dispatcher::Run() {
  auto ex = rw->get_executor();
  common::Spawn(ex, sendLoop(shared_from_this()));
  common::Spawn(ex, readLoop(shared_from_this()));
}

// A second handler for the same type replaces the first. The read loop searches the map without a
// lock, so registration belongs before Run.
void Dispatcher::RegisterHandler(std::string_view typeName, Handler handler) {
  msgHandlers[std::string(typeName)] = std::move(handler);
}

Dispatcher::Handler Dispatcher::AsyncHandler(boost::asio::any_io_executor ex,
                                             AsyncHandlerFunc handler) {
  // Gives each message a task of its own, so a handler that waits does not hold up the read loop;
  // several may then run at once and finish in any order.
  return [ex, handler = std::move(handler)](msg::MessagePtr m) {
    common::Spawn(ex, handler(std::move(m)));
  };
}

// Success means the message is queued, not that it is written. A full queue makes the caller wait.
common::Task<common::Result<void>> Dispatcher::Send(msg::MessagePtr m) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stopCh.IsClosed()) co_return ErrEOF();
  // Keep this dispatcher alive while the send waits.
  auto self = shared_from_this();
  // Whichever finishes first wins and the other is cancelled, so Stop also wakes a sender stuck on
  // a full queue.
  auto r = co_await (
      sendCh.async_send(boost::system::error_code{}, std::move(m), as_tuple(use_awaitable)) ||
      stopCh.AsyncWait(as_tuple(use_awaitable)));
  // Index 1 means the stop won; the nested get is the error code of the queue operation. The last
  // test covers a stop that came while the message was being queued, since the send loop may never
  // write it.
  if (r.index() == 1 || std::get<0>(std::get<0>(r)) || stopCh.IsClosed()) co_return ErrEOF();
  co_return common::Result<void>();
}

// For callers that cannot wait. It reports success even when the queue is full and a task finishes
// the send, and a stop during that wait loses the message silently.
common::Result<void> Dispatcher::SendNow(msg::MessagePtr m) {
  if (stopCh.IsClosed()) return ErrEOF();
  // Passes a copy, because the message is needed again below if the queue is full.
  if (sendCh.try_send(boost::system::error_code{}, m)) return {};
  // The dispatcher and the message are parameters, not captures: the lambda is a temporary, while
  // parameters live in the coroutine's frame.
  common::Spawn(rw->get_executor(),
                [](std::shared_ptr<Dispatcher> self, msg::MessagePtr m) -> common::Task<void> {
                  (void)co_await self->Send(std::move(m));
                }(shared_from_this(), std::move(m)));
  return {};
}

void Dispatcher::Stop() {
  // Only the call that actually closes the signal goes on, so both loops and outside callers may
  // call Stop.
  if (!stopCh.Close()) return;
  // A deadline that has already passed ends a read in progress, which lets the read loop finish
  // and close doneCh.
  rw->SetReadDeadline(std::chrono::steady_clock::now());
  rw->Close();
}

// The one place that writes to the control connection after the login, so messages from concurrent
// senders cannot mix. What is still queued at a stop is dropped.
common::Task<void> Dispatcher::sendLoop(std::shared_ptr<Dispatcher> /*self*/) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto r = co_await (sendCh.async_receive(as_tuple(use_awaitable)) ||
                       stopCh.AsyncWait(as_tuple(use_awaitable)));
    if (r.index() == 1) co_return;
    auto [ec, m] = std::get<0>(r);
    if (ec) co_return;
    // A failed write ends the whole dispatcher, as Stop makes the read loop fail too.
    if (auto w = co_await rw->WriteMsg(*m); !w) {
      Stop();
      co_return;
    }
  }
}

common::Task<void> Dispatcher::readLoop(std::shared_ptr<Dispatcher> /*self*/) {
  for (;;) {
    auto m = co_await rw->ReadMsg();
    if (!m) break;
    if (stopCh.IsClosed()) break;
    auto it = msgHandlers.find((*m)->TypeName());
    // Plain handlers run inside the loop, so the next message waits until they return. A type
    // without a handler is ignored.
    if (it != msgHandlers.end()) it->second(*m);
  }
  // Stop comes first, so whoever wakes on Done already finds that sends fail.
  Stop();
  doneCh.Close();
}

// ---- control ----

common::Result<std::shared_ptr<Control>> Control::NewControl(common::ContextPtr ctx,
                                                             SessionContextPtr sessionCtx,
                                                             const ProxyManagerCreator& pmCreator) {
  if (!pmCreator) return common::Error("proxy manager is not available");
  auto ctl = std::make_shared<Control>(Private{}, std::move(ctx), std::move(sessionCtx));
  auto ex = ctl->sessionCtx->Conn->get_executor();
  // The dispatcher belongs to the Control and stores these handlers; strong pointers would form a
  // cycle that keeps both alive for good.
  std::weak_ptr<Control> weak = ctl;
  auto& d = *ctl->msgDispatcher;
  // The only handler run as a task, because it waits for a new stream and for the relay's answer
  // on it. Run in the read loop, it would hold back pongs and every other message.
  d.RegisterHandler(msg::ReqWorkConn::kTypeName,
                    Dispatcher::AsyncHandler(ex, [weak](msg::MessagePtr m) {
                      return reqWorkConnTask(weak, std::move(m));
                    }));
  d.RegisterHandler(msg::NewProxyResp::kTypeName, [weak](msg::MessagePtr m) {
    if (auto c = weak.lock()) c->handleNewProxyResp(std::move(m));
  });
  d.RegisterHandler(msg::NatHoleResp::kTypeName, [weak](msg::MessagePtr m) {
    if (auto c = weak.lock()) c->handleNatHoleResp(std::move(m));
  });
  d.RegisterHandler(msg::Pong::kTypeName, [weak](msg::MessagePtr m) {
    if (auto c = weak.lock()) c->handlePong(std::move(m));
  });
  // Nothing can reach the handlers before pm is set, as reading starts only when the worker runs.
  ctl->pm = pmCreator(ProxyManagerArgs{
      .ex = ex,
      .ctx = ctl->ctx,
      .msgTransporter = ctl->msgTransporter,
      .sendNow =
          [weak = std::weak_ptr(ctl->msgDispatcher)](msg::MessagePtr m) -> common::Result<void> {
        auto d = weak.lock();
        if (!d) return ErrEOF();
        return d->SendNow(std::move(m));
      },
      .clientCfg = ctl->sessionCtx->Common,
      .encryptionKey = std::string(ctl->sessionCtx->Auth->EncryptionKey()),
      .udpPacketCodec = ctl->sessionCtx->UDPPacketCodec,
  });
  if (!ctl->pm) return common::Error("proxy manager is not available");
  return ctl;
}

// lastPong starts at the current time, so the heartbeat time-out counts from here. Starting from
// zero, the first check would see the whole age of the clock and close the session.
Control::Control(Private, common::ContextPtr ctx, SessionContextPtr sessionCtx)
    : ctx(std::move(ctx)),
      xl(xlog::FromContextSafe(this->ctx)),
      sessionCtx(std::move(sessionCtx)),
      lastPong(SteadyNanos()),
      msgDispatcher(Dispatcher::New(this->sessionCtx->Conn)) {
  msgTransporter = transport::NewMessageTransporter(msgDispatcher);
}

void Control::Run(const std::vector<config::ProxyConfigurerPtr>& proxyCfgs,
                  const std::vector<config::VisitorConfigurerPtr>& /*visitorCfgs*/) {
  // The worker holds a reference, so the Control outlives its caller's pointer until the session
  // has ended.
  common::Spawn(sessionCtx->Conn->get_executor(), worker(shared_from_this()));
  pm->UpdateAll(proxyCfgs);
}

common::Result<void> Control::UpdateAllConfigurer(
    const std::vector<config::ProxyConfigurerPtr>& proxyCfgs,
    const std::vector<config::VisitorConfigurerPtr>& /*visitorCfgs*/) {
  pm->UpdateAll(proxyCfgs);
  return {};
}

void Control::SetInWorkConnCallback(InWorkConnCallback cb) {
  pm->SetInWorkConnCallback(std::move(cb));
}

std::optional<WorkingStatus> Control::GetProxyStatus(const std::string& name) {
  return pm->GetProxyStatus(name);
}

// Does not signal done itself. Closing the connection makes the read loop fail, and the worker
// then does the rest. It can run several times in one session, for instance from a heartbeat
// time-out and again from the worker.
void Control::closeSession() {
  sessionCtx->Conn->Close();
  sessionCtx->Connector->Close();
}

// The proxies close first, while the session stays up for d so that what is under way on it can
// finish. With d zero or negative it closes at once.
common::Task<void> Control::GracefulClose(std::chrono::nanoseconds d) {
  auto self = shared_from_this();
  pm->Close();
  if (d.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  closeSession();
}

void Control::Close() {
  pm->Close();
  closeSession();
}

common::Task<void> Control::worker(std::shared_ptr<Control> self) {
  auto ex = co_await boost::asio::this_coro::executor;
  common::Spawn(ex, heartbeatWorker(self));
  msgDispatcher->Run();
  // Whatever ends the session, a failed read or write, a time-out or a Close, arrives here through
  // the end of the read loop.
  co_await msgDispatcher->Done().AsyncWait(as_tuple(use_awaitable));
  xl->Debugf("control message dispatcher exited");
  closeSession();
  pm->Close();
  // Last, so anyone woken by it finds session and proxies closed. It also ends both heartbeat
  // tasks.
  doneCh.Close();
}

common::Task<void> Control::heartbeatWorker(std::shared_ptr<Control> self) {
  using namespace std::chrono;
  const auto& t = sessionCtx->Common->Transport;
  const std::int64_t interval = t.HeartbeatInterval;
  const std::int64_t timeout = t.HeartbeatTimeout;
  // Turns off the time-out check as well: without pings there would be no pongs to keep lastPong
  // fresh.
  if (interval <= 0) co_return;
  auto ex = co_await boost::asio::this_coro::executor;

  if (timeout > 0) {
    auto check = [self, timeout]() -> common::Task<void> {
      const auto since = nanoseconds(SteadyNanos() - self->lastPong.load());
      // Checked about once a second, so the close comes up to a second late. With a time-out of
      // 90, a pong 89.6 s old passes and the next check, at 90.6 s, closes the session.
      if (since > seconds(timeout)) {
        self->xl->Warnf("heartbeat timeout");
        self->closeSession();
      }
      co_return;
    };
    common::Spawn(ex, [](std::shared_ptr<Control> c, auto check) -> common::Task<void> {
      co_await Until(check, seconds(1), c->doneCh);
    }(self, std::move(check)));
  }

  Step ping = [self]() -> common::Task<StepResult> {
    self->xl->Debugf("send heartbeat to server");
    auto m = std::make_shared<msg::Ping>();
    if (auto r = co_await self->sessionCtx->Auth->Setter->SetPing(*m); !r) {
      self->xl->Warnf("error during ping authentication: {}, skip sending ping message",
                      r.error().text());
      // The error tells the backoff that this round failed. The session stays open, but lastPong
      // ages while no ping goes out.
      co_return StepResult{.err = r.error()};
    }
    (void)co_await self->msgDispatcher->Send(m);
    co_return StepResult{};
  };
  // Duration and MaxDuration are the same, so the growth by Factor after failures is capped at the
  // normal interval.
  auto backoff = std::make_shared<FastBackoff>(FastBackoffOptions{
      .Duration = seconds(interval),
      .Factor = 2.0,
      .Jitter = 0.1,
      .MaxDuration = seconds(interval),
      .InitDurationIfFail = seconds(1),
  });
  co_await BackoffUntil(std::move(ping), std::move(backoff), true, doneCh);
}

// With user "team", "team.web" becomes "web", while "teams.web" and "team" stay as they are. The
// size test also keeps the look at the character behind the prefix in range.
std::string Control::stripUserPrefix(const std::string& name) const {
  const std::string& user = sessionCtx->Common->User;
  if (!user.empty() && name.size() > user.size() && name.compare(0, user.size(), user) == 0 &&
      name[user.size()] == '.') {
    return name.substr(user.size() + 1);
  }
  return name;
}

// Serves one request with one work connection. A failure closes that connection at most and leaves
// the session running.
common::Task<void> Control::handleReqWorkConn(msg::MessagePtr) {
  auto self = shared_from_this();
  auto conn = co_await sessionCtx->Connector->Connect();
  if (!conn) {
    xl->Warnf("start new connection to server error: {}", conn.error().text());
    co_return;
  }
  msg::ConnPtr workConn = *conn;
  msg::NewWorkConn m;
  m.RunID = sessionCtx->RunID;
  if (auto r = co_await sessionCtx->Auth->Setter->SetNewWorkConn(m); !r) {
    xl->Warnf("error during NewWorkConn authentication: {}", r.error().text());
    workConn->Close();
    co_return;
  }
  if (auto r = co_await workConn->WriteMsg(m); !r) {
    xl->Warnf("work connection write to server error: {}", r.error().text());
    workConn->Close();
    co_return;
  }
  msg::StartWorkConn start;
  // No deadline is set, so this waits until the relay answers or the stream ends. Closing the
  // session ends it for connections still waiting, hence only a trace message.
  if (auto r = co_await workConn->ReadMsgInto(start); !r) {
    xl->Tracef("work connection closed before response StartWorkConn message: {}",
               r.error().text());
    workConn->Close();
    co_return;
  }
  if (!start.Error.empty()) {
    xl->Errorf("StartWorkConn contains error: {}", start.Error);
    workConn->Close();
    co_return;
  }
  // Changed in the message itself, so the name and the message passed on agree. The manager takes
  // over the connection with this call.
  start.ProxyName = stripUserPrefix(start.ProxyName);
  pm->HandleWorkConn(start.ProxyName, std::move(workConn), start);
}

void Control::handleNewProxyResp(msg::MessagePtr m) {
  auto resp = msg::As<msg::NewProxyResp>(m);
  if (!resp) return;
  const std::string name = stripUserPrefix(resp->ProxyName);
  // The relay's error is passed along too, so a refusal comes back in the result and is logged as
  // a failed start.
  if (auto r = pm->StartProxy(name, resp->RemoteAddr, resp->Error); !r) {
    xl->Warnf("[{}] start error: {}", name, r.error().text());
  } else {
    xl->Infof("[{}] start proxy success", name);
  }
}

void Control::handleNatHoleResp(msg::MessagePtr m) {
  auto resp = msg::As<msg::NatHoleResp>(m);
  if (!resp) return;
  // Finds the waiting request by type and transaction id; a response that cannot be delivered is
  // logged and dropped.
  if (!msgTransporter->DispatchWithType(m, msg::NatHoleResp::kTypeName, resp->TransactionID)) {
    xl->Tracef("dispatch NatHoleResp message to related proxy error");
  }
}

void Control::handlePong(msg::MessagePtr m) {
  auto pong = msg::As<msg::Pong>(m);
  if (!pong) return;
  if (!pong->Error.empty()) {
    xl->Errorf("pong message contains error: {}", pong->Error);
    // This runs inside the read loop, so the close takes effect when the loop's next read fails.
    closeSession();
    return;
  }
  // Only a pong without an error counts as a sign of life; other messages from the relay do not
  // refresh the time.
  lastPong.store(SteadyNanos());
  xl->Debugf("receive heartbeat from server");
}

}  // namespace trl::client

#include "fuzz/seeds.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/async/stream.h"
#include "common/async/task.h"
#include "internal/token/token.h"
#include "tunnel-lib/io/compress.h"
#include "tunnel-lib/net/kcp/fec.h"
#include "tunnel-lib/net/kcp/kcp.h"
#include "tunnel-lib/net/yamux/frame.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/msg/testing_stream.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"

namespace fuzz {
namespace {

namespace asio = boost::asio;
namespace kcp = trllib::net::kcp;
namespace msg = trl::msg;
namespace wire = trl::wire;
namespace yamux = trllib::yamux;

using Bytes = std::string;

constexpr std::string_view kTunnelID = "3f2c1b7a-9d4e-4c2b-8a1f-0e6d5c4b3a29";

Bytes Byte(unsigned b) { return Bytes(1, static_cast<char>(b)); }
Bytes Le16(std::size_t v) { return Byte(v & 0xFF) + Byte(v >> 8 & 0xFF); }
Bytes Be16(std::size_t v) { return Byte(v >> 8 & 0xFF) + Byte(v & 0xFF); }
Bytes Be64(std::uint64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b += Byte(static_cast<unsigned>(v >> (8 * i)) & 0xFF);
  return b;
}
Bytes Of(std::span<const std::uint8_t> s) {
  return Bytes(reinterpret_cast<const char*>(s.data()), s.size());
}

// A fixed pseudo-random byte pattern (incompressible enough for an uncompressed Snappy chunk).
Bytes Noise(std::size_t n, std::uint32_t seed) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b += Byte(seed >> 16 & 0xFF);
  }
  return b;
}

// Runs a writer coroutine against an in-memory stream and returns what it wrote. The writers
// used here cannot fail on such a stream; if one does, the seeds would be wrong, so abort.
Bytes Written(std::function<common::Task<bool>(common::StreamPtr)> write) {
  asio::io_context io;
  auto mem = std::make_shared<msg::testing::MemoryStream>(io.get_executor(), "");
  bool ok = false;
  asio::co_spawn(
      io, [&]() -> common::Task<void> { ok = co_await write(mem); }, asio::detached);
  io.run();
  if (!ok) std::abort();
  return mem->output;
}

template <class T>
T Ok(common::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// ---- tokens and log text ----

void Tokens(std::vector<Seed>& out) {
  const std::string t = "token_parse_fuzz";
  const std::string json = std::string(R"({"t":")") + std::string(kTunnelID) +
                           R"(","s":"c2VjcmV0LXNlY3JldA","e":"edge.zorvel.test:443"})";
  out.push_back(
      {t, "valid", token::Encode(kTunnelID, "c2VjcmV0LXNlY3JldA", "edge.zorvel.test:443")});
  out.push_back({t, "valid-spaced", " \t" + token::Encode(kTunnelID, "s", "[::1]:7000") + "\r\n"});
  // The target also reads each input as the JSON inside a token.
  out.push_back({t, "json", json});
  out.push_back({t, "json-escaped",
                 std::string(R"({"t":")") + std::string(kTunnelID) +
                     R"(","s":"a\"b\\c\u00e9","e":"h\u0065st:1","x":[1,{"y":null}]})"});
  out.push_back(
      {t, "json-upper-id", R"({"t":"3F2C1B7A-9D4E-4C2B-8A1F-0E6D5C4B3A29","s":"s","e":"e:1"})"});
  out.push_back({t, "run-ids",
                 "run zf-" + std::string(kTunnelID) + "-0123456789abcdef0123 and zf-" +
                     std::string(kTunnelID) + "-89abcdef0123456789ab,"});
}

void LogLines(std::vector<Seed>& out) {
  const std::string t = "log_clean_fuzz";
  out.push_back({t, "reserved", "Registered tunnel connection connIndex=0 protocol=http2"});
  out.push_back({t, "reserved-mixed",
                 "register TUNNEL error from server side: Unauthorized: invalid tunnel secret"});
  out.push_back({t, "timeouts",
                 "dial: timeout: no recent network activity\tthen timeout: handshake did not "
                 "complete in time\r\ninitial tunnel connection failed"});
  out.push_back({t, "controls", Bytes("a\x00b\x1b[31mc\x7f\x08\n\r\td", 14)});
  out.push_back(
      {t, "utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xff\xfe \xc3 \xed\xa0\x80 end"});
}

// ---- sidecar commands ----

void SidecarCommands(std::vector<Seed>& out) {
  const std::string t = "sidecar_protocol_fuzz";
  const std::pair<const char*, const char*> lines[] = {
      {"configure", R"({"version":3,"type":"configure","rootPid":7,"sampleIntervalMs":500,)"
                    R"("externalProcesses":[{"pid":9,"startTimeMs":1700000000999},{"pid":10}]})"},
      {"set-external", R"({"version":3,"type":"setExternalProcesses","processes":[{"pid":1}]})"},
      {"set-interval", R"({"version":3,"type":"setSampleInterval","sampleIntervalMs":1000})"},
      {"set-streaming", R"({"version":3,"type":"setStreaming","enabled":true})"},
      {"sample-now", R"({"version":3,"type":"sampleNow","requestId":"r\u00e9\"\n"})"},
      {"process-table", R"({"version":3,"type":"processTable","identities":true,"requestId":"t"})"},
      {"read-history", R"({"version":3,"type":"readHistory","requestId":"h","windowMs":60000})"},
      {"memory-pressure", R"({"version":3,"type":"memoryPressure","requestId":"\ud83d\ude00"})"},
      {"shutdown", R"( { "type" : "shutdown" , "version" : 3 } )"},
      {"unknown-and-extra",
       R"({"version":3,"type":"sampleNow","requestId":"x","extra":{"a":[1.5e3,-0,{}]}})"},
      {"bad-type", R"({"version":3,"type":"reboot"})"},
  };
  for (const auto& [name, line] : lines) out.push_back({t, name, line});
}

// ---- v1 and v2 messages ----

msg::Login SampleLogin() {
  msg::Login m;
  m.Version = "0.72.1";
  m.Hostname = "desk";
  m.Os = "linux";
  m.Arch = "amd64";
  m.User = "zf";
  m.PrivilegeKey = "5f4dcc3b5aa765d61d8327deb882cf99";
  m.Timestamp = 1766300000;
  m.RunID = "zf-" + std::string(kTunnelID) + "-0123456789abcdef0123";
  m.Metas = {{"token", "zf-relay-26"}, {"tunnel", std::string(kTunnelID)}};
  m.PoolCount = 1;
  return m;
}

msg::NewProxy SampleNewProxy() {
  msg::NewProxy m;
  m.ProxyName = "zf-" + std::string(kTunnelID);
  m.ProxyType = "http";
  m.UseCompression = true;
  m.CustomDomains = {"app.localhost"};
  m.Locations = {"/"};
  m.HostHeaderRewrite = "127.0.0.1";
  m.Headers = {{"X-From", "zf"}};
  m.Metas = {{"route", "1"}};
  return m;
}

// One message of every kind the connector meets, in a plausible order.
std::vector<std::pair<std::string, msg::MessagePtr>> SampleMessages() {
  std::vector<std::pair<std::string, msg::MessagePtr>> v;
  v.emplace_back("login", std::make_shared<msg::Login>(SampleLogin()));
  auto login_resp = std::make_shared<msg::LoginResp>();
  login_resp->Version = "0.72.1";
  login_resp->RunID = SampleLogin().RunID;
  v.emplace_back("login-resp", login_resp);
  v.emplace_back("new-proxy", std::make_shared<msg::NewProxy>(SampleNewProxy()));
  auto proxy_resp = std::make_shared<msg::NewProxyResp>();
  proxy_resp->ProxyName = SampleNewProxy().ProxyName;
  proxy_resp->RemoteAddr = ":80";
  v.emplace_back("new-proxy-resp", proxy_resp);
  v.emplace_back("req-work-conn", std::make_shared<msg::ReqWorkConn>());
  auto work = std::make_shared<msg::NewWorkConn>();
  work->RunID = SampleLogin().RunID;
  work->Timestamp = 1766300001;
  v.emplace_back("new-work-conn", work);
  auto start = std::make_shared<msg::StartWorkConn>();
  start->ProxyName = SampleNewProxy().ProxyName;
  start->SrcAddr = "203.0.113.7";
  start->SrcPort = 51234;
  start->DstAddr = "198.51.100.1";
  start->DstPort = 443;
  v.emplace_back("start-work-conn", start);
  auto ping = std::make_shared<msg::Ping>();
  ping->Timestamp = 1766300002;
  v.emplace_back("ping", ping);
  auto pong = std::make_shared<msg::Pong>();
  pong->Error = "token mismatch";
  v.emplace_back("pong-error", pong);
  auto close = std::make_shared<msg::CloseProxy>();
  close->ProxyName = SampleNewProxy().ProxyName;
  v.emplace_back("close-proxy", close);
  auto udp = std::make_shared<msg::UDPPacket>();
  udp->Content = {0, 1, 2, 0xFF};
  udp->RemoteAddr = msg::UDPAddr{"192.0.2.1", 53, ""};
  v.emplace_back("udp-packet", udp);
  auto hole = std::make_shared<msg::NatHoleResp>();
  hole->TransactionID = "tx";
  hole->DetectBehavior.Role = "sender";
  hole->DetectBehavior.CandidatePorts = {{1000, 1010}};
  v.emplace_back("nat-hole-resp", hole);
  return v;
}

void V1Messages(std::vector<Seed>& out) {
  const std::string t = "trl_msg_fuzz";
  Bytes all;
  for (const auto& [name, m] : SampleMessages()) {
    const Bytes frame = Ok(msg::Pack(*m));
    out.push_back({t, name, frame});
    all += frame;
  }
  out.push_back({t, "conversation", all});
  // A frame whose length is the largest the reader takes, its body cut short.
  out.push_back({t, "long-body-cut", Byte(msg::TypePing) + Be64(msg::kMaxMsgLength) + "{\"a\":"});
}

wire::ClientHello SampleClientHello() {
  wire::ClientHello h;
  h.Bootstrap = wire::Bootstrap{"tcp", false, true};
  wire::Capabilities c;
  c.Message = wire::MessageCapabilities{{"json"}, {"binary-v1"}};
  c.Crypto = wire::CryptoCapabilities{
      {std::string(wire::kAlgorithmAES256GCM), std::string(wire::kAlgorithmXChaCha20Poly1305)},
      msg::Bytes(wire::kRandomSize, 0x11)};
  h.Capabilities = c;
  return h;
}

wire::ServerHello SampleServerHello(std::string_view algorithm) {
  wire::ServerHello h;
  wire::Selection s;
  s.Message = wire::MessageSelection{"json", "binary-v1"};
  s.Crypto = wire::CryptoSelection{std::string(algorithm), msg::Bytes(wire::kRandomSize, 0x22)};
  h.Selected = s;
  return h;
}

Bytes Frame(std::uint16_t type, std::string payload) {
  return Written([type, payload](common::StreamPtr s) -> common::Task<bool> {
    co_return static_cast<bool>(co_await wire::WriteFrame(*s, type, payload));
  });
}

void V2Frames(std::vector<Seed>& out) {
  const std::string t = "trl_wire_frame_fuzz";
  // First byte: bit 7 reads raw frames (the hello decoders), else messages; the rest sets the
  // read size.
  const Bytes client_hello =
      Frame(wire::kFrameClientHello, wire::EncodeClientHello(SampleClientHello()));
  const Bytes server_aes =
      Frame(wire::kFrameServerHello,
            wire::EncodeServerHello(SampleServerHello(wire::kAlgorithmAES256GCM)));
  const Bytes server_xchacha =
      Frame(wire::kFrameServerHello,
            wire::EncodeServerHello(SampleServerHello(wire::kAlgorithmXChaCha20Poly1305)));
  wire::ServerHello refused;
  refused.Error = "unsupported transport";
  const Bytes server_refused = Frame(wire::kFrameServerHello, wire::EncodeServerHello(refused));
  const Bytes login = Frame(wire::kFrameMessage, Ok(wire::PackMessage(SampleLogin())));
  out.push_back({t, "hellos", Byte(0x80 | 63) + client_hello + server_aes});
  out.push_back({t, "hello-xchacha", Byte(0x80 | 6) + server_xchacha + login});
  out.push_back(
      {t, "hello-refused", Byte(0x80) + server_refused + Frame(wire::kFrameClientHello, "{}")});

  // In message mode the target reads any message, then a LoginResp, by turns.
  const auto messages = SampleMessages();
  Bytes login_resp;
  for (const auto& [name, m] : messages) {
    if (name == "login-resp") login_resp = Frame(wire::kFrameMessage, Ok(wire::PackMessage(*m)));
  }
  Bytes conversation;
  for (const auto& [name, m] : messages) {
    if (name == "login-resp") continue;
    conversation += Frame(wire::kFrameMessage, Ok(wire::PackMessage(*m))) + login_resp;
  }
  out.push_back({t, "messages", Byte(63) + conversation});
  out.push_back({t, "messages-small-reads", Byte(2) + conversation.substr(0, 600)});
}

// The target's keys: byte i of key `seed` is seed + i.
wire::Key KeyOf(std::uint8_t seed) {
  wire::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

Bytes Sealed(wire::Algorithm a, std::vector<std::size_t> records) {
  return Written([a, records](common::StreamPtr mem) -> common::Task<bool> {
    wire::AEADStreamTestHooks hooks;
    hooks.sendNonce.assign(wire::StreamNonceSize(a), 0xAB);
    auto s = wire::NewAEADStream(mem, a, KeyOf(1), KeyOf(2), hooks);
    if (!s) co_return false;
    for (std::size_t n : records) {
      const Bytes plain = Noise(n, static_cast<std::uint32_t>(n));
      if (!co_await common::WriteAll(**s, asio::buffer(plain))) co_return false;
    }
    co_return true;
  });
}

void AEAD(std::vector<Seed>& out) {
  const std::string t = "trl_wire_aead_fuzz";
  // First byte: bit 0 the cipher, bit 1 damage mode (the rest XORed onto the target's own
  // sealed stream), bits 5..7 the read size.
  out.push_back({t, "aes-records", Byte(0x40) + Sealed(wire::Algorithm::kAES256GCM, {3, 200, 40})});
  out.push_back(
      {t, "xchacha-records", Byte(0xA1) + Sealed(wire::Algorithm::kXChaCha20Poly1305, {1, 300})});
  out.push_back({t, "aes-intact", Byte(0x02)});
  out.push_back({t, "xchacha-intact", Byte(0x23)});
  // A flipped bit inside the first record's ciphertext, and in the second record's length.
  out.push_back({t, "aes-bad-tag", Byte(0x02) + Bytes(20, '\0') + Byte(0x01)});
  out.push_back(
      {t, "xchacha-bad-length", Byte(0x03) + Bytes(24 + 4 + 3 + 16 + 2, '\0') + Byte(0x80)});
}

// ---- yamux ----

Bytes YamuxFrame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                 const Bytes& payload = {}) {
  yamux::Header h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  const auto b = yamux::EncodeHeader(h);
  return Bytes(reinterpret_cast<const char*>(b.data()), b.size()) + payload;
}

Bytes YamuxData(std::uint16_t flags, std::uint32_t id, const Bytes& payload) {
  return YamuxFrame(yamux::FrameType::kData, flags, id, static_cast<std::uint32_t>(payload.size()),
                    payload);
}

void Yamux(std::vector<Seed>& out) {
  const std::string t = "trl_yamux_frame_fuzz";
  using yamux::FrameType;
  // First byte: bit 0 makes the session the client, so the input is a server's frames.
  const auto peer = [](std::uint32_t first_id) {
    const std::uint32_t a = first_id, b = first_id + 2;
    return YamuxFrame(FrameType::kWindowUpdate, yamux::kFlagSYN, a, 0) +
           YamuxData(0, a, "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n") +
           YamuxFrame(FrameType::kPing, yamux::kFlagSYN, 0, 7) +
           YamuxData(yamux::kFlagSYN, b, "hello") +
           YamuxFrame(FrameType::kWindowUpdate, yamux::kFlagACK, b, 1 << 20) +
           YamuxData(yamux::kFlagFIN, a, "") +
           YamuxFrame(FrameType::kWindowUpdate, yamux::kFlagRST, b, 0) +
           YamuxFrame(FrameType::kPing, yamux::kFlagACK, 0, 1) +
           YamuxFrame(FrameType::kGoAway, 0, 0,
                      static_cast<std::uint32_t>(yamux::GoAwayCode::kNormal));
  };
  out.push_back({t, "server-streams", Byte(0) + peer(1)});
  out.push_back({t, "client-streams", Byte(1) + peer(2)});
  // More data than the initial window allows: the session must end with a protocol error.
  Bytes flood = YamuxData(yamux::kFlagSYN, 1, Bytes(1000, 'x'));
  for (int i = 0; i < 3; ++i)
    flood += YamuxFrame(FrameType::kData, 0, 1, yamux::kInitialStreamWindow);
  out.push_back({t, "over-window", Byte(0) + flood});
  out.push_back({t, "go-away-error", Byte(1) + YamuxFrame(FrameType::kGoAway, 0, 0, 1)});
}

// ---- WebSocket ----

// A frame as a server sends it (unmasked unless `mask` is given).
Bytes WsFrame(unsigned opcode, const Bytes& payload, bool fin = true, const char* mask = nullptr) {
  Bytes f = Byte((fin ? 0x80 : 0) | opcode);
  const unsigned m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f += Byte(m | static_cast<unsigned>(payload.size()));
  } else {
    f += Byte(m | 126) + Be16(payload.size());
  }
  if (!mask) return f + payload;
  f += Bytes(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += Byte(payload[i] ^ mask[i % 4]);
  return f;
}

void WebSocket(std::vector<Seed>& out) {
  const std::string t = "trllib_websocket_fuzz";
  // First byte even: the peer answers the upgrade properly and the rest is the frame stream;
  // odd: the rest is the whole answer.
  const Bytes close = WsFrame(0x8, Be16(1000) + "bye");
  out.push_back(
      {t, "binary-frames", Byte(0) + WsFrame(0x2, "hello") + WsFrame(0x2, Noise(300, 3)) + close});
  out.push_back({t, "fragments-and-control",
                 Byte(0) + WsFrame(0x2, "frag", false) + WsFrame(0x9, "ping") +
                     WsFrame(0x0, "ment", false) + WsFrame(0x0, "ed") + WsFrame(0xA, "") +
                     WsFrame(0x1, "text \xc3\xa9") + close});
  out.push_back(
      {t, "masked-by-server", Byte(0) + WsFrame(0x2, "masked", true, "\x01\x02\x03\x04")});
  out.push_back({t, "bad-accept",
                 Byte(1) +
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                     "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" +
                     WsFrame(0x2, "hello")});
  out.push_back(
      {t, "refused", Byte(1) + "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden"});
}

// ---- Snappy ----

Bytes SnappyStream(const std::vector<Bytes>& writes) {
  trllib::io::SnappyWriter w;
  Bytes wire;
  for (const Bytes& data : writes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t off = 0; off < data.size();) {
      auto frame = w.Encode(p + off, data.size() - off);
      for (const auto& b : frame.bytes) wire.append(static_cast<const char*>(b.data()), b.size());
      off += frame.consumed;
    }
  }
  return wire;
}

void Snappy(std::vector<Seed>& out) {
  const std::string t = "trllib_snappy_fuzz";
  // The whole input is read as a stream (so a stream seed starts with its identifier's 0xff),
  // and when the first byte is odd, the rest is read again with its checksums made right.
  Bytes text;
  while (text.size() < 400) text += "GET /index.html HTTP/1.1\r\nHost: app.localhost\r\n";
  const Bytes stream = SnappyStream({text, Noise(200, 9), "x"});
  out.push_back({t, "chunks", stream});
  out.push_back({t, "full-block", SnappyStream({Bytes(70000, 'a')})});
  // Padding and a skippable chunk between the data chunks, read behind a control byte.
  const Bytes id = stream.substr(0, 10);
  out.push_back({t, "skippable-repaired",
                 Byte(0x2B) + id + Byte(0xFE) + Le16(3) + Byte(0) + Bytes(3, '\0') + Byte(0x80) +
                     Le16(2) + Byte(0) + "zz" + stream.substr(10)});
  out.push_back({t, "empty-stream", id});
}

// ---- KCP and its FEC ----

// The fuzz target's control block: its conversation and settings.
constexpr std::uint32_t kInputConv = 0x4b5a0102;
kcp::Config InputBlockConfig() {
  kcp::Config c;
  c.reserved = 8;
  c.snd_wnd = 8;
  c.rcv_wnd = 16;
  return c;
}

// Writes a script for the control block target: each step is applied here to a block set up as
// the target sets up its own, and a peer block answers what it sends, so the datagrams in the
// script are the peer's real answers to what the target's block will have sent.
class KcpDialogue {
 public:
  explicit KcpDialogue(std::uint32_t peer_mtu)
      : block_(
            kInputConv, InputBlockConfig(),
            [this](std::span<std::uint8_t> d) { to_peer_.push_back(Of(d.subspan(8))); },
            [this] { return now_; }),
        peer_(
            kInputConv, PeerConfig(peer_mtu),
            [this](std::span<std::uint8_t> d) { to_block_.push_back(Of(d)); },
            [this] { return now_; }) {}

  void PeerSend(std::size_t n) {
    const Bytes data = Noise(n, static_cast<std::uint32_t>(n));
    peer_.Send(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    peer_.Flush();
  }
  // Hands the peer's datagrams to the block (through the script), all but the `drop`th.
  void ToBlock(int drop = -1) {
    for (std::size_t i = 0; i < to_block_.size(); ++i) {
      if (static_cast<int>(i) == drop) continue;
      const Bytes& d = to_block_[i];
      if (d.size() > 0x7ff) std::abort();
      script_ += Byte(0) + Le16(d.size()) + d;
      block_.Input(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
    }
    to_block_.clear();
  }
  void ToPeer() {
    for (const Bytes& d : to_peer_) {
      peer_.Input(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
    }
    to_peer_.clear();
  }
  void Step(unsigned arg) {
    script_ += Byte(1 | arg << 2);
    now_ += arg * arg * 7;
    block_.Update();
    peer_.Update();
  }
  void Read(unsigned arg) {
    script_ += Byte(2 | arg << 2);
    block_.Recv(std::span(buf_, arg * 61 + 1));
  }
  void Write(unsigned arg) {
    script_ += Byte(3 | arg << 2);
    block_.Send(std::span(buf_, arg * 97));
  }
  const Bytes& script() const { return script_; }

 private:
  static kcp::Config PeerConfig(std::uint32_t mtu) {
    kcp::Config c;
    c.mtu = mtu;
    return c;
  }

  std::uint32_t now_ = 0;
  std::uint8_t buf_[8192] = {};
  std::vector<Bytes> to_peer_, to_block_;
  kcp::ControlBlock block_;
  kcp::ControlBlock peer_;
  Bytes script_;
};

void KcpInput(std::vector<Seed>& out) {
  const std::string t = "trllib_kcp_input_fuzz";
  {
    KcpDialogue d(1350);
    d.PeerSend(3000);
    d.ToBlock();
    d.Step(3);
    d.ToPeer();
    d.Read(40);
    d.Read(40);
    d.Write(10);
    d.Step(3);
    d.ToPeer();
    d.Step(3);
    d.ToBlock();
    d.Step(2);
    out.push_back({t, "exchange", d.script()});
  }
  {
    // Small segments fill the block's 16-segment window; the peer then probes it.
    KcpDialogue d(200);
    d.PeerSend(4000);
    d.ToBlock();
    d.Step(3);
    d.ToPeer();
    for (int i = 0; i < 4; ++i) {
      d.Step(40);
      d.ToPeer();
      d.ToBlock();
    }
    d.Read(63);
    d.Step(3);
    d.ToPeer();
    d.Step(3);
    d.ToBlock();
    out.push_back({t, "window-full", d.script()});
  }
  {
    // A lost datagram, resent after the block acknowledged the later ones.
    KcpDialogue d(300);
    d.PeerSend(1000);
    d.ToBlock(1);
    d.Step(2);
    d.ToPeer();
    d.Step(20);
    d.ToBlock();
    d.Read(30);
    d.Step(2);
    d.ToPeer();
    out.push_back({t, "resend", d.script()});
  }
}

// Datagrams of a KCP session as its sender writes them: FEC data shards of the segments that
// `conv` sends in `sends` flushes, with each group's parity shards after its tenth.
std::vector<Bytes> KcpDatagrams(std::uint32_t conv, const std::vector<std::size_t>& sends,
                                std::uint32_t first_seqid = 0) {
  kcp::Config c;
  c.reserved = kcp::kFecDataOverhead;
  kcp::FecEncoder enc(first_seqid);
  std::vector<Bytes> out;
  kcp::ControlBlock block(
      conv, c,
      [&](std::span<std::uint8_t> d) {
        const auto parity = enc.Encode(d);
        out.push_back(Of(d));
        for (auto p : parity) out.push_back(Of(p));
      },
      [] { return std::uint32_t{0}; });
  for (std::size_t n : sends) {
    const Bytes data = Noise(n, static_cast<std::uint32_t>(n));
    block.Send(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    block.Flush();
  }
  return out;
}

// A script record of the listener target: a raw datagram from sender `from`.
Bytes RawDatagram(unsigned from, const Bytes& d) { return Byte(from << 2) + Le16(d.size()) + d; }

void KcpSession(std::vector<Seed>& out) {
  const std::string t = "trllib_kcp_session_fuzz";
  constexpr unsigned kBatch = 2, kRead = 3, kWrite = 0x80, kClose = 0x40;
  {
    Bytes s;
    for (const Bytes& d : KcpDatagrams(0x11111111, {40, 1500})) s += RawDatagram(0, d);
    s += Byte(kBatch) + Byte(kRead) + Byte(kRead | kWrite) + Byte(kBatch);
    for (const Bytes& d : KcpDatagrams(0x11111111, {40})) s += RawDatagram(0, d);
    s += Byte(kBatch) + Byte(kRead | kClose) + Byte(kBatch);
    out.push_back({t, "session", s});
  }
  {
    // A whole group with one data shard lost: the parity rebuilds it.
    Bytes s;
    const auto group = KcpDatagrams(0x22222222, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39});
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i != 4) s += RawDatagram(1, group[i]);
    }
    s += Byte(kBatch) + Byte(kRead) + Byte(kBatch);
    out.push_back({t, "fec-recovery", s});
  }
  {
    // A bare KCP datagram (no FEC header), and the same sender starting over with another
    // conversation, which replaces its session.
    kcp::Config c;
    Bytes bare;
    kcp::ControlBlock block(
        0x33333333, c, [&](std::span<std::uint8_t> d) { bare = Of(d); },
        [] { return std::uint32_t{0}; });
    const std::uint8_t hello[] = {'h', 'i'};
    block.Send(hello);
    block.Flush();
    Bytes s = RawDatagram(2, bare) + Byte(kBatch);
    for (const Bytes& d : KcpDatagrams(0x44444444, {10})) s += RawDatagram(2, d);
    s += Byte(kBatch) + Byte(kRead | kWrite) + Byte(kBatch);
    out.push_back({t, "bare-and-replaced", s});
  }
  {
    // Records the target builds its shards from: conv index, cmd (push, ack, window ask/tell),
    // sn, una, length, data; bits 4..5 pick the parity shard that gets lost.
    Bytes s;
    for (unsigned sn = 0; sn < 12; ++sn) {
      s += Byte(1 | (sn % 3) << 4) + Byte(0) + Byte(0) + Byte(sn) + Byte(0) + Byte(8) + "segment" +
           Byte('0' + sn % 10);
    }
    s += Byte(1) + Byte(0) + Byte(1) + Byte(3) + Byte(0) + Byte(0);
    s += Byte(1 | 1 << 2) + Byte(2) + Byte(2) + Byte(0) + Byte(0) + Byte(0);
    s += Byte(kBatch) + Byte(kRead | kWrite) + Byte(kBatch);
    out.push_back({t, "built-shards", s});
  }
}

void Fec(std::vector<Seed>& out) {
  const std::string t = "trllib_kcp_fec_fuzz";
  {
    // Group mode (even first byte): per group ten length pairs and a 13-bit loss mask.
    Bytes s = Byte(0);
    const unsigned masks[] = {0, 1u << 3, 1u << 0 | 1u << 5 | 1u << 12, 0x0F};
    for (unsigned g = 0; g < 4; ++g) {
      for (unsigned i = 0; i < 10; ++i) s += Byte(g * 10 + i) + Byte(i * 7);
      s += Le16(masks[g]);
    }
    out.push_back({t, "groups", s});
  }
  // Datagram mode (odd first byte): records of a control byte (length bits 8..10, timing bits
  // 5..6), the length's low byte and the datagram.
  const auto records = [](const std::vector<Bytes>& datagrams, unsigned timing,
                          std::vector<std::size_t> drop) {
    Bytes s = Byte(1);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (std::find(drop.begin(), drop.end(), i) != drop.end()) continue;
      const Bytes& d = datagrams[i];
      s += Byte(timing | (d.size() >> 8 & 7)) + Byte(d.size() & 0xFF) + d;
    }
    return s;
  };
  const std::vector<std::size_t> sizes = {20, 60, 5, 100, 1, 30, 250, 2, 40, 9};
  out.push_back({t, "shards-recovered", records(KcpDatagrams(1, sizes), 0x20, {2, 7})});
  out.push_back({t, "shards-at-wrap",
                 records(KcpDatagrams(2, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 10, 20},
                                      kcp::kFecPaws - 2 * kcp::kFecGroupShards),
                         0, {0, 1, 14})});
  out.push_back({t, "shards-expired", records(KcpDatagrams(3, sizes), 0x40, {1})});
}

// ---- QUIC ----

void Quic(std::vector<Seed>& out) {
  const std::string t = "trllib_quic_connection_fuzz";
  // The target's datagrams come from its own client and server; a script says what happens to
  // them (see the target's operations). A first byte with bit 7 set runs the handshake first.
  constexpr unsigned kHandshakeFirst = 0x80, kCollect = 0, kToServer = 1, kToClient = 2,
                     kDeliverAll = 3, kInjectServer = 4, kInjectClient = 5, kPoll = 6,
                     kClientStream = 7, kServerStream = 8, kClose = 9;
  // Stream operations: open (or accept), write, read, close, half-close, reset.
  constexpr unsigned kOpen = 0, kWrite = 1, kRead = 2, kHalfClose = 4, kReset = 5;
  const auto op = [](std::initializer_list<unsigned> bytes) {
    Bytes b;
    for (unsigned x : bytes) b += Byte(x);
    return b;
  };
  // One step per row: whom it acts on, the operation, its argument.
  // clang-format off
  out.push_back({t, "streams", op({
      kHandshakeFirst,
      kClientStream, kOpen, 0,       kDeliverAll,
      kServerStream, kOpen, 0,       kDeliverAll,
      kClientStream, kWrite, 5,      kDeliverAll,
      kServerStream, kRead, 0,
      kServerStream, kWrite, 0,      kDeliverAll,
      kClientStream, kRead, 0,
      kClientStream, kHalfClose, 0,  kDeliverAll,
      kServerStream, kReset, 3,      kDeliverAll,
      kClose, 0,                     kDeliverAll})});
  out.push_back({t, "handshake-by-steps", op({
      kDeliverAll, kDeliverAll, kDeliverAll,
      kClientStream, kOpen, 0,       kDeliverAll,
      kServerStream, kOpen, 0,       kDeliverAll,
      kClientStream, kWrite, 0,      kDeliverAll,
      kPoll,
      kClose, 1,                     kDeliverAll,
      kClose, 2})});
  // clang-format on
  // Collected datagrams delivered damaged, cut short, twice and unchanged.
  out.push_back({t, "damaged",
                 op({kHandshakeFirst,
                     kClientStream,
                     kOpen,
                     0,
                     kPoll,
                     kClientStream,
                     kWrite,
                     1,
                     kPoll,
                     kCollect,
                     kToServer,
                     0,
                     1,
                     5,
                     0x40,
                     kToServer,
                     0,
                     6,
                     9,
                     0,
                     kToServer,
                     0,
                     0,
                     0,
                     0,
                     kToClient,
                     0,
                     4,
                     0,
                     0,
                     kToClient,
                     0,
                     0,
                     0,
                     0,
                     kDeliverAll})});
  // Datagrams of the script's own: a long header with an unknown version (the server answers
  // with version negotiation), and a short header packet for no connection.
  Bytes unknown_version =
      Byte(0xC0) + Bytes("\x1a\x2a\x3a\x4a", 4) + Byte(8) + Noise(8, 1) + Byte(8) + Noise(8, 2);
  unknown_version.resize(1200, '\0');
  const Bytes short_header = Byte(0x40) + Noise(40, 3);
  out.push_back({t, "foreign-datagrams",
                 Byte(kHandshakeFirst) + Byte(kInjectServer) + Le16(unknown_version.size()) +
                     unknown_version + Byte(kInjectClient) + Le16(short_header.size()) +
                     short_header + Byte(kDeliverAll)});
}

}  // namespace

std::vector<Seed> MakeSeeds() {
  std::vector<Seed> out;
  Tokens(out);
  LogLines(out);
  SidecarCommands(out);
  V1Messages(out);
  V2Frames(out);
  AEAD(out);
  Yamux(out);
  WebSocket(out);
  Snappy(out);
  KcpInput(out);
  KcpSession(out);
  Fec(out);
  Quic(out);
  return out;
}

}  // namespace fuzz

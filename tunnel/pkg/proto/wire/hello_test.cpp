/*
 * Checks the hello records from their JSON text up to their frames, using two fully filled records
 * as shared fixtures. Encoding is compared with literal JSON, since both key order and omitted
 * keys are part of the format. The later tests cover the client's offer, the order of algorithms,
 * the check of a relay's answer and the payload strings kept for the transcript.
 */
#include "tunnel/pkg/proto/wire/hello.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/async/testing.h"
#include "common/base64.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/testing.h"

namespace trl::wire {
namespace {

namespace asio = boost::asio;
using common::Task;
using common::testing::RunTask;
using testing::Memory;

// Counts upward from the first value, so Range(32, 32) holds 32 to 63. The cast wraps past 255.
msg::Bytes Range(std::uint8_t from, std::size_t n) {
  msg::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// Every member is non-empty, so no key is dropped in encoding. The client random is the bytes 0 to
// 31.
ClientHello FullClientHello() {
  ClientHello h;
  h.Bootstrap = Bootstrap{"wss", true, true};
  h.Capabilities.emplace();
  h.Capabilities->Message = MessageCapabilities{{"json"}, {"binary-v1"}};
  h.Capabilities->Crypto = CryptoCapabilities{{"aes-256-gcm", "xchacha20-poly1305"}, Range(0, 32)};
  return h;
}

// The server random is 32 to 63, sharing no byte with the client's, so a mix-up of the two would
// show.
ServerHello FullServerHello() {
  ServerHello h;
  h.Selected.emplace();
  h.Selected->Message = MessageSelection{"json", "binary-v1"};
  h.Selected->Crypto = CryptoSelection{"aes-256-gcm", Range(32, 32)};
  return h;
}

// Bytes 0, 1, 2 become "AAEC" and 32, 33, 34 become "ICEi". Each random of 32 bytes takes 44
// characters, the last being one "=" of padding.
TEST(HelloEncoding, KeysInOrderBytesAsStandardBase64) {
  EXPECT_EQ(EncodeClientHello(FullClientHello()),
            R"({"bootstrap":{"transport":"wss","tls":true,"tcpMux":true},"capabilities":{)"
            R"("message":{"codecs":["json"],"udpPacketCodecs":["binary-v1"]},"crypto":{)"
            R"("algorithms":["aes-256-gcm","xchacha20-poly1305"],)"
            R"("clientRandom":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}})");
  EXPECT_EQ(EncodeServerHello(FullServerHello()),
            R"({"selected":{"message":{"codec":"json","udpPacketCodec":"binary-v1"},)"
            R"("crypto":{"algorithm":"aes-256-gcm",)"
            R"("serverRandom":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="}}})");
}

TEST(HelloEncoding, EmptyValuesAndEmptyObjectsAreLeftOut) {
  struct Case {
    const char* name;
    ClientHello hello;
    std::string want;
  };
  ClientHello no_mux;
  // The transport keeps the bootstrap object alive while both false switches vanish from it.
  no_mux.Bootstrap = Bootstrap{"tcp", false, false};
  ClientHello empty_objects;
  empty_objects.Bootstrap = Bootstrap{};
  empty_objects.Capabilities.emplace();
  empty_objects.Capabilities->Message.emplace();
  empty_objects.Capabilities->Crypto.emplace();
  // Copied before it is changed, so empty_objects still has nothing in it when the table is built.
  // The one algorithm must keep both enclosing objects, while the empty message object beside it
  // goes.
  ClientHello only_crypto = empty_objects;
  only_crypto.Capabilities->Crypto->Algorithms = {"aes-256-gcm"};
  const Case cases[] = {
      {"nothing", ClientHello{}, "{}"},
      {"false switches", no_mux, R"({"bootstrap":{"transport":"tcp"}})"},
      {"objects with nothing in them", empty_objects, "{}"},
      {"one member deep inside", only_crypto,
       R"({"capabilities":{"crypto":{"algorithms":["aes-256-gcm"]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeClientHello(c.hello), c.want) << c.name;

  ServerHello refusal;
  refusal.Selected.emplace();
  // An empty object inside another: the outer one can be dropped only after the inner one has
  // been.
  refusal.Selected->Crypto.emplace();
  refusal.Error = "version too old";
  EXPECT_EQ(EncodeServerHello(refusal), R"({"error":"version too old"})");
}

TEST(HelloDecoding, MessageRulesAndRoundTrip) {
  auto back = DecodeClientHello(EncodeClientHello(FullClientHello()));
  ASSERT_TRUE(back) << back.error().text();
  // The records are compared through their encodings, which covers every non-empty member at once.
  EXPECT_EQ(EncodeClientHello(*back), EncodeClientHello(FullClientHello()));

  // Keys in any letter case, unknown keys ignored.
  auto folded = DecodeServerHello(
      R"({"SELECTED":{"Message":{"CODEC":"json","extra":1},"crypto":{"Algorithm":"aes-256-gcm",)"
      R"("serverrandom":"AAAA"}},"future":{"x":[1]}})");
  ASSERT_TRUE(folded) << folded.error().text();
  ASSERT_TRUE(folded->Selected && folded->Selected->Message && folded->Selected->Crypto);
  EXPECT_EQ(folded->Selected->Message->Codec, "json");
  EXPECT_EQ(folded->Selected->Crypto->Algorithm, "aes-256-gcm");
  // "AAAA" decodes to three zero bytes. Decoding accepts this length; the demand for 32 is made by
  // ValidateServerHello.
  EXPECT_EQ(folded->Selected->Crypto->ServerRandom, msg::Bytes(3, 0));

  struct Bad {
    std::string payload, want;
  };
  // An empty payload is an error, unlike the empty object {}. The type error carries the full path
  // of the field, and bad Base64 has a text of its own.
  for (const Bad& b : {
           Bad{"", "unexpected end of JSON input"},
           Bad{R"({"bootstrap":{"tls":"yes"}})",
               "json: cannot unmarshal string into Go struct field ClientHello.bootstrap.tls of "
               "type bool"},
           Bad{R"({"capabilities":{"crypto":{"clientRandom":"not base64!"}}})",
               "illegal base64 data in JSON string"},
       }) {
    auto r = DecodeClientHello(b.payload);
    ASSERT_FALSE(r) << b.payload;
    EXPECT_EQ(r.error().text(), b.want);
  }
}

TEST(BuildClientHello, OfferFollowsTheConfigurationAndTheProcessor) {
  struct Case {
    std::string transport;
    bool tls_enable, tcp_mux, want_tls;
  };
  // Each row gives transport, tls_enable, tcp_mux and the expected TLS value. "quic" and "QUIC"
  // both force TLS, "wss" does so only in lower case, and plain "tcp" follows the switch.
  for (const Case& c : {Case{"tcp", false, true, false}, Case{"tcp", true, false, true},
                        Case{"websocket", false, true, false}, Case{"wss", false, true, true},
                        Case{"quic", false, false, true}, Case{"QUIC", false, true, true},
                        Case{"WSS", false, true, false}, Case{"kcp", false, true, false}}) {
    SCOPED_TRACE(c.transport);
    auto h = BuildClientHello(c.transport, c.tls_enable, c.tcp_mux);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Bootstrap);
    EXPECT_EQ(h->Bootstrap->Transport, c.transport);
    EXPECT_EQ(h->Bootstrap->TLS, c.want_tls);
    EXPECT_EQ(h->Bootstrap->TCPMux, c.tcp_mux);
    ASSERT_TRUE(h->Capabilities && h->Capabilities->Message && h->Capabilities->Crypto);
    EXPECT_EQ(h->Capabilities->Message->Codecs, msg::StringList{"json"});
    EXPECT_EQ(h->Capabilities->Message->UDPPacketCodecs, msg::StringList{"binary-v1"});
    // The order depends on the processor running the test, so it is compared with the function's
    // own answer and not with a fixed list.
    EXPECT_EQ(h->Capabilities->Crypto->Algorithms, OfferedAlgorithms());
    EXPECT_EQ(h->Capabilities->Crypto->ClientRandom.size(), 32u);
  }
  auto a = BuildClientHello("tcp", false, true);
  auto b = BuildClientHello("tcp", false, true);
  // Two draws of 32 random bytes are equal with a chance of 1 in 2^256, so a match means the bytes
  // are not fresh.
  EXPECT_NE(a->Capabilities->Crypto->ClientRandom, b->Capabilities->Crypto->ClientRandom);
}

// The overload with a bool takes the hardware answer as given, so both orders are tested on any
// machine. The real detection is compared only on x86-64 Linux.
TEST(OfferedAlgorithms, FastestFirstAsTheOperatingSystemSeesTheProcessor) {
  EXPECT_EQ(OfferedAlgorithms(true),
            (std::vector<std::string>{"aes-256-gcm", "xchacha20-poly1305"}));
  EXPECT_EQ(OfferedAlgorithms(false),
            (std::vector<std::string>{"xchacha20-poly1305", "aes-256-gcm"}));
#if defined(__x86_64__) && defined(__linux__)
  // The kernel's own reading of CPUID.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool aes = false, pclmul = false;
  while (std::getline(cpuinfo, line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      // Whole words are compared, so a flag such as "vaes" does not count as "aes".
      aes = aes || w == "aes";
      pclmul = pclmul || w == "pclmulqdq";
    }
    // The flags line is repeated for each logical processor; the first is enough.
    break;
  }
  // Both flags are needed because AES-GCM uses AES rounds to encrypt and carry-less multiplication
  // to authenticate.
  EXPECT_EQ(HasAESHardware(), aes && pclmul);
#endif
}

TEST(ValidateServerHello, AcceptsWhatWasOfferedInAnyOrder) {
  // The client offered xchacha first; the relay may still pick AES.
  ClientHello offered = FullClientHello();
  // Reversed from the fixture so that the relay's choice stands second: the check asks whether the
  // name is in the list, not where.
  offered.Capabilities->Crypto->Algorithms = {"xchacha20-poly1305", "aes-256-gcm"};
  auto n = ValidateServerHello(offered, FullServerHello());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->udpPacketCodec, "binary-v1");
  EXPECT_EQ(n->algorithm, Algorithm::kAES256GCM);

  // No UDP codec and no crypto: accepted, with nothing negotiated for either.
  ServerHello bare;
  bare.Selected.emplace();
  // An empty UDP codec skips both codec checks, whereas an empty message codec would be refused.
  bare.Selected->Message = MessageSelection{"json", ""};
  // The object is present but empty, so this goes through the AllEmpty test and not the simpler
  // case of a missing object.
  bare.Selected->Crypto = CryptoSelection{};  // as {} on the wire
  auto m = ValidateServerHello(offered, bare);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->udpPacketCodec, "");
  EXPECT_FALSE(m->algorithm);
}

TEST(HelloFrames, PayloadsComeBackExactlyAsTheyTravelled) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto out = Memory(io);
    auto sent = co_await WriteClientHello(*out, FullClientHello());
    CO_ASSERT_TRUE(sent);
    // Framing the returned string must give the exact output, which shows that the caller gets the
    // bytes that were sent.
    EXPECT_EQ(out->output, testing::FrameBytes(kFrameClientHello, *sent));
    auto sent2 = co_await WriteServerHello(*out, FullServerHello());
    CO_ASSERT_TRUE(sent2);

    // The stream now holds both frames, and ReadClientHello takes only the first.
    auto in = Memory(io, out->output);
    auto ch = co_await ReadClientHello(*in);
    CO_ASSERT_TRUE(ch);
    EXPECT_EQ(ch->payload, *sent);
    EXPECT_EQ(EncodeClientHello(ch->hello), *sent);
    // The relay's answer as received, with a key order of its own, is what the transcript
    // takes: the payload is kept verbatim, not re-encoded.
    const std::string odd = R"({"error":"","selected":{"crypto":{"algorithm":"aes-256-gcm"}}})";
    // This answer has no message codec, so ValidateServerHello would refuse it; reading succeeds
    // because it checks only the frame type and the JSON. Encoding it again would also drop the
    // empty "error" key, so the comparison below would notice.
    auto in2 = Memory(io, testing::FrameBytes(kFrameServerHello, odd));
    auto sh = co_await ReadServerHello(*in2);
    CO_ASSERT_TRUE(sh);
    EXPECT_EQ(sh->payload, odd);
  });
}

}  // namespace
}  // namespace trl::wire

// Every failure of the v2 wire protocol with its exact text, in one table. Stream failures that
// must stick are repeated (a later read, a later write) and must give the same text again.
#include <gtest/gtest.h>

#include <functional>

#include "common/async/testing.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"
#include "tunnel/pkg/proto/wire/frame.h"
#include "tunnel/pkg/proto/wire/hello.h"
#include "tunnel/pkg/proto/wire/read_writer.h"
#include "tunnel/pkg/proto/wire/testing.h"

namespace trl::wire {
namespace {

namespace asio = boost::asio;
using common::StreamPtr;
using common::Task;
using testing::Be32;
using testing::FrameBytes;
using testing::KeyOf;
using testing::Memory;
using Texts = std::vector<std::string>;

// A kind that is not in the catalogue.
struct Stray : msg::Record<Stray> {
  // The type satisfies the record templates at compile time, so WriteMsg can refuse it only at run
  // time.
  static constexpr std::string_view kTypeName = "Stray";
  template <class S, class V>
  static void Fields(S&, V&) {}
};

template <class T>
std::string TextOf(const common::Result<T>& r) {
  // Success becomes a text too, so a call that should have failed shows up as an ordinary mismatch
  // in the table.
  return r ? std::string("no error") : r.error().text();
}

// `input` is taken by value because table rows pass temporaries and return the task without
// awaiting it; a reference could dangle by the time the body runs.
Task<Texts> ReadMsgOf(asio::io_context& io, std::string input) {
  V2ReadWriter rw(Memory(io, std::move(input)));
  auto r = co_await rw.ReadMsg();
  co_return Texts{TextOf(r)};
}

// The record type is given by the caller and decides which message kind is accepted; a known
// message of another kind must fail.
template <class Target>
Task<Texts> ReadIntoOf(asio::io_context& io, std::string input) {
  V2ReadWriter rw(Memory(io, std::move(input)));
  Target target;
  auto r = co_await rw.ReadMsgInto(target);
  co_return Texts{TextOf(r)};
}

// Reads until a read fails, then reads and writes once more.
Task<Texts> AEADRead(asio::io_context& io, Algorithm a, std::string wire,
                     AEADStreamTestHooks hooks = {}) {
  auto mem = Memory(io, std::move(wire));
  // SealWrites seals with KeyOf(1), the second key here. Rows that place a good record before the
  // failing one depend on it being the read key, or that first record would fail authentication
  // instead.
  StreamPtr s = *NewAEADStream(mem, a, KeyOf(0), KeyOf(1), hooks);
  char buf[256];
  Texts out;
  // Several reads may be needed because some rows put a good record first. The bound ends the loop
  // if the stream never fails; the texts collected afterwards then do not match the row.
  for (int i = 0; i < 10 && out.empty(); ++i) {
    auto n = co_await common::ReadSome(*s, asio::buffer(buf));
    if (!n) out.push_back(n.error().text());
  }
  auto again = co_await common::ReadSome(*s, asio::buffer(buf));
  out.push_back(TextOf(again));
  // The row's text is expected from this write as well: a failed read also ends the writing
  // direction.
  auto write = co_await common::WriteAll(*s, asio::buffer("x", 1));
  out.push_back(TextOf(write));
  co_return out;
}

// Writes until a write fails, then writes and reads once more.
Task<Texts> AEADWrite(asio::io_context& io, Algorithm a, AEADStreamTestHooks hooks) {
  // The stream has no input, so the read at the end would meet the end of the stream if the write
  // failure were not remembered for both directions.
  StreamPtr s = *NewAEADStream(Memory(io), a, KeyOf(1), KeyOf(0), hooks);
  Texts out;
  for (int i = 0; i < 10 && out.empty(); ++i) {
    auto r = co_await common::WriteAll(*s, asio::buffer("x", 1));
    if (!r) out.push_back(r.error().text());
  }
  auto again = co_await common::WriteAll(*s, asio::buffer("x", 1));
  out.push_back(TextOf(again));
  char buf[8];
  auto read = co_await common::ReadSome(*s, asio::buffer(buf));
  out.push_back(TextOf(read));
  co_return out;
}

// A server hello with every fault, and the offer it answers; `fixed` faults are repaired, in
// the order the checks run.
std::pair<ClientHello, ServerHello> Hellos(int fixed) {
  // Starts with an offer and an answer in which every later check has something to object to. The
  // first `fixed` repairs then leave the next fault as the first one found: Hellos(3) has valid
  // codecs and stops at the unknown algorithm.
  ClientHello offer;
  offer.Capabilities.emplace();
  offer.Capabilities->Message = MessageCapabilities{{"json"}, {}};
  offer.Capabilities->Crypto = CryptoCapabilities{{"aes-256-gcm"}, msg::Bytes(32, 1)};
  ServerHello answer;
  answer.Selected.emplace();
  answer.Selected->Message = MessageSelection{"msgpack", "binary-v2"};
  answer.Selected->Crypto = CryptoSelection{"chacha20-poly1305", msg::Bytes(16, 2)};
  // A selected name is repaired in two steps: first it becomes a known one, then the client offers
  // it. Between the two, binary-v1 is known but not offered, which has an error of its own.
  const std::function<void()> fixes[] = {
      [&] { answer.Selected->Message->Codec = "json"; },
      [&] { answer.Selected->Message->UDPPacketCodec = "binary-v1"; },
      [&] { offer.Capabilities->Message->UDPPacketCodecs = {"binary-v1"}; },
      [&] { answer.Selected->Crypto->Algorithm = "xchacha20-poly1305"; },
      [&] { offer.Capabilities->Crypto->Algorithms.push_back("xchacha20-poly1305"); },
      [&] { answer.Selected->Crypto->ServerRandom = msg::Bytes(32, 2); },
  };
  // `fixed` must be 0 to 6, the number of repairs. Their order has to follow the order of checks
  // in ValidateServerHello, or rows would report a different fault.
  for (int i = 0; i < fixed; ++i) fixes[i]();
  return {offer, answer};
}

// Awaits nothing; it is a task only so that the hello rows fit Case::run. The pair is taken by
// value since rows pass temporaries.
Task<Texts> Validate(std::pair<ClientHello, ServerHello> h) {
  co_return Texts{TextOf(ValidateServerHello(h.first, h.second))};
}

AEADStreamTestHooks Hooks(std::vector<std::uint8_t> nonce, std::uint64_t sent = 0,
                          std::uint64_t received = 0) {
  return AEADStreamTestHooks{std::move(nonce), sent, received};
}

// One row of the table. Each text that `run` returns must equal `want`, so a row can report a
// broken side condition by adding any other text.
struct Case {
  std::string name;
  std::string want;
  // The function must outlive the task it returns: several rows are coroutine lambdas that read
  // their captures after a suspension, and those captures live in this object.
  std::function<Task<Texts>(asio::io_context&)> run;
};

// Builds the table: fixed rows for framing and hellos, then a set for each cipher. Rows run after
// this function has returned, so their lambdas capture by value.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // ---- framing ----
      {"preface", "invalid v2 preface",
       [](auto& io) -> Task<Texts> {
         // The input is seven bytes long, the same as the preface, so the read completes and the
         // contents are what fails; a shorter input would give an end-of-stream error.
         auto r = co_await ReadPreface(*Memory(io, "TRL\r\n\r\n"));
         co_return Texts{TextOf(r)};
       }},
      {"message frame of another type", "unexpected frame type 2, want 16",
       [](auto& io) { return ReadMsgOf(io, FrameBytes(kFrameServerHello, "{}")); }},
      {"ReadMsgInto frame of another type", "unexpected frame type 1, want 16",
       [](auto& io) {
         return ReadIntoOf<msg::LoginResp>(io, FrameBytes(kFrameClientHello, "{}"));
       }},
      {"server hello of another type", "unexpected frame type 16, want 2",
       [](auto& io) -> Task<Texts> {
         auto r = co_await ReadServerHello(*Memory(io, FrameBytes(kFrameMessage, "{}")));
         co_return Texts{TextOf(r)};
       }},
      {"client hello of another type", "unexpected frame type 2, want 1",
       [](auto& io) -> Task<Texts> {
         auto r = co_await ReadClientHello(*Memory(io, FrameBytes(kFrameServerHello, "{}")));
         co_return Texts{TextOf(r)};
       }},
      {"flags", "unsupported frame flags: 1",
       [](auto& io) {
         // The explicit count of 4 keeps the leading NUL of the message id. The frame is complete
         // and its length is right, so the flags are its only fault.
         return ReadMsgOf(io, FrameBytes(kFrameMessage, 1, 4, std::string("\0\7{}", 4)));
       }},
      {"high flag bit", "unsupported frame flags: 32768",
       [](auto& io) { return ReadMsgOf(io, FrameBytes(kFrameMessage, 0x8000, 0, "")); }},
      {"over-long payload on read", "frame payload length 65537 exceeds limit 65536",
       [](auto& io) -> Task<Texts> {
         // The header announces one byte more than the limit, but only ten bytes follow. All ten
         // must still be there afterwards.
         auto in = Memory(io, FrameBytes(kFrameMessage, 0, 65537, "0123456789"));
         auto r = co_await ReadFrame(*in);
         Texts out{TextOf(r)};
         // Nothing beyond the header was read, nothing allocated for the payload.
         if (in->remaining() != 10 || in->largest_read > kFrameHeaderSize) out.push_back("read on");
         co_return out;
       }},
      {"over-long payload on write", "frame payload length 65537 exceeds limit 65536",
       [](auto& io) -> Task<Texts> {
         auto out = Memory(io);
         auto r = co_await WriteFrame(*out, kFrameMessage, std::string(65537, 'x'));
         Texts t{TextOf(r)};
         // Not even the header may go out. An added text cannot equal the row's, so it fails the
         // row and tells how many bytes were written.
         if (out->write_calls != 0) t.push_back("wrote " + std::to_string(out->output.size()));
         co_return t;
       }},
      {"over-long message on write", "frame payload length 70034 exceeds limit 65536",
       [](auto& io) -> Task<Texts> {
         auto out = Memory(io);
         msg::CloseProxy big;
         big.ProxyName = std::string(70015, 'n');  // 2 + {"proxy_name":"…"} = 70034
         auto r = co_await V2ReadWriter(out).WriteMsg(big);
         Texts t{TextOf(r)};
         if (out->write_calls != 0) t.push_back("wrote " + std::to_string(out->output.size()));
         co_return t;
       }},
      {"kind not in the catalogue on write", "message type error",
       [](auto& io) -> Task<Texts> {
         auto out = Memory(io);
         // Writing nothing matters here as well: after a refused message the peer's view of the
         // stream is unchanged.
         auto r = co_await V2ReadWriter(out).WriteMsg(Stray{});
         Texts t{TextOf(r)};
         if (out->write_calls != 0) t.push_back("wrote " + std::to_string(out->output.size()));
         co_return t;
       }},
      {"payload of one byte", "message frame payload too short",
       [](auto& io) { return ReadMsgOf(io, FrameBytes(kFrameMessage, std::string(1, '\0'))); }},
      {"empty payload into a record", "message frame payload too short",
       [](auto& io) { return ReadIntoOf<msg::LoginResp>(io, FrameBytes(kFrameMessage, "")); }},
      {"unknown id 0", "unknown v2 message type 0",
       [](auto& io) { return ReadMsgOf(io, FrameBytes(kFrameMessage, std::string("\0\0{}", 4))); }},
      {"unknown id 19", "unknown v2 message type 19",
       [](auto& io) {
         // The id is two big-endian bytes, so 0x00 0x13 is 19. The count keeps the NUL in front.
         return ReadMsgOf(io, FrameBytes(kFrameMessage, std::string("\0\x13{}", 4)));
       }},
      {"unknown id into a record", "unknown v2 message type 65535",
       [](auto& io) {
         return ReadIntoOf<msg::LoginResp>(io, FrameBytes(kFrameMessage, "\xff\xff{}"));
       }},
      {"Pong read into LoginResp", "unexpected message type Pong, want LoginResp",
       [](auto& io) {
         // The id 12 is Pong's and the JSON is well formed, so only the kind is wrong. The count
         // is 2 id bytes plus 12 of JSON.
         return ReadIntoOf<msg::LoginResp>(
             io, FrameBytes(kFrameMessage, std::string("\0\x0c{\"error\":\"\"}", 14)));
       }},
      // ---- hello ----
      {"server refusal", "server busy",
       [](auto&) {
         // The answer still has all its faults, so this row also shows that the server's own error
         // is reported before any of them.
         auto h = Hellos(0);
         h.second.Error = "server busy";
         return Validate(h);
       }},
      {"nothing selected", "unsupported selected message codec: ",
       [](auto&) {
         // The offer is fully repaired but the answer selects nothing. That is reported as an
         // empty codec name, which is why the text ends after the colon and space.
         return Validate({Hellos(6).first, ServerHello{}});
       }},
      {"message codec", "unsupported selected message codec: msgpack",
       [](auto&) { return Validate(Hellos(0)); }},
      {"UDP packet codec", "unsupported selected UDP packet codec: binary-v2",
       [](auto&) { return Validate(Hellos(1)); }},
      {"UDP packet codec not offered",
       "selected UDP packet codec was not advertised by client: binary-v1",
       [](auto&) { return Validate(Hellos(2)); }},
      {"crypto algorithm", "unknown selected crypto algorithm: chacha20-poly1305",
       [](auto&) { return Validate(Hellos(3)); }},
      {"crypto algorithm not offered",
       "selected crypto algorithm was not advertised by client: xchacha20-poly1305",
       [](auto&) { return Validate(Hellos(4)); }},
      {"server random", "invalid crypto server random length 16, want 32",
       [](auto&) { return Validate(Hellos(5)); }},
      {"all repaired", "no error", [](auto&) { return Validate(Hellos(6)); }},
  };

  // ---- authenticated stream, under both ciphers ----
  for (Algorithm a : {Algorithm::kAES256GCM, Algorithm::kXChaCha20Poly1305}) {
    const std::string n = std::string(AlgorithmName(a)) + " ";
    // Any value will do: rows using this nonce fail on the length field, before anything is
    // decrypted.
    const std::string nonce(StreamNonceSize(a), '\x5a');
    const std::vector<std::uint8_t> last_nonce(StreamNonceSize(a), 0xFF);
    // Seals with the key that AEADRead opens with, so the bytes are valid until a row alters them.
    auto sealed = [a](asio::io_context& io, std::vector<std::string> writes,
                      AEADStreamTestHooks hooks = {}) {
      return testing::SealWrites(io, a, KeyOf(1), std::move(writes), std::move(hooks));
    };
    // A record whose bytes are never looked at: the counter check comes first.
    const std::string garbage_record = Be32(17) + std::string(17, '?');
    cases.push_back({n + "tag", kErrAEADAuthentication, [a, sealed](auto& io) -> Task<Texts> {
                       std::string wire = co_await sealed(io, std::vector<std::string>(1, "hello"));
                       // The 16-byte tag ends the record, so flipping a bit of the last byte
                       // damages the tag and leaves nonce, length and ciphertext as they were.
                       wire.back() = static_cast<char>(wire.back() ^ 1);
                       co_return co_await AEADRead(io, a, wire);
                     }});
    cases.push_back(
        {n + "length field changed", kErrAEADAuthentication, [a, sealed](auto& io) -> Task<Texts> {
           // One byte shorter: the record still parses, the length is authenticated.
           std::string wire = co_await sealed(io, std::vector<std::string>(1, "hello"));
           // The big-endian length follows the nonce, so offset 3 is its low byte. For "hello" it
           // is 5 + 16 = 21, and taking one off gives 20 with no borrow.
           const std::size_t at = StreamNonceSize(a) + 3;
           wire[at] = static_cast<char>(wire[at] - 1);
           co_return co_await AEADRead(io, a, wire);
         }});
    // One less than the tag size. Only one byte follows, so the length must be judged before the
    // ciphertext is read, or the row would see an end of stream.
    cases.push_back({n + "length 15",
                     "aead stream ciphertext length 15 is smaller than overhead 16",
                     [a, nonce](auto& io) { return AEADRead(io, a, nonce + Be32(15) + "x"); }});
    cases.push_back({n + "length 0", "aead stream ciphertext length 0 is smaller than overhead 16",
                     [a, nonce](auto& io) { return AEADRead(io, a, nonce + Be32(0)); }});
    // The limit is 65536 bytes of plaintext plus the 16-byte tag, 65552; this is one more.
    cases.push_back({n + "length 65553", "aead stream ciphertext length 65553 exceeds limit 65552",
                     [a, nonce](auto& io) { return AEADRead(io, a, nonce + Be32(65553)); }});
    // The largest value the field can hold. Adding to it in 32 bits would wrap to a small number,
    // so the limit has to be compared without that.
    cases.push_back(
        {n + "length 2^32-1", "aead stream ciphertext length 4294967295 exceeds limit 65552",
         [a, nonce](auto& io) { return AEADRead(io, a, nonce + Be32(0xFFFFFFFF) + "xy"); }});
    // With every nonce byte at 0xFF there is no next value: one record can still use this nonce,
    // and the write after it fails.
    cases.push_back(
        {n + "counter exhausted on write", kErrAEADCounterExhausted, [a, last_nonce](auto& io) {
           return AEADWrite(io, a, AEADStreamTestHooks{last_nonce, 0, 0});
         }});
    cases.push_back({n + "counter exhausted on read", kErrAEADCounterExhausted,
                     [a, sealed, last_nonce, garbage_record](auto& io) -> Task<Texts> {
                       // The genuine record uses the last nonce and opens. The one after it has
                       // length 17, a valid one (tag plus one byte), so it gets past the length
                       // check and meets the exhausted counter.
                       std::string wire =
                           co_await sealed(io, std::vector<std::string>(1, "a"), Hooks(last_nonce));
                       co_return co_await AEADRead(io, a, wire + garbage_record);
                     }});
    // The record count limit belongs to AES-GCM; the rows below have no XChaCha20-Poly1305
    // counterpart.
    if (a != Algorithm::kAES256GCM) continue;
    cases.push_back({n + "record limit on write",
                     "aead stream frame count limit 4294967296 exceeded", [a](auto& io) {
                       // Starting the count one below 2^32 leaves room for a single record, so the
                       // limit is reached on the second write instead of after four billion.
                       return AEADWrite(io, a, AEADStreamTestHooks{{}, kAESGCMRecordLimit - 1, 0});
                     }});
    cases.push_back({n + "record limit on read",
                     "aead stream frame count limit 4294967296 exceeded",
                     [a, sealed, garbage_record](auto& io) -> Task<Texts> {
                       // The count of received records starts one short of the limit: "a" is the
                       // last record allowed, and the garbage one is refused by count, not for its
                       // contents.
                       std::string wire = co_await sealed(io, std::vector<std::string>(1, "a"));
                       co_return co_await AEADRead(io, a, wire + garbage_record,
                                                   Hooks({}, 0, kAESGCMRecordLimit - 1));
                     }});
  }
  return cases;
}

TEST(WireErrors, EveryFailureWithItsText) {
  // The temporary table lives until the loop ends, which keeps each row's captures alive while its
  // task runs.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Texts got;
    common::testing::RunTask([&](asio::io_context& io) -> Task<void> { got = co_await c.run(io); });
    // Without this, a row that returned no texts would pass, since the loop below would compare
    // nothing.
    ASSERT_FALSE(got.empty());
    for (const auto& text : got) EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace trl::wire

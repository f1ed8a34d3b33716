/*
 * Checks the authenticated stream from both of its ends and against a separately run peer program.
 * Writes go through a stream wrapped around an in-memory one, whose collected output and write
 * count the tests then inspect. SealWrites yields a genuine sealed byte string, which tests feed
 * back whole, cut short, damaged or reordered, and ReadToEnd reports the plain bytes that came out
 * together with the error text that stopped it. The simultaneous two-way traffic and the cancelled
 * reads run over a TCP pair instead. Coroutines run inside RunTask, so results needed afterwards
 * are copied to variables outside it.
 */
#include "tunnel/pkg/proto/wire/aead_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/async/testing.h"
#include "common/base64.h"
#include "tunnel/pkg/proto/wire/testing.h"

namespace trl::wire {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using testing::Hex;
using testing::KeyOf;
using testing::Memory;
using testing::SealWrites;
using trllib::io::testing::Send;
using trllib::io::testing::TcpPair;
using trllib::io::testing::TestData;

// Hands the error code back as a value instead of throwing it. This matters with the || operator,
// which passes over a branch that ends in an exception: with the tuple, a failed read still counts
// as having finished.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr Algorithm kBoth[] = {Algorithm::kAES256GCM, Algorithm::kXChaCha20Poly1305};

struct ReadOutcome {
  std::string data;
  std::string error;  // the text that ended the reading
};

// Reads until an error, cycling through the read sizes.
Task<ReadOutcome> ReadToEnd(common::Stream& s, std::vector<std::size_t> sizes) {
  // The sizes must not be empty, because both the largest element and the modulo below need at
  // least one. The buffer has the largest size and is reused, so the bytes of a read are copied
  // out before the next one starts.
  ReadOutcome out;
  std::string buf(*std::max_element(sizes.begin(), sizes.end()), '\0');
  for (std::size_t i = 0;; ++i) {
    auto n = co_await common::ReadSome(s, asio::buffer(buf.data(), sizes[i % sizes.size()]));
    if (!n) {
      out.error = n.error().text();
      co_return out;
    }
    out.data.append(buf.data(), *n);
  }
}

Task<ReadOutcome> ReadToEnd(common::Stream& s) {
  // A record holds at most 65536 plain bytes, so a buffer of this size has room for any whole
  // record.
  co_return co_await ReadToEnd(s, std::vector<std::size_t>(1, 65536));
}

std::string Name(Algorithm a) { return std::string(AlgorithmName(a)); }

TEST(AEADStream, IndependentPeerOpensWhatWeSeal) {
  for (Algorithm a : kBoth) {
    SCOPED_TRACE(Name(a));
    const Key key = KeyOf(3);
    // 335537 bytes in all. The offsets below follow from the parts: the second write starts at 1,
    // the third at 65537 and the gathered one at 265537.
    const std::string data = TestData(1 + 65536 + 200000 + 70000, 5);
    std::string wire;
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto mem = Memory(io);
      StreamPtr s = *NewAEADStream(mem, a, key, KeyOf(9));
      std::string_view d = data;
      CO_ASSERT_TRUE(co_await Send(*s, d.substr(0, 1)));
      CO_ASSERT_TRUE(co_await Send(*s, d.substr(1, 65536)));
      CO_ASSERT_TRUE(co_await Send(*s, d.substr(65537, 200000)));
      // A write of no bytes must leave no trace on the wire: the expected record list has no entry
      // of length 0 between 3392 and the 65536 after it.
      CO_ASSERT_TRUE(co_await Send(*s, ""));
      // A gathered write: three pieces, records cut across them.
      const std::string_view rest = d.substr(265537);
      // The pieces add up to 10 + 65530 + 4460 = 70000 bytes. The first record takes the 10 bytes
      // and 65526 of the second piece; its last 4 bytes join the third piece in a tail of 4464.
      std::array<asio::const_buffer, 3> pieces{asio::buffer(rest.data(), 10),
                                               asio::buffer(rest.data() + 10, 65530),
                                               asio::buffer(rest.data() + 65540, 4460)};
      CO_ASSERT_TRUE(co_await common::WriteAll(*s, common::ConstBuffers(pieces)));
      wire = mem->output;
    });
    const std::string path = testing::TempPath("wire");
    trllib::io::testing::WriteFile(path, wire);
    auto [rc, out] =
        testing::RunPeer("open " + Name(a) + " " + Hex(key.data(), key.size()) + " " + path);
    ASSERT_EQ(rc, 0) << out;
    const auto j = nlohmann::json::parse(out);
    // Records never span two writes, so each write ends in its own short tail: 200000 bytes give
    // three full records (196608) and one of 3392, and the 70000 that follow begin a new record
    // instead of filling that one up.
    EXPECT_EQ(j["records"].get<std::vector<std::size_t>>(),
              (std::vector<std::size_t>{1, 65536, 65536, 65536, 65536, 3392, 65536, 4464}));
    EXPECT_TRUE(common::base64::DecodeStd(j["plain"].get<std::string>()) == data);
  }
}

TEST(AEADStream, WeOpenWhatTheIndependentPeerSealsAndSealTheSameBytes) {
  for (Algorithm a : kBoth) {
    SCOPED_TRACE(Name(a));
    const Key key = KeyOf(11);
    std::string nonce(StreamNonceSize(a), '\0');
    // The 24-byte nonce runs past 0xFF at i = 16, where the cast keeps the low byte and the
    // pattern goes on from 0x00.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(0xF0 + i);
    // Near a carry: the increment must ripple through the low bytes.
    nonce[nonce.size() - 1] = '\xfe';
    // With a last byte of 0xfe the first record uses fe and the second ff; the third turns it to
    // 00 and carries into the byte before. Both record lists below have more than two entries, so
    // they reach the carry.
    const std::string data = TestData(5 + 65536 + 1000 + 17, 9);
    const std::string plain_path = testing::TempPath("plain");
    trllib::io::testing::WriteFile(plain_path, data);
    const std::string args = Name(a) + " " + Hex(key.data(), key.size()) + " " +
                             Hex(nonce.data(), nonce.size()) + " " + plain_path;

    // Records of these sizes, an empty one among them, opened with odd read sizes.
    auto [rc, sealed] = testing::RunPeer("seal " + args + " 5 0 65536 1000 17");
    ASSERT_EQ(rc, 0);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto mem = Memory(io, sealed);
      mem->read_chunk = 40000;
      StreamPtr s = *NewAEADStream(mem, a, KeyOf(1), key);
      // 1, 777 and 3 are smaller than the big records, so opened bytes must be kept between reads,
      // while 65537 has room for any record. The empty second record adds nothing to the data but
      // must not end the reading.
      std::vector<std::size_t> sizes{1, 777, 65537, 3};
      auto got = co_await ReadToEnd(*s, sizes);
      EXPECT_TRUE(got.data == data);
      EXPECT_EQ(got.error, "EOF");
    });

    // Our writer with the peer's nonce, one write per record, gives the very same bytes.
    auto [rc2, sealed2] = testing::RunPeer("seal " + args + " 5 65536 1000 17");
    // This run leaves the empty record out, since our writer makes none for an empty write. Each
    // record advances the nonce, so with it the peer's later records would be sealed under other
    // nonces and the bytes could not match.
    ASSERT_EQ(rc2, 0);
    std::string ours;
    RunTask([&](asio::io_context& io) -> Task<void> {
      std::string_view d = data;
      std::vector<std::string> writes{std::string(d.substr(0, 5)), std::string(d.substr(5, 65536)),
                                      std::string(d.substr(65541, 1000)),
                                      std::string(d.substr(66541))};
      AEADStreamTestHooks hooks;
      // Without a fixed nonce the stream would pick a random one, and no two runs would give
      // comparable bytes.
      hooks.sendNonce = testing::Bytes(nonce);
      ours = co_await SealWrites(io, a, key, writes, hooks);
    });
    EXPECT_EQ(Hex(ours.data(), ours.size()), Hex(sealed2.data(), sealed2.size()));
  }
}

TEST(AEADStream, NonceWithTheFirstWriteThenFewRecordsInFewWrites) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto mem = Memory(io);
    StreamPtr s = *NewAEADStream(mem, Algorithm::kAES256GCM, KeyOf(1), KeyOf(2));
    CO_ASSERT_TRUE(mem->output.empty());  // nothing before the first write
    CO_ASSERT_TRUE(co_await Send(*s, "hello"));
    EXPECT_EQ(mem->output.size(), 12u + 4 + 5 + 16);
    // The length field counts the tag too: 5 plain bytes + 16 = 21.
    EXPECT_EQ(mem->output.substr(12, 4), testing::Be32(21));
    EXPECT_EQ(mem->write_calls, 1);

    // 1 MiB in one write call: four full records, in one write, and no second nonce.
    const std::string first_nonce = mem->output.substr(0, 12);
    // Only the output is reset, so the sizes below count from here, while write_calls still
    // includes the write of "hello".
    mem->output.clear();
    const std::string big(1 << 20, 'z');
    auto [ec, n] = co_await s->async_write_some(asio::buffer(big), kTuple);
    CO_ASSERT_TRUE(!ec);
    // One call accepts at most four records, so it reports 262144 of the 1048576 bytes and the
    // caller has to send the rest.
    EXPECT_EQ(n, 4 * 65536u);
    EXPECT_EQ(mem->output.size(), 4 * (4 + 65536 + 16u));
    EXPECT_EQ(mem->output.substr(0, 4), testing::Be32(65552));
    EXPECT_EQ(mem->write_calls, 1 + 1);
    // Through asio::async_write, which hands on 64 KiB at a time: one record per write.
    CO_ASSERT_TRUE(co_await Send(*s, std::string_view(big).substr(n)));
    // The remaining 786432 bytes are 12 full records, which with the 4 before make 16. Each went
    // out in a write of its own, hence 12 more calls.
    EXPECT_EQ(mem->output.size(), 16 * (4 + 65536 + 16u));
    EXPECT_EQ(mem->write_calls, 2 + 12);

    // Every stream has a nonce of its own.
    auto mem2 = Memory(io);
    StreamPtr s2 = *NewAEADStream(mem2, Algorithm::kAES256GCM, KeyOf(1), KeyOf(2));
    CO_ASSERT_TRUE(co_await Send(*s2, "hello"));
    // Both streams share a key, and under AES-GCM a nonce used twice with one key gives up both
    // secrecy and authenticity.
    EXPECT_NE(mem2->output.substr(0, 12), first_nonce);
  });
}

TEST(AEADStream, EndOfStreamAndHalfClose) {
  for (Algorithm a : kBoth) {
    SCOPED_TRACE(Name(a));
    RunTask([a](asio::io_context& io) -> Task<void> {
      std::vector<std::string> writes{"first", "second"};
      const std::string wire = co_await SealWrites(io, a, KeyOf(4), writes);
      const std::size_t nonce = StreamNonceSize(a);
      struct Case {
        std::string input;
        std::string data, error;
      };
      // An end is clean only where a record could begin: before the nonce, right after it, or
      // after a whole record. One byte short of the nonce, two bytes into a length, or a last
      // record without its final tag byte is an unexpected end, though "first", already complete,
      // is still delivered.
      const Case cases[] = {
          {"", "", "EOF"},
          {wire.substr(0, nonce - 1), "", "unexpected EOF"},
          {wire.substr(0, nonce), "", "EOF"},
          {wire.substr(0, nonce + 2), "", "unexpected EOF"},
          {wire.substr(0, wire.size() - 1), "first", "unexpected EOF"},
          {wire, "firstsecond", "EOF"},
      };
      for (const auto& c : cases) {
        auto mem = Memory(io, c.input);
        StreamPtr s = *NewAEADStream(mem, a, KeyOf(9), KeyOf(4));
        auto got = co_await ReadToEnd(*s);
        EXPECT_EQ(got.data, c.data) << c.input.size();
        EXPECT_EQ(got.error, c.error) << c.input.size();
        // It stays, and the other direction goes on: the peer only stopped sending.
        auto again = co_await ReadToEnd(*s);
        EXPECT_EQ(again.error, c.error);
        EXPECT_TRUE(co_await Send(*s, "still writing"));
        EXPECT_FALSE(mem->output.empty());
      }
    });
  }
}

TEST(AEADStream, EveryFlippedBitIsCaught) {
  for (Algorithm a : kBoth) {
    SCOPED_TRACE(Name(a));
    RunTask([a](asio::io_context& io) -> Task<void> {
      std::vector<std::string> writes{"abc", "defgh"};
      const std::string wire = co_await SealWrites(io, a, KeyOf(5), writes);
      for (std::size_t i = 0; i < wire.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string bad = wire;
          bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
          auto mem = Memory(io, bad);
          StreamPtr s = *NewAEADStream(mem, a, KeyOf(0), KeyOf(5));
          auto got = co_await ReadToEnd(*s);
          // At most the records before the damaged one, and never a clean end.
          EXPECT_TRUE(got.data.empty() || got.data == "abc") << i << "/" << bit;
          // The error text depends on the bit, so only a clean end is ruled out. The first length
          // is 3 + 16 = 19: flipping bit 4 gives 3, below the tag size; bit 5 gives 51, more than
          // the 44 bytes left, so the input ends too early; bit 0 gives 18, and the tag does not
          // verify.
          EXPECT_NE(got.error, "EOF") << i << "/" << bit;
        }
      }
      // Records in another order, or one left out, fail too.
      const std::size_t n = StreamNonceSize(a), r1 = 4 + 3 + 16;
      // A record carries no number of its own; its place is bound only by the nonce the reader has
      // counted to. Both inputs put the second record where the first nonce is due, so nothing at
      // all is delivered.
      const std::string swapped = wire.substr(0, n) + wire.substr(n + r1) + wire.substr(n, r1);
      const std::string dropped = wire.substr(0, n) + wire.substr(n + r1);
      for (const std::string& bad : {swapped, dropped}) {
        StreamPtr s = *NewAEADStream(Memory(io, bad), a, KeyOf(0), KeyOf(5));
        auto got = co_await ReadToEnd(*s);
        EXPECT_EQ(got.data, "");
        EXPECT_EQ(got.error, kErrAEADAuthentication);
      }
    });
  }
}

TEST(AEADStream, LoopbackBothWaysAtOnceWithOddSizes) {
  for (Algorithm a : kBoth) {
    SCOPED_TRACE(Name(a));
    RunTask([a](asio::io_context& io) -> Task<void> {
      auto [x, y] = co_await TcpPair(io);
      CryptoContext ctx{a, TranscriptHash("client", "server")};
      // The two ends share context and key and differ only in role, which makes the sending key of
      // one the receiving key of the other.
      StreamPtr client = *NewControlStream(x, ctx, "zf-relay-26", Role::kClient);
      StreamPtr server = *NewControlStream(y, ctx, "zf-relay-26", Role::kServer);
      const std::string up = TestData(3 << 20, 1), down = TestData((2 << 20) + 13, 2);

      auto send = [](StreamPtr s, const std::string& data, std::size_t chunk) -> Task<void> {
        for (std::size_t at = 0; at < data.size(); at += chunk) {
          std::string_view piece = std::string_view(data).substr(at, chunk);
          if (!co_await Send(*s, piece)) co_return;
        }
      };
      auto receive = [](StreamPtr s, std::size_t want,
                        std::vector<std::size_t> sizes) -> Task<std::string> {
        std::string got;
        std::string buf(*std::max_element(sizes.begin(), sizes.end()), '\0');
        // Stops by byte count, since neither side closes its stream and a further read would wait
        // forever.
        for (std::size_t i = 0; got.size() < want; ++i) {
          auto n = co_await common::ReadSome(*s, asio::buffer(buf.data(), sizes[i % sizes.size()]));
          if (!n) break;
          got.append(buf.data(), *n);
        }
        co_return got;
      };
      // The sizes lie below, exactly at and above the 65536 plain bytes of a full record, so reads
      // take both parts of records and whole ones.
      const std::vector<std::size_t> server_reads{1, 777, 65536, 65537, 200000};
      const std::vector<std::size_t> client_reads{4096, 3, 131072};
      // Readers must run alongside the writers: megabytes do not fit in the socket buffers, so a
      // writer left alone would stall. The && operator drops the void results of the senders,
      // leaving just the two received strings.
      auto [got_up, got_down] =
          co_await ((send(client, up, 100003) && receive(server, up.size(), server_reads)) &&
                    (send(server, down, 70001) && receive(client, down.size(), client_reads)));
      EXPECT_TRUE(got_up == up);
      EXPECT_TRUE(got_down == down);
    });
  }
}

TEST(AEADStream, CancelledReadLosesNothingAndCloseReachesTheWrappedStream) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [x, y] = co_await TcpPair(io);
    const Key k = KeyOf(6);
    std::vector<std::string> writes{"ping"};
    const std::string wire = co_await SealWrites(io, Algorithm::kXChaCha20Poly1305, k, writes);
    StreamPtr r = *NewAEADStream(y, Algorithm::kXChaCha20Poly1305, KeyOf(0), k);
    char buf[16];
    auto cancelled = [&]() -> Task<bool> {
      asio::steady_timer t(io, 5ms);
      // The first branch to finish cancels the other, so index 1 means the timer won and the read
      // was cancelled while still waiting.
      auto which = co_await (r->async_read_some(asio::buffer(buf), kTuple) || t.async_wait(kTuple));
      co_return which.index() == 1;
    };
    // Cancelled before anything arrived, then in the middle of the record.
    EXPECT_TRUE(co_await cancelled());
    // The wire is 24 nonce + 4 length + 4 + 16 = 48 bytes. The first 30 hold the nonce, the length
    // and 2 bytes of ciphertext, which the cancelled read must keep for the next one.
    CO_ASSERT_TRUE(co_await Send(*x, std::string_view(wire).substr(0, 30)));
    EXPECT_TRUE(co_await cancelled());
    CO_ASSERT_TRUE(co_await Send(*x, std::string_view(wire).substr(30)));
    auto n = co_await common::ReadSome(*r, asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ping");

    auto mem = Memory(io);
    StreamPtr s = *NewAEADStream(mem, Algorithm::kAES256GCM, k, k);
    s->Close();
    EXPECT_TRUE(mem->closed);
  });
}

}  // namespace
}  // namespace trl::wire

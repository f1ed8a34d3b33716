/*
 * Checks the compressed stream and the CRC-32C under it, over connected TCP pairs. Some tests wrap
 * both ends and compare plain data; others wrap one end and use the raw one to send hand-made
 * chunks or to look at the exact bytes sent. A Python script with python-snappy serves as the
 * independent implementation in both directions. Readers that collect until an error need the
 * other end closed, so the tests close the writing side first or alongside.
 */
#include "tunnel-lib/io/compress.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/testing.h"
#include "tunnel-lib/io/crc32c.h"
#include "tunnel-lib/io/testing.h"

namespace trllib::io {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using testing::ReadAll;
using testing::Send;
using testing::TcpPair;

// Reads until the stream fails; returns what arrived and the error.
Task<std::pair<std::string, common::Error>> ReadToError(common::Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await common::ReadSome(s, asio::buffer(buf));
    // The one way out of the loop. A clean end arrives here as an error too, so the peer has to
    // close or the loop waits for ever.
    if (!n) co_return std::pair{out, n.error()};
    out.append(buf, *n);
  }
}

// Combines the caller's label with the running test's name, so one test can hold several files
// without clashing with other tests. It works only while a test is running.
std::string TempPath(const char* what) {
  return ::testing::TempDir() + "/" + what + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Chunk builders for hand-made streams.
std::string Chunk(std::uint8_t type, std::string_view body) {
  std::string c;
  c += static_cast<char>(type);
  // The length is written lowest byte first in three bytes: 200000 becomes 40 0d 03. Bodies must
  // stay below 16 MiB.
  c += static_cast<char>(body.size() & 0xff);
  c += static_cast<char>((body.size() >> 8) & 0xff);
  c += static_cast<char>((body.size() >> 16) & 0xff);
  c += body;
  return c;
}
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Gives the ten bytes every valid stream starts with: ff 06 00 00 and the six letters.
const std::string kStreamId = Chunk(0xff, "sNaPpY");
std::string Uncompressed(std::string_view data) {
  // The checksum is part of the body and so counts in the length: "hi" makes a body of 6 bytes.
  return Chunk(0x01, Le32(MaskedCrc32c(data.data(), data.size())) + std::string(data));
}

TEST(Crc32c, KnownAnswersOnEveryPath) {
  const std::string check = "123456789";
  const std::string zeros(32, '\0');
  for (auto* fn : {&internal::Crc32cPortable, &internal::Crc32cInstruction}) {
    // A processor without the instruction cannot run that variant; the portable one is tested
    // everywhere.
    if (fn == &internal::Crc32cInstruction && !internal::HaveCrc32cInstruction()) continue;
    EXPECT_EQ(fn(check.data(), check.size(), 0), 0xe3069283u);
    EXPECT_EQ(fn(zeros.data(), zeros.size(), 0), 0x8a9136aau);  // RFC 3720 B.4
    // Continuing a checksum equals one pass over the whole.
    EXPECT_EQ(fn(check.data() + 4, 5, fn(check.data(), 4, 0)), 0xe3069283u);
  }
  // 100003 leaves a remainder of 3 when divided by 8, so an implementation working in 8-byte words
  // also has to handle a tail.
  const std::string data = testing::TestData(100003);
  EXPECT_EQ(internal::Crc32cPortable(data.data(), data.size(), 0),
            Crc32c(data.data(), data.size()));
}

TEST(CompressedStream, RoundTripsAcrossWriteAndReadSizes) {
  struct Case {
    std::size_t total, write, read;
  };
  // The sizes aim at edges: single bytes, reads much smaller than a chunk, writes of exactly one
  // full block, and 70001, which one write must split into 65536 and 4465.
  for (const Case& c : {Case{1, 1, 1}, Case{100000, 100000, 7}, Case{300000, 65536, 65536},
                        Case{200000, 70001, 16384}, Case{5 << 20, 16384, 100000}}) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto [a, b] = co_await TcpPair(io);
      auto wa = WithCompressionFromPool(a);
      auto wb = WithCompressionFromPool(b);
      const std::string data = testing::TestData(c.total, static_cast<unsigned>(c.write));
      auto writer = [&]() -> Task<void> {
        for (std::size_t off = 0; off < data.size(); off += c.write) {
          CO_ASSERT_TRUE(co_await Send(*wa.conn, std::string_view(data).substr(off, c.write)));
        }
        wa.conn->Close();
      };
      // Writer and reader run together because 5 MiB may not fit in the socket buffers. The
      // writer's close is what ends ReadAll.
      auto got = co_await (writer() && ReadAll(*wb.conn, c.read));
      EXPECT_TRUE(got == data) << c.total << "/" << c.write << "/" << c.read;
      // Returning the states here means the next case can draw them from the pool, so the loop
      // also exercises reuse.
      wa.recycle();
      wb.recycle();
    });
  }
}

// python-snappy's stream compressor and decompressor. Debian's build of its CRC-32C helper fails
// under Python 3.11, so the script supplies a plain Python CRC-32C (which is independent of ours
// as well); the framing and block coding are python-snappy's.
constexpr char kPythonFraming[] = R"(import snappy, snappy.snappy as impl, sys
table = []
for b in range(256):
    c = b
    for _ in range(8):
        c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
    table.append(c)
def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF
impl._crc32c = crc32c
d = snappy.StreamDecompressor()
sys.stdout.buffer.write(d.decompress(open(sys.argv[1], "rb").read()))
d.flush()
c = snappy.StreamCompressor()
open(sys.argv[3], "wb").write(c.add_chunk(open(sys.argv[2], "rb").read())))";

TEST(CompressedStream, WireMatchesIndependentFramingBothWays) {
  // The 300000 bytes make four full blocks and one of 37856. That last one is all 'z', so at least
  // one chunk is sure to be stored compressed.
  const std::string data = testing::TestData(200000, 9) + std::string(100000, 'z');
  // Ours -> Python's stream decompressor.
  std::string wire;
  RunTask([&](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto w = WithCompressionFromPool(a);
    // The send finishes before anything reads from the other end, so the whole wire form must fit
    // in the socket buffers.
    CO_ASSERT_TRUE(co_await Send(*w.conn, data));
    w.conn->Close();
    wire = co_await ReadAll(*b);
  });
  EXPECT_LT(wire.size(), data.size());  // some chunks were compressed
  const std::string ours = TempPath("ours"), plain = TempPath("plain"), theirs = TempPath("theirs");
  testing::WriteFile(ours, wire);
  testing::WriteFile(plain, data);
  // The shell receives the script in single quotes, so the script must not contain one. Its output
  // is our stream decoded, and it writes its own compressed form to the third path.
  auto [rc, out] = testing::RunCommand(std::string(testing::kPython) + " -c '" + kPythonFraming +
                                       "' " + ours + " " + plain + " " + theirs);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(out == data);

  // Python's stream compressor -> ours.
  const std::string theirs_wire = testing::ReadFile(theirs);
  ASSERT_FALSE(theirs_wire.empty());
  RunTask([&](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto r = WithCompressionFromPool(b);
    CO_ASSERT_TRUE(co_await Send(*a, theirs_wire));
    a->Close();
    const std::string got = co_await ReadAll(*r.conn);
    EXPECT_TRUE(got == data);
  });
}

TEST(CompressedStream, MalformedInputIsAnErrorThatStays) {
  const std::string hello = Uncompressed("hello");
  std::string bad_crc = hello;
  // Offset 4 is the first checksum byte, right after the four header bytes. One flipped bit leaves
  // the framing intact and only the checksum wrong.
  bad_crc[4] ^= 1;
  // A valid block: 05 is the decoded length, 10 the tag of a five-byte literal. It decodes to
  // "hello", so the zero checksum is the only thing wrong.
  std::string compressed_bad_crc = Chunk(0x00, Le32(0) + std::string("\x05\x10hello", 7));
  struct Case {
    const char* name;
    std::string wire;
    std::string data;  // decoded before the error
    const char* error;
  };
  // The oversize headers are one past the limit: cf 2a 01 is 76495 against 76494, and 05 00 01 is
  // 65541, which leaves 65537 data bytes against 65536. They need an explicit string length
  // because they contain zero bytes. The garbage block claims a decoded length of 4294967295,
  // which must be refused before decoding. The last row has a skipped body longer than the read
  // buffer, an empty one, and a second identifier in mid-stream.
  const Case cases[] = {
      {"clean end at a chunk boundary", kStreamId + hello, "hello", "EOF"},
      {"empty stream", "", "", "EOF"},
      {"bad checksum", kStreamId + hello + bad_crc, "hello", "snappy: corrupt input"},
      {"bad checksum of compressed data", kStreamId + compressed_bad_crc, "",
       "snappy: corrupt input"},
      {"garbage compressed data", kStreamId + Chunk(0x00, Le32(0) + "\xff\xff\xff\xff\x0f"), "",
       "snappy: corrupt input"},
      {"no stream identifier first", hello, "", "snappy: corrupt input"},
      {"wrong stream identifier", Chunk(0xff, "sNaPpZ") + hello, "", "snappy: corrupt input"},
      {"stream identifier of wrong size", Chunk(0xff, "sNaPpY!"), "", "snappy: corrupt input"},
      {"truncated chunk", kStreamId + hello.substr(0, hello.size() - 1), "",
       "snappy: corrupt input"},
      {"truncated header", kStreamId + hello.substr(0, 3), "", "snappy: corrupt input"},
      {"oversize compressed chunk", kStreamId + std::string("\x00\xcf\x2a\x01", 4), "",
       "snappy: corrupt input"},
      {"oversize uncompressed chunk", kStreamId + std::string("\x01\x05\x00\x01", 4), "",
       "snappy: corrupt input"},
      {"chunk shorter than its checksum", kStreamId + Chunk(0x01, "abc"), "",
       "snappy: corrupt input"},
      {"reserved unskippable chunk", kStreamId + Chunk(0x02, "x") + hello, "",
       "snappy: unsupported input"},
      {"skippable and padding chunks are skipped",
       kStreamId + Chunk(0x80, std::string(200000, 's')) + Chunk(0xfe, "") + hello + kStreamId +
           Uncompressed(" again"),
       "hello again", "EOF"},
  };
  for (const Case& c : cases) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto [a, b] = co_await TcpPair(io);
      auto r = WithCompressionFromPool(b);
      CO_ASSERT_TRUE(co_await Send(*a, c.wire));
      a->Close();
      auto [got, err] = co_await ReadToError(*r.conn);
      // Data decoded before the damage must still be delivered; only what follows it is lost.
      EXPECT_EQ(got, c.data) << c.name;
      EXPECT_EQ(err.text(), c.error) << c.name;
      char buf[4];
      // Asking again must give the same error, for a clean end as well as for corrupt input.
      auto again = co_await common::ReadSome(*r.conn, asio::buffer(buf));
      CO_ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().text(), c.error) << c.name;
    });
  }
}

TEST(CompressedStream, RecycledStateServesANewStreamFromItsStart) {
  RunTask([](asio::io_context& io) -> Task<void> {
    // From the second round on, the states come out of the pool. A writer that still counted its
    // identifier as sent would leave it out, and the reset reader would reject the stream.
    for (int round = 0; round < 3; ++round) {
      auto [a, b] = co_await TcpPair(io);
      auto w = WithCompressionFromPool(a);
      auto r = WithCompressionFromPool(b);
      const std::string msg = "round " + std::to_string(round);
      CO_ASSERT_TRUE(co_await Send(*w.conn, msg));
      char buf[16];
      // One read is enough: the message was one write and so one chunk, and its 7 bytes fit in the
      // buffer.
      auto n = co_await common::ReadSome(*r.conn, asio::buffer(buf));
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf, *n), msg);
      w.recycle();
      r.recycle();
      // A recycled stream is closed and refuses further use.
      auto late = co_await common::WriteAll(*w.conn, asio::buffer("x", 1));
      CO_ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().text(), "use of recycled stream");
      // The peer saw the close.
      auto eof = co_await ReadAll(*b);
      EXPECT_EQ(eof, "");
    }
  });
}

TEST(CompressedStream, EmptyWriteSendsNothingAndEachWriteIsSentAtOnce) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto w = WithCompressionFromPool(a);
    // An empty write sends nothing either.
    CO_ASSERT_TRUE(co_await Send(*w.conn, ""));
    CO_ASSERT_TRUE(co_await Send(*w.conn, "hi"));
    // Without any flush, the chunk is on the wire: stream identifier, then one data chunk.
    const std::string expected = kStreamId + Uncompressed("hi");
    // The length is 10 + 4 + 4 + 2 = 20 bytes. ReadFull gets them while the writer is still open,
    // so nothing was held back for a flush or a close.
    std::string got(expected.size(), '\0');
    CO_ASSERT_TRUE((co_await common::ReadFull(*b, asio::buffer(got))).has_value());
    // Two bytes cannot shrink by compression, so the chunk is stored uncompressed and its bytes
    // are predictable.
    EXPECT_EQ(got, expected);
    w.conn->Close();
    // Closing adds no trailer, so nothing may follow the data chunk.
    EXPECT_EQ(co_await ReadAll(*b), "");
  });
}

}  // namespace
}  // namespace trllib::io

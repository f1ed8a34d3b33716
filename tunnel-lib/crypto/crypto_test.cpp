/*
 * Checks key derivation, the encrypting stream and the one-shot encode and decode against fixed
 * answers, two outside implementations and each other. The stream tests open a connected TCP pair
 * inside RunTask, wrap one or both ends and compare what arrives at the far end. The layout they
 * pin is one vector of kIVSize bytes per direction, followed by the AES-128-CFB bytes of the
 * writes in order. Two tests run the openssl command and a Python script, so the test machine
 * needs both. The last test stacks limiter, encryption and compression on one connection and joins
 * it to a local one.
 */
#include "tunnel-lib/crypto/crypto.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/testing.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "tunnel-lib/io/compress.h"
#include "tunnel-lib/io/join.h"
#include "tunnel-lib/io/limit.h"
#include "tunnel-lib/io/testing.h"

namespace trllib::crypto {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using io::testing::Hex;
using io::testing::ReadAll;
using io::testing::Receive;
using io::testing::RunCommand;
using io::testing::Send;
using io::testing::TcpPair;

// This is the password handed to DeriveKey, not the AES key itself, so both ends of a pair must be
// given the same text.
constexpr std::string_view kStreamKey = "zf-relay-26";
using common::kTuple;

// Decrypts with the OpenSSL command-line tool.
std::string OpensslDecrypt(const Key& key, std::string_view iv, const std::string& cipher) {
  // The running test's name keeps tests that share the temp directory from overwriting each
  // other's file; a second call within one test reuses the path.
  const std::string path = ::testing::TempDir() + "/cipher-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  io::testing::WriteFile(path, cipher);
  // With -K and -iv the tool takes the raw key and vector as hex and derives nothing itself, so a
  // wrong DeriveKey shows up as wrong plain text.
  auto [rc, out] =
      RunCommand("openssl enc -d -aes-128-cfb -nopad -K " + Hex(key.data(), key.size()) + " -iv " +
                 Hex(iv.data(), iv.size()) + " -in " + path);
  // ASSERT_EQ would need a function returning void, so a failed command is only recorded here and
  // the caller still compares whatever output came back.
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(KeyDerivation, KnownAnswers) {
  struct Case {
    std::string_view password, salt;
    int iterations;
    std::size_t len;
    std::string_view hex;
  };
  // RFC 6070 vectors, and the stream key's 64-iteration form computed with a separate
  // implementation.
  for (const Case& c : {
           Case{"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
           Case{"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
           Case{"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
           Case{"abc", "trl", 64, 16, "bbfe71df3d5621d4057837e5f0b0b07c"},
       }) {
    // One SHA-1 block is 20 bytes, so the first three rows take exactly one block and the 16-byte
    // row checks that a block is cut short correctly.
    auto out = Pbkdf2Sha1(c.password, c.salt, c.iterations, c.len);
    EXPECT_EQ(Hex(out.data(), out.size()), c.hex) << c.password << "/" << c.iterations;
  }
  // This pins the parameters of DeriveKey: the build's salt, 64 iterations and 16 bytes. The
  // expected value is computed rather than written out, so it follows a build whose salt differs.
  auto expected = Pbkdf2Sha1("abc", common::build::kCryptoSalt, 64, 16);
  Key key = DeriveKey("abc");
  EXPECT_EQ(Hex(key.data(), key.size()), Hex(expected.data(), expected.size()));
}

TEST(CryptoStream, WireIsVectorThenCfbOfEveryWrite) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    auto enc = NewCryptoReadWriter(a, kStreamKey);
    // GoogleTest's ASSERT macros expand to a plain return, which a coroutine may not contain, so
    // coroutine bodies use the CO_ASSERT forms.
    CO_ASSERT_TRUE(enc.has_value());
    StreamPtr s = *enc;
    // Split writes: 5 then 7 bytes, plus an empty one between them.
    CO_ASSERT_TRUE(co_await Send(*s, "hello"));
    CO_ASSERT_TRUE(co_await Send(*s, ""));
    // The first write stopped 5 bytes into a 16-byte AES block, so this one has to carry on from
    // the middle of that block.
    CO_ASSERT_TRUE(co_await Send(*s, " world!"));
    s->Close();
    const std::string wire = co_await ReadAll(*b);
    // The 12 is 5 + 0 + 7: CFB adds no padding, and neither the empty write nor the later one puts
    // another vector on the wire.
    CO_ASSERT_TRUE(wire.size() == kIVSize + 12);
    // The tool decrypts both writes as one run, so a cipher restarted between them would garble "
    // world!".
    EXPECT_EQ(OpensslDecrypt(DeriveKey(kStreamKey), std::string_view(wire).substr(0, kIVSize),
                             wire.substr(kIVSize)),
              "hello world!");
  });
}

TEST(CryptoStream, ReadsWhatAnIndependentEncrypterWrote) {
  // Python's cryptography encrypts with a chosen vector; our reader decrypts it.
  const Key key = DeriveKey(kStreamKey);
  // Sixteen printable characters, one AES block, can pass through the shell as they are, and
  // encode() turns them back into the same bytes.
  const std::string iv = "0123456789abcdef";
  const std::string plain = io::testing::TestData(100000, 7);
  const std::string dir = ::testing::TempDir();
  io::testing::WriteFile(dir + "/py-plain", plain);
  // The shell gets the script in single quotes, so the Python text must use double quotes alone.
  // The plain data travels in a file because arbitrary bytes cannot be an argument.
  auto [rc, out] = RunCommand(
      std::string(io::testing::kPython) +
      " -c 'import sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "k, iv = bytes.fromhex(sys.argv[1]), sys.argv[2].encode()\n"
      "e = Cipher(algorithms.AES(k), modes.CFB(iv)).encryptor()\n"
      "sys.stdout.buffer.write(iv + e.update(open(sys.argv[3], \"rb\").read()) + e.finalize())' " +
      Hex(key.data(), key.size()) + " " + iv + " " + dir + "/py-plain");
  ASSERT_EQ(rc, 0);
  // The script prints the vector and then cipher text as long as the plain text: 16 + 100000 =
  // 100016 bytes.
  ASSERT_EQ(out.size(), kIVSize + plain.size());
  // The one-shot form reads the same layout.
  auto decoded = Decode(out, kStreamKey);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == plain);

  RunTask([&](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    StreamPtr s = *NewCryptoReadWriter(a, kStreamKey);
    // Nothing reads while this send runs, so the 100016 bytes must fit in the socket buffers. A
    // much larger input would need a concurrent reader, as in the large transfer test.
    CO_ASSERT_TRUE(co_await Send(*b, out));
    b->Close();
    const std::string got = co_await ReadAll(*s);
    EXPECT_TRUE(got == plain);
  });
}

TEST(CryptoStream, UnwrittenStreamSendsNothingAndVectorCutShortIsAnError) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    StreamPtr s = *WithEncryption(a, kStreamKey);
    // The vector goes out with the first data, not on creation or close. The second Close checks
    // that closing again changes nothing.
    s->Close();
    s->Close();
    EXPECT_EQ(co_await ReadAll(*b), "");  // not even a vector

    // A clean end before any vector byte is the end of the stream.
    auto [c, d] = co_await TcpPair(io);
    StreamPtr r = *WithEncryption(c, kStreamKey);
    d->Close();
    char buf[8];
    auto eof = co_await common::ReadSome(*r, asio::buffer(buf));
    CO_ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(common::IsEOF(eof.error()));

    // An end inside the vector is an error, and it stays.
    auto [e, f] = co_await TcpPair(io);
    StreamPtr t = *WithEncryption(e, kStreamKey);
    // Ten bytes are fewer than the 16 of a vector, so the reader meets the end with 6 still
    // missing.
    CO_ASSERT_TRUE(co_await Send(*f, "0123456789"));
    f->Close();
    // The second round guards against a retry that reports a plain end of stream, which a caller
    // would take for a complete transfer.
    for (int i = 0; i < 2; ++i) {
      auto r2 = co_await common::ReadSome(*t, asio::buffer(buf));
      CO_ASSERT_FALSE(r2.has_value());
      EXPECT_EQ(r2.error().text(), "unexpected EOF");
      EXPECT_FALSE(common::IsEOF(r2.error()));
    }
  });
}

TEST(CryptoStream, WrappedAfterPlainBytesAndNoReadAhead) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    // The login goes in the clear, then both sides switch to the encrypted stream.
    CO_ASSERT_TRUE(co_await Send(*a, "LOGIN"));
    StreamPtr ea = *NewCryptoReadWriter(a, kStreamKey);
    CO_ASSERT_TRUE(co_await Send(*ea, "inside"));

    // Taking exactly the 5 login bytes leaves the vector in the socket for the stream created
    // below, which has to find it first.
    auto login = co_await Receive(*b, 5);
    CO_ASSERT_TRUE(login.has_value());
    EXPECT_EQ(*login, "LOGIN");
    StreamPtr eb = *NewCryptoReadWriter(b, kStreamKey);
    // Reads take exactly what is asked; the rest stays for the next read.
    auto first = co_await Receive(*eb, 2);
    CO_ASSERT_TRUE(first.has_value());
    auto rest = co_await Receive(*eb, 4);
    CO_ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*first + *rest, "inside");

    // The other direction has its own vector.
    CO_ASSERT_TRUE(co_await Send(*eb, "reply"));
    auto reply = co_await Receive(*ea, 5);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "reply");
  });
}

TEST(CryptoStream, CancelledReadCanBeRetriedTimeoutSticks) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    StreamPtr ea = *NewCryptoReadWriter(a, kStreamKey);
    StreamPtr eb = *NewCryptoReadWriter(b, kStreamKey);
    char buf[16];
    // Racing a read against a timer cancels it: inside the vector and after it.
    for (int round = 0; round < 2; ++round) {
      asio::steady_timer t(io, 5ms);
      // The || operator cancels the branch that loses. Nothing has been sent yet in this round, so
      // the timer must win, and index 1 stands for it.
      auto which =
          co_await (eb->async_read_some(asio::buffer(buf), kTuple) || t.async_wait(kTuple));
      EXPECT_EQ(which.index(), 1u);
      CO_ASSERT_TRUE(co_await Send(*ea, "ping"));
      // In round 0 the read is stopped before the vector came, in round 1 after it. Getting "ping"
      // whole both times shows that the cancelled read lost no byte and left the cipher in step.
      auto got = co_await Receive(*eb, 4);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "ping");
    }
    // A deadline reaches the inner stream; its time-out stays.
    eb->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
    auto r = co_await common::ReadSome(*eb, asio::buffer(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(common::IsTimeout(r.error()));
    eb->SetReadDeadline({});
    CO_ASSERT_TRUE(co_await Send(*ea, "late"));
    // Data has been sent and the deadline is cleared, yet the old time-out comes back because the
    // stream keeps its first lasting error.
    auto again = co_await common::ReadSome(*eb, asio::buffer(buf));
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(common::IsTimeout(again.error()));
    EXPECT_EQ(eb->RemoteAddr(), a->LocalAddr());
  });
}

TEST(CryptoStream, LargeTransferBothWaysAtOnce) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    StreamPtr ea = *WithEncryption(a, kStreamKey);
    StreamPtr eb = *WithEncryption(b, kStreamKey);
    const std::string up = io::testing::TestData(8 << 20, 1);
    const std::string down = io::testing::TestData(6 << 20, 2);
    // The lambda captures nothing and takes the stream by value, so its coroutine depends on no
    // closure. The data is a reference, so the strings must outlive the co_await below.
    auto send = [](StreamPtr s, const std::string& data) -> Task<bool> {
      co_return co_await Send(*s, data);
    };
    auto recv = [](StreamPtr s, std::size_t n) -> Task<common::Result<std::string>> {
      co_return co_await Receive(*s, n);
    };
    // All four transfers run together. Sending 8 MiB and 6 MiB before reading could fill the
    // socket buffers and stall, and the overlap also shows that the two directions share no cipher
    // state.
    auto [ok1, ok2, got_up, got_down] =
        co_await (send(ea, up) && send(eb, down) && recv(eb, up.size()) && recv(ea, down.size()));
    EXPECT_TRUE(ok1 && ok2);
    CO_ASSERT_TRUE(got_up.has_value() && got_down.has_value());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes.
    EXPECT_TRUE(*got_up == up);
    EXPECT_TRUE(*got_down == down);
  });
}

TEST(CryptoStream, WritesFailOnceAndStayFailed) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [a, b] = co_await TcpPair(io);
    StreamPtr ea = *WithEncryption(a, kStreamKey);
    a->Close();  // the inner stream goes away under the wrapper
    auto w1 = co_await common::WriteAll(*ea, asio::buffer("x", 1));
    CO_ASSERT_FALSE(w1.has_value());
    auto w2 = co_await common::WriteAll(*ea, asio::buffer("y", 1));
    CO_ASSERT_FALSE(w2.has_value());
    // The same text twice shows that the second write reports the stored first error.
    EXPECT_EQ(w1.error().text(), w2.error().text());
  });
}

TEST(OneShot, EncodeDecode) {
  auto e1 = Encode("secret", kStreamKey);
  auto e2 = Encode("secret", kStreamKey);
  ASSERT_TRUE(e1.has_value() && e2.has_value());
  EXPECT_EQ(e1->size(), kIVSize + 6);
  EXPECT_NE(*e1, *e2);  // a fresh vector each time
  EXPECT_EQ(*Decode(*e1, kStreamKey), "secret");
  // CFB carries no check of the key, so decoding with a wrong one still yields a value of the
  // right length, just other bytes. That is why dereferencing the result works here.
  EXPECT_NE(*Decode(*e1, "other key"), "secret");
  // A vector with nothing after it is valid and decodes to empty text; one byte less is the
  // shortest failing case, checked next.
  EXPECT_EQ(*Decode(std::string(kIVSize, 'v'), kStreamKey), "");
  auto short_input = Decode(std::string(kIVSize - 1, 'v'), kStreamKey);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error().text(), "ciphertext too short");
}

// A work connection as the client builds it (limit, then encryption, then compression), joined
// to a local service; the relay side unwraps the same layers.
TEST(WorkConnection, LayersJoinedToLocalServiceBothWays) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto [work_client, work_relay] = co_await TcpPair(io);
    auto [local_service, local_client] = co_await TcpPair(io);

    auto limiter = std::make_shared<io::Limiter>(1e9, 64 * 1024);
    StreamPtr limited = io::WithLimiter(work_client, limiter);
    // Layers are wrapped from the socket outwards, so a write is compressed first, then encrypted,
    // then limited. Encrypting first would leave compression nothing to gain.
    StreamPtr encrypted = *WithEncryption(limited, kStreamKey);
    auto compressed = io::WithCompressionFromPool(encrypted);

    StreamPtr relay_enc = *WithEncryption(work_relay, kStreamKey);
    auto relay = io::WithCompressionFromPool(relay_enc);

    const std::string request = io::testing::TestData(3 << 20, 3);
    const std::string response = io::testing::TestData(5 << 20, 4);
    auto relay_side = [&]() -> Task<bool> {
      bool sent = co_await Send(*relay.conn, request);
      auto got = co_await Receive(*relay.conn, response.size());
      // This close is what ends the join, since the service side leaves its connection open. It
      // must come after the whole response has been received.
      relay.conn->Close();
      co_return sent&& got.has_value() && *got == response;
    };
    auto service_side = [&]() -> Task<bool> {
      // The service takes the full request before it answers, the mirror of the relay's order, so
      // the two sides never wait for each other.
      auto got = co_await Receive(*local_service, request.size());
      bool sent = co_await Send(*local_service, response);
      co_return sent&& got.has_value() && *got == request;
    };
    auto [joined, relay_ok, service_ok] =
        co_await (io::Join(local_client, compressed.conn) && relay_side() && service_side());
    // Recycling waits until the three tasks are done, as it closes the stream and gives its
    // buffers to others.
    compressed.recycle();
    relay.recycle();
    EXPECT_TRUE(relay_ok);
    EXPECT_TRUE(service_ok);
    // The join works above compression, so it counts plain bytes, 3145728 in and 5242880 out,
    // without vectors or chunk headers.
    EXPECT_EQ(joined.in_count, static_cast<std::int64_t>(request.size()));
    EXPECT_EQ(joined.out_count, static_cast<std::int64_t>(response.size()));
    // The join closed the local connection as well.
    char c;
    auto eof = co_await common::ReadSome(*local_service, asio::buffer(&c, 1));
    EXPECT_FALSE(eof.has_value());
  });
}

}  // namespace
}  // namespace trllib::crypto

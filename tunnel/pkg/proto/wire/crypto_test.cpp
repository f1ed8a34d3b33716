/*
 * Checks the key schedule against three outside references: the HKDF vectors of RFC 5869, one
 * fixed hello exchange with its hash and keys written out, and a separate peer program fed with
 * random hellos. Keys are derived from the transcript hash, so the key tests compare the hash as
 * well. The remaining tests cover the running transcript (framing, repeated sums, moves) and the
 * algorithm names with their nonce sizes.
 */
#include "tunnel/pkg/proto/wire/crypto.h"

#include <gtest/gtest.h>

#include <random>

#include "tunnel/pkg/proto/wire/testing.h"

namespace trl::wire {
namespace {

using testing::Hex;

// Builds the bytes from `from` up to but not including `to`. The counter is an int so that `to`
// can be 0x100: Range(0xb0, 0x100) gives 80 bytes ending in 0xff, where a byte counter would wrap
// and never reach the end.
std::string Range(int from, int to) {
  std::string s;
  for (int b = from; b < to; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(HKDF, Rfc5869Vectors) {
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    std::size_t length;
    std::string okm;
  };
  // SHA-256 yields 32 bytes a block, so 42 bytes take two blocks and 82 take three, with the last
  // one cut short each time.
  const Case cases[] = {
      {"A.1", std::string(22, '\x0b'), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 long inputs", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 empty salt and info", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().text();
    EXPECT_EQ(Hex(okm->data(), okm->size()), c.okm) << c.name;
  }
}

// A fixed exchange; the expected hash and keys were computed with Python's hashlib and
// cryptography HKDF from the layout alone.
constexpr std::string_view kClientHello =
    R"({"bootstrap":{"transport":"wss","tls":true,"tcpMux":true},"capabilities":{"message":{)"
    R"("codecs":["json"],"udpPacketCodecs":["binary-v1"]},"crypto":{"algorithms":["aes-256-gcm",)"
    R"("xchacha20-poly1305"],"clientRandom":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}})";
// The raw pieces join with no separator, and each byte goes into the hash: even a space added to
// either hello changes all the values expected below.
constexpr std::string_view kServerHello =
    R"({"selected":{"message":{"codec":"json","udpPacketCodec":"binary-v1"},"crypto":{)"
    R"("algorithm":"aes-256-gcm","serverRandom":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="}}})";

TEST(ControlKeys, FixedTranscriptGivesFixedHashAndKeys) {
  const Hash h = TranscriptHash(kClientHello, kServerHello);
  // The hash is the salt of the keys, so when this check fails the key mismatches after it are a
  // consequence.
  EXPECT_EQ(Hex(h.data(), h.size()),
            "fe86fecd62251dd1bedb7bd89680dce2d1c04cd9f63dca795145892554bd4fa6");
  struct Case {
    Algorithm algorithm;
    std::string c2s, s2c;
  };
  // Both ciphers use the same hash, although the server hello selects aes-256-gcm: the algorithm
  // reaches the keys through the HKDF info string alone, and that is enough to make all four keys
  // differ.
  for (const Case& c : {
           Case{Algorithm::kAES256GCM,
                "9b1262ce4e2bd0d65cfb536dc2b7a3c5288d4344a7abb98cdf9339e54c52c0f9",
                "6bc291fd38e93cb7eceedaac743eb10d58c85bb9da4601c556401d1c0a300991"},
           Case{Algorithm::kXChaCha20Poly1305,
                "5bd3bf472d75c44acc10690823144d95e4142e5ec31e42e26df40b3862f700b5",
                "54c4aa131f1e3e99a64627bd806aebdae4262575da6fae5ee5c42c722b01340c"},
       }) {
    auto keys = DeriveControlKeys("zf-relay-26", h, c.algorithm);
    ASSERT_TRUE(keys);
    EXPECT_EQ(Hex(keys->clientToServer.data(), kKeySize), c.c2s);
    EXPECT_EQ(Hex(keys->serverToClient.data(), kKeySize), c.s2c);
  }
}

TEST(ControlKeys, AgreeWithTheIndependentPeer) {
  // Random hellos of many sizes (the length field has to carry them) and tokens, the empty
  // token included.
  std::mt19937 rng(7);
  // The seed is fixed and the standard defines the generator's output, so a failure can be
  // repeated. Cutting each value to a char also yields NUL and non-text bytes.
  auto random_text = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  struct Case {
    std::string token;
    std::size_t client_size, server_size;
    Algorithm algorithm;
  };
  // 70000 does not fit in 16 bits, so a shortened length field would show. The last token holds a
  // NUL, hence the explicit count of 6; without it the string would stop after two bytes.
  for (const Case& c : {Case{"zf-relay-26", 300, 120, Algorithm::kAES256GCM},
                        Case{"", 0, 0, Algorithm::kXChaCha20Poly1305},
                        Case{std::string("t\xff\0ken", 6), 70000, 1, Algorithm::kAES256GCM}}) {
    const std::string ch = random_text(c.client_size), sh = random_text(c.server_size);
    // The hellos go through files because a command line cannot carry arbitrary bytes such as NUL.
    const std::string chf = testing::TempPath("ch"), shf = testing::TempPath("sh");
    trllib::io::testing::WriteFile(chf, ch);
    trllib::io::testing::WriteFile(shf, sh);
    // The token goes as hex, in quotes so that an empty one still has its place in the command.
    auto [rc, out] = testing::RunPeer("keys " + std::string(AlgorithmName(c.algorithm)) + " '" +
                                      Hex(c.token.data(), c.token.size()) + "' " + chf + " " + shf);
    ASSERT_EQ(rc, 0) << out;
    const Hash h = TranscriptHash(ch, sh);
    auto keys = DeriveControlKeys(c.token, h, c.algorithm);
    ASSERT_TRUE(keys) << keys.error().text();
    // The peer prints one line: the hash, the client-to-server key and the server-to-client key,
    // in hex with single spaces between them.
    EXPECT_EQ(Hex(h.data(), h.size()) + " " + Hex(keys->clientToServer.data(), kKeySize) + " " +
                  Hex(keys->serverToClient.data(), kKeySize) + "\n",
              out)
        << c.client_size;
  }
}

// Both pairs below join to "abc", so a hash over the bare data could not tell them apart; the
// length fields, 2 and 1 against 1 and 2, do.
TEST(Transcript, PartsAreFramedSoThatBoundariesCount) {
  // Moving a byte from one part to the other changes the hash.
  EXPECT_NE(TranscriptHash("ab", "c"), TranscriptHash("a", "bc"));
  // Sum does not end the running transcript.
  Transcript t;
  t.Add(kPartClientHello, "x");
  const Hash mid = t.Sum();
  Transcript only_client;
  only_client.Add(kPartClientHello, "x");
  EXPECT_EQ(mid, only_client.Sum());
  t.Add(kPartServerHello, "y");
  EXPECT_EQ(t.Sum(), TranscriptHash("x", "y"));
  // The move must carry the running state with it; `t` is not used afterwards.
  Transcript moved = std::move(t);
  EXPECT_EQ(moved.Sum(), TranscriptHash("x", "y"));
}

TEST(Algorithms, NamesAndNonceSizes) {
  EXPECT_EQ(ParseAlgorithm("aes-256-gcm"), Algorithm::kAES256GCM);
  EXPECT_EQ(ParseAlgorithm("xchacha20-poly1305"), Algorithm::kXChaCha20Poly1305);
  EXPECT_FALSE(ParseAlgorithm("AES-256-GCM"));  // exact names only
  EXPECT_FALSE(ParseAlgorithm(""));
  for (Algorithm a : {Algorithm::kAES256GCM, Algorithm::kXChaCha20Poly1305}) {
    EXPECT_EQ(ParseAlgorithm(AlgorithmName(a)), a);
  }
  // The nonce stands ahead of the first record on the wire, and errors_test.cpp uses these sizes
  // to find the record's length field.
  EXPECT_EQ(StreamNonceSize(Algorithm::kAES256GCM), 12u);
  EXPECT_EQ(StreamNonceSize(Algorithm::kXChaCha20Poly1305), 24u);
}

}  // namespace
}  // namespace trl::wire

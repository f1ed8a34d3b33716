/*
 * Checks the NTLM building blocks against published values, and ParseChallenge against one
 * well-formed message and several damaged copies of it. Digests and responses are compared as hex
 * text, so that a failure prints readable values.
 */
#include "tunnel-lib/net/ntlm.h"

#include <gtest/gtest.h>

namespace trllib::net::ntlm {
namespace {

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Walking the bytes as unsigned char keeps `c >> 4` within 0 to 15; a negative char would index
  // before the digits.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}
std::string Hex(const Bytes16& b) { return Hex({reinterpret_cast<const char*>(b.data()), 16}); }

TEST(Ntlm, MD4KnownAnswersForBothImplementations) {
  // RFC 1320, appendix A.5.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& [in, want] : cases) {
    // The 80-character input pads to 128 bytes, so it also tests the chaining of two blocks. Where
    // the legacy provider does not load, MD4 falls back to Md4Own and both checks run the same
    // code.
    EXPECT_EQ(Hex(Md4Own(in)), want) << in;
    EXPECT_EQ(Hex(MD4(in)), want) << in;
  }
}

// The NTLMv2 example of MS-NLMP: user "User", domain "Domain", password "Password".
TEST(Ntlm, NTLMv2ResponsesMatchThePublishedExample) {
  const Bytes8 server = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const Bytes8 client = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  const Bytes16 key = NTOWFv2("Password", "User", "Domain");
  EXPECT_EQ(Hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  using namespace std::string_literals;
  // Each name has 6 characters, so 12 bytes in UTF-16, the 0x0c in the pair's length. The `s`
  // suffix keeps the zero bytes that a plain literal would be cut at.
  const std::string targetInfo = "\x02\x00\x0c\x00"s + UTF16LE("Domain") + "\x01\x00\x0c\x00"s +
                                 UTF16LE("Server") + std::string(4, '\0');
  const std::string nt = NTLMv2Response(key, server, 0, client, targetInfo);
  // The first 16 bytes are the proof; what follows is the blob made from the inputs.
  EXPECT_EQ(Hex(nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Hex(LMv2Response(key, server, client)),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
}

TEST(Ntlm, ChallengeParsingRejectsMalformedMessages) {
  using namespace std::string_literals;
  // Header (48 bytes), then the target info at offset 48: a timestamp pair and the end marker.
  std::string good = "NTLMSSP\0"s + "\x02\x00\x00\x00"s + std::string(8, '\0') +
                     "\x01\x02\x00\x00"s + "ABCDEFGH" + std::string(8, '\0') +
                     "\x10\x00\x10\x00\x30\x00\x00\x00"s;
  // 4 + 8 + 4 = 16 bytes, matching the length 0x10 and the offset 0x30 in the header above.
  good += "\x07\x00\x08\x00"s + "\x01\x02\x03\x04\x05\x06\x07\x08"s + std::string(4, '\0');
  auto c = ParseChallenge(good);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->serverChallenge.data()), 8), "ABCDEFGH");
  EXPECT_TRUE(c->hasTimestamp);
  // The bytes 01 to 08 are read low byte first, so the last one ends up on top.
  EXPECT_EQ(c->timestamp, 0x0807060504030201ULL);

  std::string wrongType = good;
  wrongType[8] = 3;
  std::string outOfBounds = good;
  // Moves the target info's offset to 127, past the end of the 64-byte message.
  outOfBounds[44] = 0x7f;
  // In order: shorter than the 32-byte minimum, a wrong message type, target info out of bounds
  // and a wrong signature.
  for (const std::string& bad :
       {good.substr(0, 20), wrongType, outOfBounds, "NTLMSSQ\0"s + good.substr(8)}) {
    auto r = ParseChallenge(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ntlm: invalid challenge message");
  }
}

}  // namespace
}  // namespace trllib::net::ntlm

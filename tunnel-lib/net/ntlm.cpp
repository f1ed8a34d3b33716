/*
 * Builds and takes apart the binary messages of an NTLM login. The client sends NegotiateMessage,
 * ParseChallenge reads the server's answer, and AuthenticateMessage combines that answer with the
 * credentials into the final message. The password passes through UTF16LE and MD4 into NTOWFv2,
 * whose result keys the HMACs of both the LM and the NT response. Integers are written and read in
 * little-endian order by the Put and Get helpers. Between calls nothing is kept but the MD4
 * handle, which is fetched once.
 */
#include "tunnel-lib/net/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <cwctype>

#include "common/utf8.h"

namespace trllib::net::ntlm {

namespace {

// The closing zero belongs to the signature, so it is copied and compared by its length of 8 and
// not as a C string.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::uint16_t kAvEOL = 0;
constexpr std::uint16_t kAvTimestamp = 7;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta = 11644473600ULL;

// Low byte first: 0x1234 is appended as 34 12.
void Put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The casts keep a byte such as 0x80 from being sign-extended into the upper bits where char is
// signed. There is no bounds check here: callers make sure that `at + 1` lies inside the view.
std::uint32_t Get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8;
}
std::uint32_t Get32(std::string_view s, std::size_t at) {
  return Get16(s, at) | Get16(s, at + 2) << 16;
}
std::uint64_t Get64(std::string_view s, std::size_t at) {
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return Get32(s, at) | static_cast<std::uint64_t>(Get32(s, at + 4)) << 32;
}

// The view borrows the array's storage and must not outlive it.
std::string_view View(const Bytes16& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::string_view View(const Bytes8& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes16 HmacMD5(std::string_view key, std::string_view data) {
  Bytes16 out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// A private library context with the legacy provider: MD4 without changing what the rest of
// the process gets from OpenSSL's default context.
EVP_MD* LegacyMD4() {
  // The lambda runs once, on the first call, and concurrent first calls wait for it. A null result
  // is kept as well, so after a failure MD4 goes to Md4Own each time without loading the providers
  // again.
  static EVP_MD* md = [] {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib == nullptr) return static_cast<EVP_MD*>(nullptr);
    if (OSSL_PROVIDER_load(lib, "legacy") == nullptr ||
        OSSL_PROVIDER_load(lib, "default") == nullptr) {
      return static_cast<EVP_MD*>(nullptr);
    }
    return EVP_MD_fetch(lib, "MD4", nullptr);
  }();
  return md;
}

// `s` must be from 1 to 31, because 0 would shift right by 32, which is undefined. The rounds
// below use 3 to 19.
std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

// Pads the input to whole 64-byte blocks and folds each block into `h`. "abc" becomes 3 bytes, the
// 0x80 mark, zeros up to 56 and 8 length bytes: one block. An input of 56 bytes has 57 after the
// mark, is padded to 120 and ends at 128: two blocks.
Bytes16 Md4Own(std::string_view data) {
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string msg(data);
  // Taken from the unpadded input and counted in bits, so "abc" gives 24.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  Put64(msg, bits);
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Get32(msg, off + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
      return (x & y) | (x & z) | (y & z);
    };
    auto hh = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    // The registers change places after each step, so one formula serves for all four of them.
    // After 4 steps each is back in its own place; as a round has 16 steps, `a` to `d` line up
    // again for the next round and for the final sum.
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = Rotl(a + f(b, c, d) + x[i], s1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
      // Takes the words column by column from a 4 by 4 grid: 0, 4, 8, 12, then 1, 5, 9, 13 and so
      // on.
      const int k = (i % 4) * 4 + i / 4;
      std::uint32_t t = Rotl(a + g(b, c, d) + x[k] + 0x5a827999, s2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Each entry is its index with the four bits reversed: 1 (0001) gives 8 (1000), 3 (0011) gives
    // 12 (1100).
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = Rotl(a + hh(b, c, d) + x[order3[i]] + 0x6ed9eba1, s3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Adding to the old state, instead of replacing it, chains the blocks together.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  Bytes16 out{};
  // Low byte first within each word: out[5] is bits 8 to 15 of h[1].
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

Bytes16 MD4(std::string_view data) {
  EVP_MD* md = LegacyMD4();
  if (md == nullptr) return Md4Own(data);
  Bytes16 out{};
  unsigned int len = 0;
  // A digest call that fails at run time also falls back, so callers get a digest and have no
  // error to handle.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    return Md4Own(data);
  }
  return out;
}

std::string UTF16LE(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    const auto d = common::utf8::DecodeRune(utf8);
    // The loop ends only if `width` is at least 1 for non-empty input.
    utf8.remove_prefix(d.width);
    char32_t r = d.rune;
    // Code points above the 16-bit range become a surrogate pair. For U+1F600 the remainder is
    // 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      Put16(out, static_cast<std::uint16_t>(0xD800 + (r >> 10)));
      Put16(out, static_cast<std::uint16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      Put16(out, static_cast<std::uint16_t>(r));
    }
  }
  return out;
}

// Only the user name is upper-cased; the domain goes in as given. "User" and "Domain" are hashed
// as "USERDomain", so another spelling of the domain yields another key.
Bytes16 NTOWFv2(std::string_view password, std::string_view user, std::string_view domain) {
  const Bytes16 nt = MD4(UTF16LE(password));
  std::string upper;
  for (char c : user)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return HmacMD5(View(nt), UTF16LE(upper) + UTF16LE(domain));
}

std::string NTLMv2Response(const Bytes16& ntowf, const Bytes8& serverChallenge,
                           std::uint64_t filetime, const Bytes8& clientChallenge,
                           std::string_view targetInfo) {
  // The blob has 28 bytes ahead of the target info: this 8-byte head, the time, the client
  // challenge and four zeros. Four more zeros close it.
  std::string temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Put64(temp, filetime);
  temp.append(View(clientChallenge));
  Put32(temp, 0);
  temp.append(targetInfo);
  Put32(temp, 0);
  // The server challenge is covered by the proof but not sent back, since the server holds its own
  // copy. With 36 bytes of target info the result has 16 + 28 + 36 + 4 = 84 bytes.
  const Bytes16 proof = HmacMD5(View(ntowf), std::string(View(serverChallenge)) + temp);
  return std::string(View(proof)) + temp;
}

std::string LMv2Response(const Bytes16& ntowf, const Bytes8& serverChallenge,
                         const Bytes8& clientChallenge) {
  // The result has 16 + 8 = 24 bytes, the length that AuthenticateMessage fills with zeros in its
  // other branch.
  const Bytes16 mac =
      HmacMD5(View(ntowf), std::string(View(serverChallenge)) + std::string(View(clientChallenge)));
  return std::string(View(mac)) + std::string(View(clientChallenge));
}

std::string NegotiateMessage() {
  std::string m(kSignature, sizeof kSignature);
  Put32(m, 1);
  Put32(m, kClientFlags);
  // Empty domain and workstation fields, pointing at the end of the fixed part.
  for (int i = 0; i < 2; ++i) {
    Put16(m, 0);
    Put16(m, 0);
    // The fixed part has 8 + 4 + 4 + 2 * 8 = 32 bytes.
    Put32(m, 32);
  }
  return m;
}

common::Result<Challenge> ParseChallenge(std::string_view m) {
  const common::Error bad("ntlm: invalid challenge message");
  // The size test has to come first: it covers the reads here and those below up to byte 31, the
  // end of the server challenge.
  if (m.size() < 32 || std::memcmp(m.data(), kSignature, 8) != 0 || Get32(m, 8) != 2) {
    return bad;
  }
  Challenge c;
  c.flags = Get32(m, 20);
  std::memcpy(c.serverChallenge.data(), m.data() + 24, 8);
  // A message too short for the target info field is accepted, with the target info left empty.
  if (m.size() >= 48) {
    const std::size_t len = Get16(m, 40), off = Get32(m, 44);
    // Comparing `len` with the room after `off` avoids the sum of both, which could wrap with a
    // 32-bit size_t. In a 64-byte message with `off` 48, a length of 16 passes and 17 fails.
    if (off > m.size() || len > m.size() - off) return bad;
    c.targetInfo = std::string(m.substr(off, len));
  }
  // Walk the AV pairs: each is id, length and value; MsvAvEOL ends the list.
  std::string_view av = c.targetInfo;
  while (!av.empty()) {
    if (av.size() < 4) return bad;
    const std::uint16_t id = static_cast<std::uint16_t>(Get16(av, 0));
    const std::size_t len = Get16(av, 2);
    if (av.size() - 4 < len) return bad;
    if (id == kAvEOL) break;
    // A timestamp pair of another length is skipped like an unknown id, not rejected.
    if (id == kAvTimestamp && len == 8) {
      c.hasTimestamp = true;
      c.timestamp = Get64(av, 4);
    }
    av.remove_prefix(4 + len);
  }
  return c;
}

std::string AuthenticateMessage(const Challenge& challenge, std::string_view user,
                                std::string_view password, std::uint64_t filetime,
                                const Bytes8& clientChallenge) {
  std::string_view domain;
  // The first backslash divides domain and user. Without one the domain stays empty and the whole
  // text is the user.
  if (const std::size_t slash = user.find('\\'); slash != std::string_view::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  const Bytes16 key = NTOWFv2(password, user, domain);
  std::string lm;
  if (challenge.hasTimestamp) {
    // With a server timestamp the LM response is all zeros and the server's time is used.
    lm.assign(24, '\0');
    filetime = challenge.timestamp;
  } else {
    lm = LMv2Response(key, challenge.serverChallenge, clientChallenge);
  }
  const std::string nt = NTLMv2Response(key, challenge.serverChallenge, filetime, clientChallenge,
                                        challenge.targetInfo);
  // The order here fixes both the order of the descriptors and that of the data behind the header;
  // the two loops below must run over the same list.
  const std::string fields[] = {lm,           nt, UTF16LE(domain), UTF16LE(user), std::string(),
                                std::string()};  // ..., workstation, session key
  std::string m(kSignature, sizeof kSignature);
  Put32(m, 3);
  // Size of the header: 8 signature, 4 type, 6 * 8 descriptors and 4 flags. The 24-byte LM
  // response therefore starts at 64 and the NT response at 88.
  std::uint32_t offset = 64;
  for (const std::string& f : fields) {
    Put16(m, static_cast<std::uint16_t>(f.size()));
    Put16(m, static_cast<std::uint16_t>(f.size()));
    Put32(m, offset);
    offset += static_cast<std::uint32_t>(f.size());
  }
  // Keeps the flags that both sides named, then sets Unicode and NTLM regardless, because the
  // strings above are already UTF-16 and the response is already made.
  Put32(m, (challenge.flags & kClientFlags) | kNegotiateUnicode | kNegotiateNTLM);
  for (const std::string& f : fields) m += f;
  return m;
}

std::string AuthenticateMessage(const Challenge& challenge, std::string_view user,
                                std::string_view password) {
  Bytes8 clientChallenge{};
  RAND_bytes(clientChallenge.data(), static_cast<int>(clientChallenge.size()));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Microseconds since 1970 are moved to the 1601 epoch, then multiplied by 10 to give 100 ns
  // units. One second after the 1970 epoch gives 116444736010000000.
  const std::uint64_t filetime =
      (static_cast<std::uint64_t>(
           std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
       kEpochDelta * 1000000ULL) *
      10ULL;
  return AuthenticateMessage(challenge, user, password, filetime, clientChallenge);
}

}  // namespace trllib::net::ntlm

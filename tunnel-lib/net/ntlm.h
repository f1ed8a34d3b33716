// NTLM (MS-NLMP) messages for proxy authentication: the negotiate message, the server's
// challenge and the NTLMv2 authenticate message built from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trllib::net::ntlm {

using Bytes8 = std::array<std::uint8_t, 8>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Flags this client offers.
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kNegotiateOEM = 0x00000002;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;
inline constexpr std::uint32_t kClientFlags =
    kNegotiateUnicode | kNegotiateOEM | kRequestTarget | kNegotiateNTLM | kNegotiateAlwaysSign |
    kNegotiateExtendedSessionSecurity | kNegotiateTargetInfo | kNegotiate128 | kNegotiate56;

// The negotiate message with empty domain and workstation.
std::string NegotiateMessage();

struct Challenge {
  std::uint32_t flags = 0;
  Bytes8 serverChallenge{};
  std::string targetInfo;  // the raw AV pairs
  // The MsvAvTimestamp of the target info, when the server sent one.
  bool hasTimestamp = false;
  std::uint64_t timestamp = 0;
};
common::Result<Challenge> ParseChallenge(std::string_view message);

// The authenticate message for `user` ("DOMAIN\user" names a domain) with an NTLMv2 response.
// `filetime` is the client time (100 ns since 1601) used when the challenge has no timestamp.
std::string AuthenticateMessage(const Challenge& challenge, std::string_view user,
                                std::string_view password, std::uint64_t filetime,
                                const Bytes8& clientChallenge);
// The same with the current time and a random client challenge.
std::string AuthenticateMessage(const Challenge& challenge, std::string_view user,
                                std::string_view password);

// Building blocks, exposed for known-answer tests.
Bytes16 MD4(std::string_view data);     // OpenSSL's when its legacy provider loads, else ours
Bytes16 Md4Own(std::string_view data);  // the RFC 1320 reference algorithm
std::string UTF16LE(std::string_view utf8);
Bytes16 NTOWFv2(std::string_view password, std::string_view user, std::string_view domain);
// NTProofStr followed by the blob: the NtChallengeResponse.
std::string NTLMv2Response(const Bytes16& ntowf, const Bytes8& serverChallenge,
                           std::uint64_t filetime, const Bytes8& clientChallenge,
                           std::string_view targetInfo);
std::string LMv2Response(const Bytes16& ntowf, const Bytes8& serverChallenge,
                         const Bytes8& clientChallenge);

}  // namespace trllib::net::ntlm

// Encrypted stream: AES-128 in CFB mode (128-bit feedback, no padding, no authentication) keyed
// by PBKDF2-HMAC-SHA1 of a stream key with the build's salt, 64 iterations, 16 bytes.
//
// On the wire each direction is a 16-byte random initialisation vector followed by the cipher
// text of everything written, as one continuous CFB stream; the two directions have their own
// vectors and cipher states. The writing side sends its vector with the first write (a stream
// never written to sends nothing). The reading side reads the peer's vector on the first read
// and then decrypts in place exactly what the underlying stream delivers, never reading ahead,
// so a stream wrapped after some plain bytes were exchanged starts right after them.
//
// There is no integrity protection: corrupted cipher text yields corrupted plain text, which the
// framing above must detect.
//
// Errors are sticky: after a failed read (or write) every later read (or write) fails the same
// way without touching the underlying stream. A cancelled read that consumed nothing is the
// exception: it can be retried.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/stream.h"
#include "common/error.h"

namespace trllib::crypto {

inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kIVSize = 16;
inline constexpr int kIterations = 64;
using Key = std::array<std::uint8_t, kKeySize>;

// PBKDF2 (RFC 8018) with HMAC-SHA1.
std::vector<std::uint8_t> Pbkdf2Sha1(std::string_view password, std::string_view salt,
                                     int iterations, std::size_t length);
// The cipher key for a stream key (the token bytes), with the build's salt.
Key DeriveKey(std::string_view stream_key);

// The encrypted stream over `rw` for the control connection. Fails only when the system's
// random source fails. The stream owns `rw`: closing it closes `rw`; deadlines reach `rw`.
common::Result<common::StreamPtr> NewCryptoReadWriter(common::StreamPtr rw,
                                                      std::string_view stream_key);
// The same for a work connection; closing closes `conn` at most once.
common::Result<common::StreamPtr> WithEncryption(common::StreamPtr conn,
                                                 std::string_view stream_key);

// One-shot forms: a fresh vector followed by the cipher text of `data`, and back. Decode fails
// with "ciphertext too short" for less than a vector's worth of input.
common::Result<std::string> Encode(std::string_view data, std::string_view stream_key);
common::Result<std::string> Decode(std::string_view data, std::string_view stream_key);

}  // namespace trllib::crypto

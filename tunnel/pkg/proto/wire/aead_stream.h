// Authenticated stream: the v2 control stream's protection, AES-256-GCM (OpenSSL) or
// XChaCha20-Poly1305 (libsodium) in records over another stream.
//
// Each direction is the sender's random stream nonce (12 bytes for AES-256-GCM, 24 for
// XChaCha20-Poly1305) followed by records: the ciphertext length including the 16-byte tag
// (u32 big-endian) and the ciphertext of at most 65536 plain bytes. The additional data of a
// record is the stream nonce followed by the record's 4 length bytes; the record nonce starts
// at the stream nonce and is incremented as a big-endian number after every record. Under
// AES-256-GCM at most 2^32 records are allowed per direction; a nonce that wraps around ends
// the direction under either cipher.
//
// Writing: the nonce goes out with the first write (a stream never written to sends nothing);
// a write becomes as few records as its length allows (full 65536-byte records and one short
// tail), sealed straight from the caller's buffers into one reused buffer and handed to the
// wrapped stream in one write of up to four records (asio::async_write offers a stream 64 KiB
// per call, so a write through it becomes one full record per call). Reading: the stream owns
// everything the wrapped stream delivers after the point it was made, so it reads as much as is
// there into one reused buffer and opens each record when it is complete, straight into the
// caller's buffer when the caller's buffer holds the whole record. Nothing is allocated per record;
// the buffers grow with the records they meet, up to four full records each.
//
// Errors: "aead stream ciphertext length %d is smaller than overhead %d", "aead stream
// ciphertext length %d exceeds limit %d", "aead stream frame count limit %d exceeded",
// "aead stream frame counter exhausted" and "aead stream frame authentication failed" (a
// record whose tag does not verify). These, and a failure of the cipher itself, end the stream
// in both directions: every later read and write fails with the same error. A failure of the
// wrapped stream sticks to its own direction (so a reader can still drain what arrived before
// the peer's end of stream while writes fail, and the other way round); the end of the stream
// inside the nonce or a record is "unexpected EOF". A cancelled read loses nothing and may be
// retried.
//
// The stream owns the stream it wraps: closing it closes that stream once, deadlines reach it.
// One reading and one writing task at a time, on the wrapped stream's executor.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/async/stream.h"
#include "common/error.h"
#include "tunnel/pkg/proto/wire/crypto.h"

namespace trl::wire {

inline constexpr std::size_t kAEADTagSize = 16;
inline constexpr std::size_t kMaxRecordPlaintext = 65536;
inline constexpr std::size_t kMaxRecordCiphertext = kMaxRecordPlaintext + kAEADTagSize;
inline constexpr std::size_t kRecordHeaderSize = 4;
inline constexpr std::uint64_t kAESGCMRecordLimit = std::uint64_t{1} << 32;

inline constexpr char kErrAEADAuthentication[] = "aead stream frame authentication failed";
inline constexpr char kErrAEADCounterExhausted[] = "aead stream frame counter exhausted";

// 12 for AES-256-GCM, 24 for XChaCha20-Poly1305.
std::size_t StreamNonceSize(Algorithm a);

// For tests only: where a new stream's sending side and counters start.
struct AEADStreamTestHooks {
  // The stream nonce to send instead of a random one (its size must be StreamNonceSize).
  std::vector<std::uint8_t> sendNonce;
  // Records counted as already sent or received, to reach the AES-256-GCM limit.
  std::uint64_t sentRecords = 0;
  std::uint64_t receivedRecords = 0;
};

// The authenticated stream over `stream`: what is written is sealed with `send_key`, what is
// read is opened with `recv_key`. Fails only when the random source or the cipher set-up does.
common::Result<common::StreamPtr> NewAEADStream(common::StreamPtr stream, Algorithm algorithm,
                                                const Key& send_key, const Key& recv_key,
                                                const AEADStreamTestHooks& hooks = {});

// The control stream of one side: the client seals with the client-to-server key and opens
// with the server-to-client key, the relay (server role) the reverse. `auth_key` is the
// ClientAuth key the control keys are derived from.
enum class Role { kClient, kServer };
common::Result<common::StreamPtr> NewControlStream(common::StreamPtr stream,
                                                   const CryptoContext& context,
                                                   std::string_view auth_key, Role role);

}  // namespace trl::wire

// The key schedule of the v2 control stream: the two authenticated ciphers, which of them this
// processor runs fastest, the transcript hash that binds the keys to the hello exchange, and
// the per-direction control keys.
//
// Transcript hash: SHA-256 over the label "trl wire v2 crypto transcript" and then labelled
// parts, each 0x00, the part's name, 0x00, the data length as u64 big-endian, the data; the
// parts are "client hello" and "server hello" with the exact frame payloads as sent and
// received.
//
// Control keys: HKDF-SHA256 (RFC 5869) with the ClientAuth key as input key material, the
// transcript hash as salt and the info "trl wire v2 control aead <algorithm> <direction>",
// direction "client-to-server" or "server-to-client"; 32 bytes each.
//
// Everything here is a pure function or a value, safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace trl::wire {

enum class Algorithm { kAES256GCM, kXChaCha20Poly1305 };

inline constexpr std::string_view kAlgorithmAES256GCM = "aes-256-gcm";
inline constexpr std::string_view kAlgorithmXChaCha20Poly1305 = "xchacha20-poly1305";

std::string_view AlgorithmName(Algorithm a);
std::optional<Algorithm> ParseAlgorithm(std::string_view name);

// True when the processor has AES and carry-less multiplication instructions (x86-64: CPUID
// AES and PCLMULQDQ; arm64: HWCAP_AES and HWCAP_PMULL), which make AES-GCM the faster cipher.
// Other processors report false. Computed once.
bool HasAESHardware();
// The algorithms a client offers, fastest first: AES-256-GCM first with AES hardware,
// XChaCha20-Poly1305 first without.
std::vector<std::string> OfferedAlgorithms(bool aes_hardware);
inline std::vector<std::string> OfferedAlgorithms() { return OfferedAlgorithms(HasAESHardware()); }

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;

inline constexpr std::string_view kTranscriptLabel = "trl wire v2 crypto transcript";
inline constexpr std::string_view kPartClientHello = "client hello";
inline constexpr std::string_view kPartServerHello = "server hello";

// A running transcript hash over OpenSSL's SHA-256. Not thread-safe; movable, not copyable.
class Transcript {
 public:
  // Starts with the label.
  Transcript();
  ~Transcript();
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void Add(std::string_view name, std::string_view data);
  // The hash of everything added so far; the transcript can go on.
  Hash Sum() const;

 private:
  void Update(const void* p, std::size_t n);

  evp_md_ctx_st* ctx_;
};

// The hash of the hello exchange: label, then the client and server hello payloads.
Hash TranscriptHash(std::string_view client_hello, std::string_view server_hello);

// HKDF-SHA256 (extract and expand). Fails only if OpenSSL does.
common::Result<std::vector<std::uint8_t>> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                                     std::string_view info, std::size_t length);

struct ControlKeys {
  Key clientToServer{};
  Key serverToClient{};
};
// `auth_key` is the ClientAuth key (the token's bytes).
common::Result<ControlKeys> DeriveControlKeys(std::string_view auth_key, const Hash& transcript,
                                              Algorithm algorithm);

// What a completed hello exchange leaves for the control stream.
struct CryptoContext {
  Algorithm algorithm = Algorithm::kAES256GCM;
  Hash transcriptHash{};
};

}  // namespace trl::wire

/*
 * Settles which cipher is used and turns a handshake into the keys for it. The two hello messages
 * are hashed into a transcript; that hash becomes the HKDF salt, and the cipher's name and the
 * direction go into the HKDF info, so both sides reach the same keys only if they saw the same
 * hellos and chose the same cipher. A failing hash operation aborts the process, while a failing
 * key derivation is returned as an error.
 */
#include "tunnel/pkg/proto/wire/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#elif defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace trl::wire {

using common::Error;
using common::Result;

// The name is also part of the key derivation input, so changing its text changes the derived
// keys.
std::string_view AlgorithmName(Algorithm a) {
  return a == Algorithm::kAES256GCM ? kAlgorithmAES256GCM : kAlgorithmXChaCha20Poly1305;
}

std::optional<Algorithm> ParseAlgorithm(std::string_view name) {
  if (name == kAlgorithmAES256GCM) return Algorithm::kAES256GCM;
  if (name == kAlgorithmXChaCha20Poly1305) return Algorithm::kXChaCha20Poly1305;
  return std::nullopt;
}

namespace {

// Both features are required: GCM encrypts with AES and authenticates with carry-less
// multiplication. A failed query or an unknown platform counts as no support.
bool DetectAESHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
  auto has = [](const char* name) {
    int v = 0;
    std::size_t len = sizeof v;
    return sysctlbyname(name, &v, &len, nullptr, 0) == 0 && v != 0;
  };
  return has("hw.optional.arm.FEAT_AES") && has("hw.optional.arm.FEAT_PMULL");
#else
  return false;
#endif
}

std::string OpenSslError(const char* what) {
  // Takes the oldest entry off this thread's OpenSSL error queue; with an empty queue the caller's
  // text stands alone.
  const unsigned long e = ERR_get_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

bool HasAESHardware() {
  static const bool has = DetectAESHardware();
  return has;
}

// Both ciphers are offered either way; the hardware only decides which comes first.
std::vector<std::string> OfferedAlgorithms(bool aes_hardware) {
  std::string aes(kAlgorithmAES256GCM), xchacha(kAlgorithmXChaCha20Poly1305);
  if (aes_hardware) return {std::move(aes), std::move(xchacha)};
  return {std::move(xchacha), std::move(aes)};
}

// ---- transcript ----

Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) {
  // SHA-256 is always there; a failure here is an allocation failure.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  // Starting with a fixed label keeps these hashes apart from plain SHA-256 hashes of the same
  // parts.
  Update(kTranscriptLabel.data(), kTranscriptLabel.size());
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context and is then fit only for destruction or assignment;
// freeing null does nothing.
Transcript::Transcript(Transcript&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Transcript& Transcript::operator=(Transcript&& o) noexcept {
  // The old context moves to the other object, whose destructor frees it.
  std::swap(ctx_, o.ctx_);
  return *this;
}

void Transcript::Update(const void* p, std::size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_, p, n) != 1) std::abort();
}

// Hashes a zero byte, the name, a zero byte, the data length in 8 big-endian bytes, then the data.
// The length fixes where the data ends, so moving bytes from one part to the next changes the
// hash. For 300 bytes (0x012C) the length ends in 01 2C.
void Transcript::Add(std::string_view name, std::string_view data) {
  const std::uint8_t zero = 0;
  Update(&zero, 1);
  Update(name.data(), name.size());
  Update(&zero, 1);
  std::uint8_t length[8];
  const auto n = static_cast<std::uint64_t>(data.size());
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  Update(length, sizeof length);
  Update(data.data(), data.size());
}

// Finishing a digest ends its context, so a copy is finished and parts can still be added
// afterwards.
Hash Transcript::Sum() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> tmp(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Hash out{};
  unsigned int len = 0;
  if (!tmp || EVP_MD_CTX_copy_ex(tmp.get(), ctx_) != 1 ||
      EVP_DigestFinal_ex(tmp.get(), out.data(), &len) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

// The order is part of the result: swapping the two hellos gives another hash.
Hash TranscriptHash(std::string_view client_hello, std::string_view server_hello) {
  Transcript t;
  t.Add(kPartClientHello, client_hello);
  t.Add(kPartServerHello, server_hello);
  return t.Sum();
}

// ---- keys ----

Result<std::vector<std::uint8_t>> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                             std::string_view info, std::size_t length) {
  // Fetched once and kept for the life of the process; a failed fetch is kept too, so later calls
  // fail as well.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) return Error(OpenSslError("hkdf unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return Error(OpenSslError("hkdf"));
  // OpenSSL wants a pointer even for empty inputs.
  static char empty = 0;
  auto octets = [](const char* key, std::string_view v) {
    return OSSL_PARAM_construct_octet_string(key, v.empty() ? &empty : const_cast<char*>(v.data()),
                                             v.size());
  };
  static char digest[] = "SHA256";
  // A size of 0 for the digest name makes OpenSSL measure the string itself. With no mode given,
  // HKDF does both extract and expand.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(length);
  // HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes; a longer request fails here.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Error(OpenSslError("hkdf"));
  }
  return out;
}

Result<ControlKeys> DeriveControlKeys(std::string_view auth_key, const Hash& transcript,
                                      Algorithm algorithm) {
  const std::string_view salt(reinterpret_cast<const char*>(transcript.data()), transcript.size());
  const std::string prefix =
      std::string("trl wire v2 control aead ") + std::string(AlgorithmName(algorithm)) + " ";
  ControlKeys keys;
  // Each direction has its own info text and so its own key, which keeps a record from being
  // accepted when sent back to its sender.
  for (auto [direction, key] : {std::pair{"client-to-server", &keys.clientToServer},
                                std::pair{"server-to-client", &keys.serverToClient}}) {
    auto okm = HKDFSHA256(auth_key, salt, prefix + direction, kKeySize);
    if (!okm) return okm.error();
    std::copy(okm->begin(), okm->end(), key->begin());
    // The vector frees its memory without clearing it, and unlike a plain memset this call is not
    // optimised away.
    OPENSSL_cleanse(okm->data(), okm->size());
  }
  return keys;
}

}  // namespace trl::wire

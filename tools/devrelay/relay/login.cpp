/*
 * Decides whether a Login is accepted and which run id its session gets. CheckLogin recomputes the
 * privilege key from the relay's own token and the message's timestamp, and only then looks at the
 * tunnel metas. RunIDFor reads the same tunnel meta to tell whether an offered run id can be kept.
 */
#include "tools/devrelay/relay/login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace devrelay::relay {

namespace msg = trl::msg;

namespace {

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its time
// does not depend on where the bytes differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string PrivilegeKey(std::string_view token, std::int64_t timestamp) {
  const std::string text = std::string(token) + std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string CheckLogin(const msg::Login& login, const std::map<std::string, Tunnel>& tunnels,
                       std::string_view login_token) {
  if (!SameText(login.PrivilegeKey, PrivilegeKey(login_token, login.Timestamp))) {
    return "token in login doesn't match token from configuration";
  }
  // A missing meta reads the same as one sent empty.
  auto meta = [&](const char* key) {
    auto it = login.Metas.find(key);
    return it == login.Metas.end() ? std::string() : it->second;
  };
  auto it = tunnels.find(meta("zf_tunnel"));
  if (it == tunnels.end() || it->second.gone) return "Unauthorized: Tunnel not found";
  if (!SameText(it->second.secret, meta("zf_secret"))) return "Unauthorized: Invalid tunnel secret";
  return {};
}

std::string NewRunID(const std::string& tunnel_id) {
  return "zf-" + tunnel_id + "-" + RandomHex(10);
}

std::string RunIDFor(const msg::Login& login) {
  auto it = login.Metas.find("zf_tunnel");
  const std::string tunnel = it == login.Metas.end() ? std::string() : it->second;
  const std::string prefix = "zf-" + tunnel + "-";
  // 20 is two hex digits for each of NewRunID's 10 random bytes, so the two must change together.
  // For tunnel "t1" the prefix "zf-t1-" has 6 characters, and a kept id has 26.
  return login.RunID.size() == prefix.size() + 20 && login.RunID.rfind(prefix, 0) == 0
             ? login.RunID
             : NewRunID(tunnel);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would give a negative index. Byte 0xaf gives "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return Hex(raw);
}

}  // namespace devrelay::relay

/*
 * Puts into words how a QUIC connection or stream ended, and turns such a text into a boost
 * error_code that can give it back. CloseErrorText picks the wording from ngtcp2's close record;
 * ConnectionError takes a finished text, derives a shorter fallback from it and passes both to
 * TextCode. The state they share is one process-wide category whose table only grows, so a value
 * once handed out keeps its message. The functions that build texts touch no shared state.
 */
#include "tunnel-lib/net/quic/internal/errors.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace trllib::net::quic::internal {

namespace {

constexpr const char* kGenericText = "quic: connection closed";

// A value is a 1-based position in texts_: the first text interned gets 1, and message(1) reads
// texts_[0]. index_ maps the text back to that value. Both grow together under mu_ and nothing is
// erased.
class TextCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int ev) const override {
    std::lock_guard lock(mu_);
    // Zero must be caught before the lookup, which subtracts one from the value; Intern returns
    // zero when the table is full.
    if (ev <= 0 || static_cast<std::size_t>(ev) > texts_.size()) return kGenericText;
    return texts_[static_cast<std::size_t>(ev) - 1];
  }

  // With kMaxTexts at 2048, a new text is stored whole while there are fewer than 2048 entries.
  // From 2048 to 4095 its fallback stands in for it, and at 4096 nothing more is stored.
  int Intern(const std::string& text, const std::string& fallback) {
    std::lock_guard lock(mu_);
    // The lookup comes before the size checks, so a text already stored keeps its own value even
    // when the table is full.
    if (auto it = index_.find(text); it != index_.end()) return it->second;
    if (texts_.size() >= 2 * kMaxTexts) return 0;
    // An empty fallback, or one equal to the text, offers nothing shorter, so the text itself
    // takes a slot in the second half of the table.
    if (texts_.size() >= kMaxTexts && !fallback.empty() && fallback != text) {
      if (auto it = index_.find(fallback); it != index_.end()) return it->second;
      return Add(fallback);
    }
    return Add(text);
  }

 private:
  // The caller holds mu_, which cannot be locked twice by one thread, and has checked that the
  // text is not in index_: emplace would keep the old value while texts_ gained a second copy.
  // Taking the size after the push keeps 0 free.
  int Add(const std::string& text) {
    texts_.push_back(text);
    const int v = static_cast<int>(texts_.size());
    index_.emplace(text, v);
    return v;
  }

  mutable std::mutex mu_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string, int> index_;
};

// Boost compares categories that have no id by address, so codes for the same text are equal only
// because they share this one instance.
TextCategory& Category() {
  static TextCategory* const category = new TextCategory;  // codes outlive static destruction
  return *category;
}

const char* Role(bool remote) { return remote ? "remote" : "local"; }

// Null tells TransportErrorText that the code has no name here, so that it tries the crypto range
// next.
const char* TransportName(std::uint64_t code) {
  switch (code) {
    case NGTCP2_NO_ERROR:
      return "NO_ERROR";
    case NGTCP2_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case NGTCP2_CONNECTION_REFUSED:
      return "CONNECTION_REFUSED";
    case NGTCP2_FLOW_CONTROL_ERROR:
      return "FLOW_CONTROL_ERROR";
    case NGTCP2_STREAM_LIMIT_ERROR:
      return "STREAM_LIMIT_ERROR";
    case NGTCP2_STREAM_STATE_ERROR:
      return "STREAM_STATE_ERROR";
    case NGTCP2_FINAL_SIZE_ERROR:
      return "FINAL_SIZE_ERROR";
    case NGTCP2_FRAME_ENCODING_ERROR:
      return "FRAME_ENCODING_ERROR";
    case NGTCP2_TRANSPORT_PARAMETER_ERROR:
      return "TRANSPORT_PARAMETER_ERROR";
    case NGTCP2_CONNECTION_ID_LIMIT_ERROR:
      return "CONNECTION_ID_LIMIT_ERROR";
    case NGTCP2_PROTOCOL_VIOLATION:
      return "PROTOCOL_VIOLATION";
    case NGTCP2_INVALID_TOKEN:
      return "INVALID_TOKEN";
    case NGTCP2_APPLICATION_ERROR:
      return "APPLICATION_ERROR";
    case NGTCP2_CRYPTO_BUFFER_EXCEEDED:
      return "CRYPTO_BUFFER_EXCEEDED";
    case NGTCP2_KEY_UPDATE_ERROR:
      return "KEY_UPDATE_ERROR";
    case NGTCP2_AEAD_LIMIT_REACHED:
      return "AEAD_LIMIT_REACHED";
    case NGTCP2_NO_VIABLE_PATH:
      return "NO_VIABLE_PATH";
  }
  return nullptr;
}

// QUIC reserves this range for TLS alerts and puts the alert in the low byte: 0x128 is alert 0x28,
// or 40, a handshake failure.
bool IsCryptoError(std::uint64_t code) { return code >= 0x100 && code <= 0x1ff; }

}  // namespace

boost::system::error_code TextCode(const std::string& text, const std::string& fallback) {
  return {Category().Intern(text, fallback), Category()};
}

std::string AlertText(std::uint8_t alert) {
  switch (alert) {
    case 0:
      return "tls: close notify";
    case 10:
      return "tls: unexpected message";
    case 20:
      return "tls: bad record MAC";
    case 21:
      return "tls: decryption failed";
    case 22:
      return "tls: record overflow";
    case 30:
      return "tls: decompression failure";
    case 40:
      return "tls: handshake failure";
    case 42:
      return "tls: bad certificate";
    case 43:
      return "tls: unsupported certificate";
    case 44:
      return "tls: revoked certificate";
    case 45:
      return "tls: expired certificate";
    case 46:
      return "tls: unknown certificate";
    case 47:
      return "tls: illegal parameter";
    case 48:
      return "tls: unknown certificate authority";
    case 49:
      return "tls: access denied";
    case 50:
      return "tls: error decoding message";
    case 51:
      return "tls: error decrypting message";
    case 70:
      return "tls: protocol version not supported";
    case 71:
      return "tls: insufficient security level";
    case 80:
      return "tls: internal error";
    case 86:
      return "tls: inappropriate fallback";
    case 90:
      return "tls: user canceled";
    case 100:
      return "tls: no renegotiation";
    case 109:
      return "tls: missing extension";
    case 110:
      return "tls: unsupported extension";
    case 112:
      return "tls: unrecognized name";
    case 113:
      return "tls: bad certificate status response";
    case 115:
      return "tls: unknown PSK identity";
    case 116:
      return "tls: certificate required";
    case 120:
      return "tls: no application protocol";
  }
  // Alerts without a wording above keep their decimal number: 60 gives "tls: alert(60)".
  return fmt::format("tls: alert({})", alert);
}

std::string ApplicationErrorText(std::uint64_t code, bool remote, const std::string& reason) {
  std::string s = fmt::format("Application error {:#x} ({})", code, Role(remote));
  if (!reason.empty()) s += ": " + reason;
  return s;
}

// For code 0x12a, frame type 0x6, remote and no reason, the parts add up to "CRYPTO_ERROR 0x12a
// (remote) (frame type: 0x6): tls: bad certificate". ConnectionError relies on the "): " before
// the reason, so a change of punctuation here affects its fallback.
std::string TransportErrorText(std::uint64_t code, std::uint64_t frame_type, bool remote,
                               const std::string& reason) {
  std::string s;
  if (const char* name = TransportName(code)) {
    s = name;
  } else if (IsCryptoError(code)) {
    s = fmt::format("CRYPTO_ERROR {:#x}", code);
  } else {
    s = fmt::format("unknown error code: {:#x}", code);
  }
  s += fmt::format(" ({})", Role(remote));
  if (frame_type != 0) s += fmt::format(" (frame type: {:#x})", frame_type);
  std::string msg = reason;
  // The peer's own reason wins over the alert's wording. The range check keeps the difference
  // within 0 to 255, so the cast loses nothing.
  if (msg.empty() && IsCryptoError(code)) msg = AlertText(static_cast<std::uint8_t>(code - 0x100));
  if (!msg.empty()) s += ": " + msg;
  return s;
}

std::string CloseErrorText(const ngtcp2_connection_close_error& cc, bool remote) {
  // The reason is a pointer with a length, so it is copied by length and not read up to a NUL; a
  // null pointer gives an empty string.
  const std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return ApplicationErrorText(cc.error_code, remote, reason);
    // Idle timeout and version negotiation have fixed texts: code, reason and side are left out.
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return kIdleTimeoutText;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no compatible QUIC version found";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      break;
  }
  return TransportErrorText(cc.error_code, cc.frame_type, remote, reason);
}

// The code is printed in decimal here, unlike the hexadecimal of the connection texts: 16 reads as
// "16", not "0x10".
std::string StreamCanceledText(std::uint64_t code, bool remote) {
  return fmt::format("stream canceled by {} with error code {}", Role(remote), code);
}

common::Error ConnectionError(const std::string& text) {
  // A reason phrase is what a peer chooses freely: the part before it is the fallback.
  std::string fallback = text;
  // The first match is used, since the reason may contain "): " too. "Application error 0x5
  // (remote): bye" gives "Application error 0x5 (remote)"; the "at + 1" keeps the closing bracket.
  if (auto at = text.find("): "); at != std::string::npos) fallback = text.substr(0, at + 1);
  // The full text is passed along with the code, whose own message may be just the fallback once
  // the table has filled up.
  common::Error e = common::Error::FromCode(TextCode(text, fallback), text);
  // Timeouts are recognised by comparing the whole text, so callers must pass these constants
  // unchanged.
  if (text == kIdleTimeoutText || text == kHandshakeTimeoutText) e.WithKind(common::kErrTimeout);
  return e;
}

}  // namespace trllib::net::quic::internal

// The error texts of QUIC connections and streams, worded as quic-go words them so that both
// ends of a tunnel read the same, and the error codes that carry them through Stream
// completion handlers.
//
// A connection's error has a text that varies (an error code, a peer's reason phrase), so its
// code is an interned text: TextCode(text) gives an error_code whose message() is `text`.
// Texts are interned once per distinct text for the life of the process; past kMaxTexts
// distinct texts (a peer sending ever new reasons) new ones lose their reason phrase, and past
// twice that they share one generic text, so the table stays small.
//
// Thread-safe (the table is behind a mutex); pure functions otherwise.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace trllib::net::quic::internal {

inline constexpr std::size_t kMaxTexts = 2048;

// An error code whose message is `text`; `fallback` is used once the table is full.
boost::system::error_code TextCode(const std::string& text, const std::string& fallback = {});

// "Application error 0xN (local|remote)" with ": reason" when there is one.
std::string ApplicationErrorText(std::uint64_t code, bool remote, const std::string& reason);
// A transport error: "NAME (local|remote)", " (frame type: 0xF)" when known, and ": " with the
// reason (or, for a TLS alert without one, the alert's description).
std::string TransportErrorText(std::uint64_t code, std::uint64_t frame_type, bool remote,
                               const std::string& reason);
// The text of a connection close as ngtcp2 reports it.
std::string CloseErrorText(const ngtcp2_connection_close_error& cc, bool remote);
// The description of a TLS alert, as Go's crypto/tls words it ("tls: no application protocol").
std::string AlertText(std::uint8_t alert);

inline constexpr const char* kIdleTimeoutText = "timeout: no recent network activity";
inline constexpr const char* kHandshakeTimeoutText = "timeout: handshake did not complete in time";

// "stream canceled by local|remote with error code N".
std::string StreamCanceledText(std::uint64_t code, bool remote);
// Writes after the write side was closed.
inline constexpr const char* kWriteOnClosedText = "write on closed stream";

// The connection error for `text` with its interned code (and the timeout kind for the
// time-outs, the closed kind for a local close).
common::Error ConnectionError(const std::string& text);

}  // namespace trllib::net::quic::internal

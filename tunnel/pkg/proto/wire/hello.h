// The hello exchange of the v2 wire protocol: the client's offer (bootstrap facts and
// capabilities), the relay's selection, and the check of that selection against the offer.
//
// Both records are JSON objects encoded and decoded by the catalogue's JSON rules (the same
// encoder and decoder as message bodies): keys in the order listed below, matched without
// regard to letter case when reading, unknown keys ignored, byte strings as standard Base64.
// Every key is optional and left out when empty, and "empty" means what it means for message
// bodies: an empty text or list, and false. So "tcpMux": false is not written (a reader
// takes the missing key as false, which is the same answer), and "tls" likewise. A nested
// object whose members are all empty is left out as a whole, never written as {}; reading
// treats {} and a missing key alike. Hence a client hello that offers nothing is "{}".
//
//   client hello: {"bootstrap": {"transport", "tls", "tcpMux"},
//                  "capabilities": {"message": {"codecs", "udpPacketCodecs"},
//                                   "crypto": {"algorithms", "clientRandom"}}}
//   server hello: {"selected": {"message": {"codec", "udpPacketCodec"},
//                               "crypto": {"algorithm", "serverRandom"}},
//                  "error"}
//
// Records are plain values; the functions keep no state and may run on any thread (the frame
// helpers under the stream's contract).
#pragma once

#include <optional>
#include <string>

#include "common/async/stream.h"
#include "tunnel/pkg/msg/msg.h"
#include "tunnel/pkg/proto/wire/crypto.h"

namespace trl::wire {

inline constexpr std::string_view kCodecJSON = "json";
inline constexpr std::string_view kUDPPacketCodecBinaryV1 = "binary-v1";
inline constexpr std::size_t kRandomSize = 32;

struct Bootstrap {
  std::string Transport;
  bool TLS = false;
  bool TCPMux = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("transport", s.Transport);
    v("tls", s.TLS);
    v("tcpMux", s.TCPMux);
  }
};

struct MessageCapabilities {
  msg::StringList Codecs;
  msg::StringList UDPPacketCodecs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("codecs", s.Codecs);
    v("udpPacketCodecs", s.UDPPacketCodecs);
  }
};

struct CryptoCapabilities {
  msg::StringList Algorithms;
  msg::Bytes ClientRandom;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("algorithms", s.Algorithms);
    v("clientRandom", s.ClientRandom);
  }
};

struct Capabilities {
  std::optional<MessageCapabilities> Message;
  std::optional<CryptoCapabilities> Crypto;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("crypto", s.Crypto);
  }
};

struct ClientHello : msg::Record<ClientHello> {
  static constexpr std::string_view kTypeName = "ClientHello";
  std::optional<wire::Bootstrap> Bootstrap;
  std::optional<wire::Capabilities> Capabilities;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("bootstrap", s.Bootstrap);
    v("capabilities", s.Capabilities);
  }
};

struct MessageSelection {
  std::string Codec;
  std::string UDPPacketCodec;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("codec", s.Codec);
    v("udpPacketCodec", s.UDPPacketCodec);
  }
};

struct CryptoSelection {
  std::string Algorithm;
  msg::Bytes ServerRandom;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("algorithm", s.Algorithm);
    v("serverRandom", s.ServerRandom);
  }
};

struct Selection {
  std::optional<MessageSelection> Message;
  std::optional<CryptoSelection> Crypto;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("crypto", s.Crypto);
  }
};

struct ServerHello : msg::Record<ServerHello> {
  static constexpr std::string_view kTypeName = "ServerHello";
  std::optional<wire::Selection> Selected;
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("selected", s.Selected);
    v("error", s.Error);
  }
};

// The client's offer: the bootstrap facts of the configuration ("tls" is true when TLS is
// enabled or the protocol is "wss", or "quic" in any letter case), the json codec, the binary-v1
// UDP packet codec, the algorithms in this processor's order and 32 fresh random bytes. Fails only
// when the system's random source does.
common::Result<ClientHello> BuildClientHello(std::string_view transport, bool tls_enable,
                                             bool tcp_mux);

// JSON payloads (see the header comment for what is left out).
std::string EncodeClientHello(const ClientHello& h);
std::string EncodeServerHello(const ServerHello& h);
common::Result<ClientHello> DecodeClientHello(std::string_view payload);
common::Result<ServerHello> DecodeServerHello(std::string_view payload);

// What the relay selected, once checked.
struct Negotiated {
  std::string udpPacketCodec;          // empty when the relay selected none
  std::optional<Algorithm> algorithm;  // unset when the relay selected no crypto
};

// Checks the relay's answer against the offer, in this order: a non-empty "error" fails with
// exactly its text; then "unsupported selected message codec: %s",
// "unsupported selected UDP packet codec: %s", "selected UDP packet codec was not advertised
// by client: %s", "unknown selected crypto algorithm: %s", "selected crypto algorithm was not
// advertised by client: %s", "invalid crypto server random length %d, want %d". No crypto
// selection (the object missing or empty) is not an error here: the caller then has no
// crypto context and fails when it needs one.
common::Result<Negotiated> ValidateServerHello(const ClientHello& offered,
                                               const ServerHello& answer);

// The crypto context of a checked exchange: the selected algorithm and the transcript hash of
// the two payloads exactly as they travelled.
CryptoContext NewCryptoContext(Algorithm algorithm, std::string_view client_hello_payload,
                               std::string_view server_hello_payload);

// Hello frames. The writers return the payload they sent, the readers the payload they read
// beside the record, for the transcript. A frame of another type fails with
// "unexpected frame type %d, want %d".
common::Task<common::Result<std::string>> WriteClientHello(common::Stream& s, const ClientHello& h);
common::Task<common::Result<std::string>> WriteServerHello(common::Stream& s, const ServerHello& h);
template <class T>
struct Received {
  T hello;
  std::string payload;
};
common::Task<common::Result<Received<ClientHello>>> ReadClientHello(common::Stream& s);
common::Task<common::Result<Received<ServerHello>>> ReadServerHello(common::Stream& s);

}  // namespace trl::wire

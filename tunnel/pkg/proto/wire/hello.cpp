/*
 * Builds, encodes, decodes and checks the two hello records, and carries each as one frame.
 * Encoding prunes a copy of the record through its Fields visitor and then marshals it; decoding
 * is plain JSON with no check of the values. A client keeps the offer from BuildClientHello, since
 * ValidateServerHello compares the answer with it. The payload strings that the frame functions
 * return are what NewCryptoContext hashes, so they have to be kept until then.
 */
#include "tunnel/pkg/proto/wire/hello.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <type_traits>

#include "tunnel/pkg/proto/wire/frame.h"

namespace trl::wire {

using common::Error;
using common::Result;
using common::Task;

namespace {

using trllib::msg::json::internal::IsOptional;

// The message encoder writes a nested object whenever it is present; the hello records leave
// out objects with nothing in them, so those are dropped before encoding.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (IsOptional<T>::value) {
    // An optional that is set counts as content even if its object is empty, which is why Prune
    // clears the inner objects before it asks AllEmpty about the outer one.
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// Fields visits every member and cannot be stopped early, so the answer is gathered in a flag. The
// defaulted int lets a record pass an extra argument with a field.
template <class R>
bool AllEmpty(const R& r) {
  bool empty = true;
  auto visit = [&empty](std::string_view, const auto& field, int = 0) {
    empty = empty && IsEmptyValue(field);
  };
  R::Fields(r, visit);
  return empty;
}

// Works from the inside out. For capabilities holding only an empty crypto object, crypto is reset
// first; capabilities then has nothing set and is reset too, which leaves {}. An optional member
// must hold a type with its own Fields, or the recursion does not compile.
template <class R>
void Prune(R& r) {
  auto visit = [](std::string_view, auto& field, int = 0) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsOptional<T>::value) {
      if (!field) return;
      Prune(*field);
      if (AllEmpty(*field)) field.reset();
    }
  };
  R::Fields(r, visit);
}

// A failed decode returns only the error, so a half-filled record never reaches the caller.
template <class T>
Result<T> Decode(std::string_view payload) {
  T h;
  if (auto r = trllib::msg::json::Unmarshal(payload, h); !r) return r.error();
  return h;
}

template <class T>
Task<Result<Received<T>>> ReadHello(common::Stream& s, std::uint16_t want) {
  Frame f;
  if (auto r = co_await ReadFrame(s, f); !r) co_return r.error();
  // The type is tested before the JSON is parsed. By then the frame has been consumed, so the
  // caller cannot read it again as another kind.
  if (f.type != want) co_return UnexpectedFrameType(f.type, want);
  auto h = Decode<T>(f.payload);
  if (!h) co_return h.error();
  // The payload is moved only after decoding, which reads it through a view.
  co_return Received<T>{std::move(*h), std::move(f.payload)};
}

Task<Result<std::string>> WriteHello(common::Stream& s, std::uint16_t type, std::string payload) {
  if (auto r = co_await WriteFrame(s, type, payload); !r) co_return r.error();
  // in_place_value names the success side outright, because an Error can be made from a string as
  // well.
  co_return Result<std::string>(boost::system::in_place_value, std::move(payload));
}

bool Contains(const msg::StringList& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Result<ClientHello> BuildClientHello(std::string_view transport, bool tls_enable, bool tcp_mux) {
  ClientHello h;
  h.Bootstrap.emplace();
  h.Bootstrap->Transport = std::string(transport);
  // QUIC always runs TLS, whatever the letter case that selected it.
  h.Bootstrap->TLS = tls_enable || transport == "wss" || boost::iequals(transport, "quic");
  h.Bootstrap->TCPMux = tcp_mux;
  h.Capabilities.emplace();
  h.Capabilities->Message.emplace();
  h.Capabilities->Message->Codecs = {std::string(kCodecJSON)};
  h.Capabilities->Message->UDPPacketCodecs = {std::string(kUDPPacketCodecBinaryV1)};
  h.Capabilities->Crypto.emplace();
  h.Capabilities->Crypto->Algorithms = OfferedAlgorithms();
  msg::Bytes& random = h.Capabilities->Crypto->ClientRandom;
  random.resize(kRandomSize);
  // RAND_bytes returns 1 only on success. The vector must already have its full size, as the call
  // writes straight into its storage.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error("random source failure");
  }
  return h;
}

std::string EncodeClientHello(const ClientHello& h) {
  // Pruning resets members, so it works on a copy and the caller's record keeps its empty objects.
  ClientHello pruned = h;
  Prune(pruned);
  return trllib::msg::json::Marshal(pruned);
}

std::string EncodeServerHello(const ServerHello& h) {
  ServerHello pruned = h;
  Prune(pruned);
  return trllib::msg::json::Marshal(pruned);
}

Result<ClientHello> DecodeClientHello(std::string_view payload) {
  return Decode<ClientHello>(payload);
}

Result<ServerHello> DecodeServerHello(std::string_view payload) {
  return Decode<ServerHello>(payload);
}

Result<Negotiated> ValidateServerHello(const ClientHello& offered, const ServerHello& answer) {
  if (!answer.Error.empty()) return Error(answer.Error);
  // Missing objects become empty records, so the checks below need no presence tests. An answer
  // without "selected" thus has the codec "" and fails the first check.
  const Selection selected = answer.Selected.value_or(Selection{});
  const MessageSelection message = selected.Message.value_or(MessageSelection{});
  const Capabilities caps = offered.Capabilities.value_or(Capabilities{});
  const MessageCapabilities offered_message = caps.Message.value_or(MessageCapabilities{});
  const CryptoCapabilities offered_crypto = caps.Crypto.value_or(CryptoCapabilities{});

  if (message.Codec != kCodecJSON) {
    return Error(fmt::format("unsupported selected message codec: {}", message.Codec));
  }
  Negotiated out;
  if (!message.UDPPacketCodec.empty()) {
    // Support is tested before the offer, so an unknown name is reported as unsupported even
    // though it was not advertised either.
    if (message.UDPPacketCodec != kUDPPacketCodecBinaryV1) {
      return Error(
          fmt::format("unsupported selected UDP packet codec: {}", message.UDPPacketCodec));
    }
    if (!Contains(offered_message.UDPPacketCodecs, message.UDPPacketCodec)) {
      return Error(fmt::format("selected UDP packet codec was not advertised by client: {}",
                               message.UDPPacketCodec));
    }
    out.udpPacketCodec = message.UDPPacketCodec;
  }
  // One filled member is enough to bring in all the checks below: a server random without an
  // algorithm goes to ParseAlgorithm with an empty name and is not taken as "no crypto".
  if (selected.Crypto && !AllEmpty(*selected.Crypto)) {
    const CryptoSelection& crypto = *selected.Crypto;
    const auto algorithm = ParseAlgorithm(crypto.Algorithm);
    if (!algorithm) {
      return Error(fmt::format("unknown selected crypto algorithm: {}", crypto.Algorithm));
    }
    if (!Contains(offered_crypto.Algorithms, crypto.Algorithm)) {
      return Error(fmt::format("selected crypto algorithm was not advertised by client: {}",
                               crypto.Algorithm));
    }
    // A random of 31 bytes gives "invalid crypto server random length 31, want 32".
    if (crypto.ServerRandom.size() != kRandomSize) {
      return Error(fmt::format("invalid crypto server random length {}, want {}",
                               crypto.ServerRandom.size(), kRandomSize));
    }
    out.algorithm = *algorithm;
  }
  return out;
}

// The client payload comes first, then the server's. Encoding a record again could change key
// order or spacing, and with it the hash.
CryptoContext NewCryptoContext(Algorithm algorithm, std::string_view client_hello_payload,
                               std::string_view server_hello_payload) {
  return CryptoContext{algorithm, TranscriptHash(client_hello_payload, server_hello_payload)};
}

// Not a coroutine itself: the record is encoded during the call, so h may go away before the task
// runs, but the stream must outlive it.
Task<Result<std::string>> WriteClientHello(common::Stream& s, const ClientHello& h) {
  return WriteHello(s, kFrameClientHello, EncodeClientHello(h));
}

Task<Result<std::string>> WriteServerHello(common::Stream& s, const ServerHello& h) {
  return WriteHello(s, kFrameServerHello, EncodeServerHello(h));
}

Task<Result<Received<ClientHello>>> ReadClientHello(common::Stream& s) {
  return ReadHello<ClientHello>(s, kFrameClientHello);
}

Task<Result<Received<ServerHello>>> ReadServerHello(common::Stream& s) {
  return ReadHello<ServerHello>(s, kFrameServerHello);
}

}  // namespace trl::wire

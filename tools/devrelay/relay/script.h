// Scripted behaviours of the relay side: what a test asked the relay to do in place of its
// normal answer (refuse, delay or drop a login, answer a v2 hello otherwise, refuse or ignore a
// NewProxy, end a session, answer pings otherwise). Each applies to the next N events, or to every
// event until cleared; the session takes one use per event as it meets it.
//
// Not thread-safe: set and taken on the relay's network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace devrelay::relay {

// A scripted behaviour that applies to the next `remaining` events, or to every event while
// `remaining` is negative, until it is cleared.
template <class T>
struct Scripted {
  T value{};
  int remaining = 0;

  // The value for one event, consuming one use.
  std::optional<T> Take() {
    if (remaining == 0) return std::nullopt;
    if (remaining > 0) --remaining;
    return value;
  }
  // `count` events, or every event for 0.
  void Set(T v, int count = 0) {
    value = std::move(v);
    remaining = count > 0 ? count : -1;
  }
  void Clear() { remaining = 0; }
};

struct NewProxyFault {
  std::string error;    // refuse with this text
  bool silent = false;  // or never answer
};

// How the relay answers a v2 client hello. Unset members keep the normal answer: the "json"
// message codec, the "binary-v1" UDP packet codec when the client offered it (else none), the
// first offered algorithm that the relay supports and 32 random bytes.
struct V2Hello {
  std::string error{};                            // refuse the hello with this text, nothing else
  std::optional<std::string> codec{};             // select this message codec
  std::optional<std::string> udp_packet_codec{};  // this UDP packet codec ("": none)
  std::optional<std::string> algorithm{};         // this algorithm ("": no crypto selection)
  std::optional<std::size_t> server_random_bytes{};  // a server random of this length
  bool omit_hello = false;                           // answer with the LoginResp alone
  bool pong_for_login_resp = false;                  // a Pong in place of the LoginResp
};

struct Faults {
  Scripted<std::string> login_refusal;    // the LoginResp carries this error
  Scripted<std::int64_t> login_delay_ms;  // wait before the LoginResp; -1: never answer
  Scripted<bool> close_after_login;       // end the session right after the LoginResp
  Scripted<V2Hello> v2_hello;             // taken by each v2 login
  Scripted<bool> pong_after_login;        // an unasked Pong right behind the LoginResp
  Scripted<NewProxyFault> newproxy_fault;
  Scripted<bool> close_at_newproxy;  // end the session when a NewProxy arrives, unanswered
  Scripted<std::string> pong_error;  // the Pong carries this error
  Scripted<bool> silent_pings;       // a Ping gets no Pong

  void Clear() {
    login_refusal.Clear();
    login_delay_ms.Clear();
    close_after_login.Clear();
    v2_hello.Clear();
    pong_after_login.Clear();
    newproxy_fault.Clear();
    close_at_newproxy.Clear();
    pong_error.Clear();
    silent_pings.Clear();
  }
};

}  // namespace devrelay::relay

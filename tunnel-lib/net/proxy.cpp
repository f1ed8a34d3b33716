/*
 * Opens a tunnel to a target through a proxy, over a stream that is already connected to that
 * proxy. ParseProxyURL splits a proxy URL into type, address and credentials. WithProxy records
 * type and address in the dial options and adds a hook; when it runs, ProxyHook takes the
 * credentials from the dial's metadata and picks the negotiation by type: CONNECT, CONNECT inside
 * TLS, CONNECT with an NTLM login, or SOCKS5. The CONNECT variants share RoundTrip, and
 * KeepLeftover gives bytes read past the proxy's answer back to the next reader.
 */
#include "tunnel-lib/net/proxy.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/async/tuple_token.h"
#include "common/base64.h"
#include "common/host_port.h"
#include "common/quote.h"
#include "tunnel-lib/net/ntlm.h"
#include "tunnel-lib/net/prefix_stream.h"

namespace trllib::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using common::ContextPtr;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;

namespace {

using common::kTuple;

// --- URL parsing, the parts of Go's net/url that a proxy URL uses ---

Error UrlError(std::string_view raw, const std::string& why) {
  return Error("parse " + common::GoQuote(raw) + ": " + why);
}

// The value 0 to 15, or -1 for a character that is no hex digit, which Unescape uses as its
// validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; the error is the reason text.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first and guards both index reads: "%41" passes with i + 2 = 2 and
    // size 3, "%4" fails.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Error("invalid URL escape " +
                   common::GoQuote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". The loop's own step passes the "%" and the line
    // below the two digits.
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Accepts nothing, or a colon followed by digits. A lone ":" passes, and the range is not checked,
// so ":99999" passes too.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // In "[::1]:80" the part behind the last bracket is ":80", so the colons of the IPv6 address
    // are not taken for a port separator.
    const std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Error("invalid port " + common::GoQuote(colonPort) + " after host");
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Error("invalid port " + common::GoQuote(colonPort) + " after host");
    }
  }
  // Decoded after the port check, so an escaped colon does not count as a port separator.
  return Unescape(host);
}

// --- HTTP CONNECT ---

struct ProxyAnswer {
  unsigned status = 0;
  std::vector<std::string> proxyAuthenticate;
};

std::string ConnectRequest(const std::string& target, bool userAgent,
                           const std::string& authorization) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (userAgent) req += "User-Agent: Mozilla/5.0\r\n";
  if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
  req += "\r\n";
  return req;
}

// Writes one CONNECT and reads its answer. The header of a 200 is read and nothing more; for
// another status the body is read too (when it has a length), so that a second request can
// follow on the same connection. What was read past the answer stays in `buf`.
Task<Result<ProxyAnswer>> RoundTrip(common::Stream& conn, beast::flat_buffer& buf,
                                    const std::string& request) {
  // `request` is a reference that is used across suspensions, so the caller's string has to live
  // until this coroutine ends; the callers await it within the same expression.
  auto w = co_await common::WriteAll(conn, asio::buffer(request));
  if (!w) co_return w.error();
  http::response_parser<http::string_body> parser;
  // A longer body makes the read below fail, which ends the negotiation with an error instead of
  // buffering without limit.
  parser.body_limit(64 * 1024);
  auto [ec, n] = co_await http::async_read_header(conn, buf, parser, kTuple);
  if (ec) co_return Error::FromCode(ec, ec == asio::error::eof ? "unexpected EOF" : ec.message());
  ProxyAnswer answer;
  answer.status = parser.get().result_int();
  // The field may be repeated, one per scheme offered, so the values are collected in the order
  // received.
  for (const auto& f : parser.get()) {
    if (f.name() == http::field::proxy_authenticate) {
      answer.proxyAuthenticate.emplace_back(f.value());
    }
  }
  // After a 200 the following bytes belong to the tunnel. A finished parser has no body left to
  // read, and a body without a length ends only when the proxy closes, so waiting for it would use
  // up the connection.
  if (answer.status != 200 && !parser.is_done() && !parser.need_eof()) {
    auto [bec, bn] = co_await http::async_read(conn, buf, parser, kTuple);
    if (bec) co_return Error::FromCode(bec);
  }
  co_return answer;
}

StreamPtr KeepLeftover(StreamPtr conn, beast::flat_buffer& buf) {
  // The bytes are copied out, because `buf` is a local of the calling coroutine and goes when that
  // returns.
  return PrefixStream::Wrap(std::move(conn), beast::buffers_to_string(buf.data()));
}

std::optional<ProxyAuth> AuthOf(const ContextPtr& ctx) {
  auto metas = GetDialMetas(ctx);
  if (!metas) return std::nullopt;
  std::any v = metas->Get(kProxyAuthKey);
  // The stored value must have exactly the type std::optional<ProxyAuth>. The pointer form of
  // any_cast yields null for another type or an empty value, and that counts as no credentials.
  if (auto* auth = std::any_cast<std::optional<ProxyAuth>>(&v)) return *auth;
  return std::nullopt;
}

// --- SOCKS5 ---

std::string SocksReplyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

// Runs the whole client side: greeting, login if the proxy picks one, connect request, reply. On
// success the stream stands at the first byte from the target. After an error it may stand in the
// middle of a message and cannot be used for another attempt.
Task<Result<void>> Socks5Negotiate(common::Stream& c, std::string target,
                                   std::optional<ProxyAuth> auth) {
  auto hp = common::SplitHostPort(target);
  if (!hp) co_return hp.error();
  const auto& [host, portText] = *hp;
  unsigned long port = 0;
  // At most five digits reach stoul, so it can neither throw nor overflow; "70000" gets that far
  // and then fails the range test.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText)) > 65535) {
    co_return Error("unknown port " + portText);
  }
  // Each length is sent in a single byte, hence the limit of 255. An empty password is allowed, an
  // empty user name is not. The test comes before the first write, so bad credentials put nothing
  // on the wire.
  if (auth &&
      (auth->Username.empty() || auth->Username.size() > 255 || auth->Passwd.size() > 255)) {
    co_return Error("invalid username/password");
  }
  // The lengths are explicit because the greeting contains zero bytes. It holds the version, the
  // number of methods and the methods: 0 for no login, 2 for user name and password.
  std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = co_await common::WriteAll(c, asio::buffer(greet)); !w) co_return w.error();
  unsigned char reply[2];
  if (auto r = co_await common::ReadFull(c, asio::buffer(reply)); !r) co_return r.error();
  if (reply[0] != 5) co_return Error("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] == 0xff) co_return Error("no acceptable authentication methods");
  if (reply[1] == 0x02) {
    // The proxy picked a login that the greeting did not offer.
    if (!auth) co_return Error("no acceptable authentication methods");
    std::string up;
    up.push_back(1);
    // User "ann" with password "pw" is sent as 01 03 "ann" 02 "pw".
    up.push_back(static_cast<char>(auth->Username.size()));
    up += auth->Username;
    up.push_back(static_cast<char>(auth->Passwd.size()));
    up += auth->Passwd;
    if (auto w = co_await common::WriteAll(c, asio::buffer(up)); !w) co_return w.error();
    if (auto r = co_await common::ReadFull(c, asio::buffer(reply)); !r) co_return r.error();
    // The login exchange has its own version number, 1, not the 5 of the messages around it.
    if (reply[0] != 1) co_return Error("invalid username/password version");
    if (reply[1] != 0) co_return Error("username/password authentication failed");
  } else if (reply[1] != 0) {
    co_return Error("unsupported authentication method " + std::to_string(reply[1]));
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // A literal address is sent in binary form; other text is sent as a name, which leaves resolving
  // it to the proxy.
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(1);
    const auto b = ip.to_v4().to_bytes();
    req.append(b.begin(), b.end());
  } else if (!ec) {
    req.push_back(4);
    const auto b = ip.to_v6().to_bytes();
    req.append(b.begin(), b.end());
  } else {
    if (host.size() > 255) co_return Error("FQDN too long");
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // High byte first: port 443 is sent as 01 BB.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (auto w = co_await common::WriteAll(c, asio::buffer(req)); !w) co_return w.error();

  // The reply is read to its exact length: what follows belongs to the target.
  unsigned char head[4];
  if (auto r = co_await common::ReadFull(c, asio::buffer(head)); !r) co_return r.error();
  if (head[0] != 5) co_return Error("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) co_return Error("unknown error " + SocksReplyText(head[1]));
  std::size_t addrLen = 0;
  switch (head[3]) {
    case 1:
      addrLen = 4;
      break;
    case 4:
      addrLen = 16;
      break;
    case 3: {
      // A name carries its length in a leading byte, which has to be read before the size of the
      // rest is known.
      unsigned char l = 0;
      if (auto r = co_await common::ReadFull(c, asio::buffer(&l, 1)); !r) co_return r.error();
      addrLen = l;
      break;
    }
    default:
      co_return Error("unknown address type " + std::to_string(head[3]));
  }
  // The address and two port bytes, 6 in all for IPv4. The values are not used, but left unread
  // they would reach the caller as the target's first data.
  std::string rest(addrLen + 2, '\0');
  if (auto r = co_await common::ReadFull(c, asio::buffer(rest)); !r) co_return r.error();
  co_return Result<void>{};
}

// --- the hooks that WithProxy adds ---

Task<Result<HookResult>> ProxyHook(std::string type, std::string proxyAddr, ContextPtr ctx,
                                   StreamPtr conn, std::string addr) {
  const auto auth = AuthOf(ctx);
  // Only a starting value; each branch below replaces it.
  Result<StreamPtr> r = Error("");
  if (type == "http") {
    r = co_await DialTcpByHttpProxy(conn, addr, auth);
  } else if (type == "https") {
    r = co_await DialTcpByHttpsProxy(conn, proxyAddr, addr, auth);
  } else if (type == "socks5") {
    r = co_await DialTcpBySocks5Proxy(conn, proxyAddr, addr, auth);
  } else {
    // Stands for "ntlm": WithProxy adds this hook for the four known types only.
    r = co_await DialTcpByNTLMHttpProxy(conn, addr, auth);
  }
  if (!r) co_return r.error();
  co_return HookResult{std::move(ctx), std::move(*r)};
}

}  // namespace

Result<ParsedProxyURL> ParseProxyURL(std::string_view raw) {
  ParsedProxyURL out;
  if (raw.empty()) return out;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return UrlError(raw, "net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or "."; a leading ":" is an error.
  std::string scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return UrlError(raw, "missing protocol scheme");
      scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // Reached after a scheme was cut off and also at a character that no scheme may contain; in
    // the second case `scheme` stays empty.
    break;
  }
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.type = scheme;
  rest = rest.substr(0, rest.find('?'));
  if (!boost::starts_with(rest, "/")) {
    if (scheme.empty()) {
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return UrlError(raw, "first path segment in URL cannot contain colon");
      }
    }
    return out;  // an opaque URL: no host
  }
  // With a single slash there is just a path: the type is returned and the address stays empty.
  if (!boost::starts_with(rest, "//")) return out;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view hostPart = authority;
  // The last "@" divides, so one left unescaped in a password stays there: "u:p@w@host" has the
  // host "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
    for (char c : userinfo) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
      if (!ok) return UrlError(raw, "net/url: invalid userinfo");
    }
    ProxyAuth auth;
    // The first colon divides, so a password may contain more of them. Without a colon the whole
    // text is the user name and the password keeps its default.
    const std::size_t colon = userinfo.find(':');
    auto user = Unescape(userinfo.substr(0, colon));
    if (!user) return UrlError(raw, user.error().text());
    auth.Username = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(userinfo.substr(colon + 1));
      if (!pass) return UrlError(raw, pass.error().text());
      auth.Passwd = *pass;
    }
    // Set whenever there was an "@", even with nothing in front of it.
    out.auth = auth;
  }
  auto host = ParseHost(hostPart);
  if (!host) return UrlError(raw, host.error().text());
  out.addr = *host;
  return out;
}

Task<Result<StreamPtr>> DialTcpByHttpProxy(StreamPtr conn, std::string target,
                                           std::optional<ProxyAuth> auth) {
  std::string authorization;
  if (auth) {
    authorization = "Basic " + common::base64::EncodeStd(auth->Username + ":" + auth->Passwd);
  }
  beast::flat_buffer buf;
  auto answer = co_await RoundTrip(*conn, buf, ConnectRequest(target, true, authorization));
  if (!answer) co_return answer.error();
  if (answer->status != 200) {
    co_return Error("DialTcpByHttpProxy error, StatusCode [" + std::to_string(answer->status) +
                    "]");
  }
  // Target data that arrived together with the proxy's 200 sits in `buf` and would be lost if
  // `conn` were returned alone.
  co_return KeepLeftover(std::move(conn), buf);
}

Task<Result<StreamPtr>> DialTcpByHttpsProxy(StreamPtr conn, std::string proxyAddr,
                                            std::string target, std::optional<ProxyAuth> auth) {
  // The certificate is checked against the proxy's host without its port; an address that does not
  // split is used whole.
  std::string serverName = proxyAddr;
  if (auto hp = common::SplitHostPort(proxyAddr)) serverName = hp->host;
  auto config = NewSystemTLSConfig(serverName);
  if (!config) co_return Wrap("TLS handshake with HTTPS proxy", config.error());
  auto tls = TlsStream::Client(conn, *config);
  if (auto hs = co_await tls->Handshake(); !hs) {
    co_return Wrap("TLS handshake with HTTPS proxy", hs.error());
  }
  // The CONNECT travels inside TLS, and the stream returned runs over `tls`, not the bare `conn`.
  // On failure no caller gets hold of `tls`, so it is closed here.
  auto r = co_await DialTcpByHttpProxy(tls, std::move(target), std::move(auth));
  if (!r) tls->Close();
  co_return r;
}

Task<Result<StreamPtr>> DialTcpBySocks5Proxy(StreamPtr conn, std::string proxyAddr,
                                             std::string target, std::optional<ProxyAuth> auth) {
  auto r = co_await Socks5Negotiate(*conn, target, std::move(auth));
  if (!r)
    co_return Error("socks connect tcp " + proxyAddr + "->" + target + ": " + r.error().text());
  // The same stream without a prefix: Socks5Negotiate reads exact lengths, so nothing was read
  // ahead.
  co_return conn;
}

// The login belongs to the connection, so both requests go over the same `conn` and share `buf`,
// which may already hold bytes read ahead.
Task<Result<StreamPtr>> DialTcpByNTLMHttpProxy(StreamPtr conn, std::string target,
                                               std::optional<ProxyAuth> auth) {
  std::string authorization;
  if (auth) authorization = "Negotiate " + common::base64::EncodeStd(ntlm::NegotiateMessage());
  beast::flat_buffer buf;
  auto answer = co_await RoundTrip(*conn, buf, ConnectRequest(target, false, authorization));
  if (!answer) co_return answer.error();
  // A 200 to the first request means that no login is needed. Without credentials a 407 goes on to
  // the status error below.
  if (answer->status == 407 && auth) {
    std::optional<std::string> challengeText;
    for (const std::string& v : answer->proxyAuthenticate) {
      // The blank is part of the test, so a bare "Negotiate" without a challenge is passed over;
      // 10 is the length of the prefix with its blank.
      if (boost::starts_with(v, "Negotiate ")) {
        challengeText = v.substr(10);
        break;
      }
    }
    if (challengeText) {
      auto raw = common::base64::DecodeStd(*challengeText);
      if (!raw) co_return Error("ntlm: invalid challenge encoding");
      auto challenge = ntlm::ParseChallenge(*raw);
      if (!challenge) co_return challenge.error();
      const std::string msg = ntlm::AuthenticateMessage(*challenge, auth->Username, auth->Passwd);
      answer = co_await RoundTrip(
          *conn, buf, ConnectRequest(target, false, "Negotiate " + common::base64::EncodeStd(msg)));
      if (!answer) co_return answer.error();
    }
  }
  // Judges the second answer if there was one, else the first.
  if (answer->status != 200) {
    co_return Error("DialTcpByNTLMHttpProxy error, StatusCode [" + std::to_string(answer->status) +
                    "]");
  }
  co_return KeepLeftover(std::move(conn), buf);
}

DialOption WithProxy(std::string proxyType, std::string proxyAddr) {
  // With nothing configured the option does nothing, so it can be passed without a check.
  if (proxyType.empty() && proxyAddr.empty()) return [](dialOptions&) {};
  const bool known =
      proxyType == "http" || proxyType == "https" || proxyType == "socks5" || proxyType == "ntlm";
  return [proxyType, proxyAddr, known](dialOptions& o) {
    o.proxyType = proxyType;
    o.proxyAddr = proxyAddr;
    // An unknown type is still recorded in the options, but gets no hook.
    if (!known) return;
    // The strings are captured by value because the hook runs later, when the arguments of
    // WithProxy are gone.
    o.afterHooks.push_back(AfterHook{
        0, [proxyType, proxyAddr](ContextPtr ctx, StreamPtr conn, std::string addr) {
          return ProxyHook(proxyType, proxyAddr, std::move(ctx), std::move(conn), std::move(addr));
        }});
  };
}

}  // namespace trllib::net

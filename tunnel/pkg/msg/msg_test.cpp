/*
 * Pins down the message layer from both ends: the codes, numbers and exact JSON of the records,
 * and how the frame reader behaves on good, oversized, cut and unknown input. Helpers build v1
 * frames by hand, apart from the code under test, and ReadOne plays them through an in-memory
 * stream and reports what was left unread. One decoding test runs each body through the direct
 * reader and the JSON tree and demands the same outcome. The last tests cover V1ReadWriter and the
 * forwarding done by Conn.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string_view>
#include <tuple>

#include "common/async/testing.h"
#include "tunnel/pkg/msg/conn.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/msg/testing_stream.h"

namespace trl::msg {
namespace {

namespace asio = boost::asio;
using common::Task;
using common::testing::RunTask;
using testing::MemoryStream;

// A v1 frame is the code byte, the length as 8 bytes with the highest first, then the body. The
// length is a separate argument so that a test can state one that does not match the body.
std::string Frame(char type, std::string_view body, std::int64_t length) {
  std::string f(1, type);
  // Unsigned, so that -1 becomes eight 0xFF bytes and the shifts bring in zeros.
  const auto u = static_cast<std::uint64_t>(length);
  // Shifts run 56, 48 and so on down to 0, and the cast keeps the low 8 bits each time: length 2
  // gives seven zero bytes and 0x02.
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(u >> shift));
  f += body;
  return f;
}
std::string Frame(char type, std::string_view body) {
  return Frame(type, body, static_cast<std::int64_t>(body.size()));
}

std::string Body(const Message& m) { return trllib::msg::json::Marshal(m); }

TEST(Catalogue, EveryKindHasItsCodeAndV2IdAndRoundTrips) {
  struct Case {
    MessagePtr msg;
    char code;
    std::uint16_t v2;
    std::string_view name;
  };
  // A hand-written second copy of the catalogue: a new kind needs a row here, or it goes untested.
  const Case cases[] = {
      {std::make_shared<Login>(), 'o', 1, "Login"},
      {std::make_shared<LoginResp>(), '1', 2, "LoginResp"},
      {std::make_shared<NewProxy>(), 'p', 3, "NewProxy"},
      {std::make_shared<NewProxyResp>(), '2', 4, "NewProxyResp"},
      {std::make_shared<CloseProxy>(), 'c', 5, "CloseProxy"},
      {std::make_shared<NewWorkConn>(), 'w', 6, "NewWorkConn"},
      {std::make_shared<ReqWorkConn>(), 'r', 7, "ReqWorkConn"},
      {std::make_shared<StartWorkConn>(), 's', 8, "StartWorkConn"},
      {std::make_shared<NewVisitorConn>(), 'v', 9, "NewVisitorConn"},
      {std::make_shared<NewVisitorConnResp>(), '3', 10, "NewVisitorConnResp"},
      {std::make_shared<Ping>(), 'h', 11, "Ping"},
      {std::make_shared<Pong>(), '4', 12, "Pong"},
      {std::make_shared<UDPPacket>(), 'u', 13, "UDPPacket"},
      {std::make_shared<NatHoleVisitor>(), 'i', 14, "NatHoleVisitor"},
      {std::make_shared<NatHoleClient>(), 'n', 15, "NatHoleClient"},
      {std::make_shared<NatHoleResp>(), 'm', 16, "NatHoleResp"},
      {std::make_shared<NatHoleSid>(), '5', 17, "NatHoleSid"},
      {std::make_shared<NatHoleReport>(), '6', 18, "NatHoleReport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg->TypeName(), c.name);
    auto frame = Pack(*c.msg);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], c.code);
    EXPECT_EQ(V2TypeOf(*c.msg), c.v2);
    auto fresh = NewByV2Type(c.v2);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->TypeName(), c.name);
    // UnPack takes the code and the bare body, with no length bytes, hence Body and not the frame.
    auto back = MsgCtl().UnPack(static_cast<std::uint8_t>(c.code), Body(*c.msg));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)->TypeName(), c.name);
  }
  // 0 and 19 lie just outside the numbers 1 to 18; a kind added as 19 would need this bound moved.
  EXPECT_FALSE(NewByV2Type(0));
  EXPECT_FALSE(NewByV2Type(19));
}

TEST(Encoding, ReqWorkConnIsElevenBytes) {
  auto frame = Pack(ReqWorkConn{});
  ASSERT_TRUE(frame);
  // The explicit size 11 keeps the zero bytes; without it the string would end after "r".
  EXPECT_EQ(*frame, std::string("r\0\0\0\0\0\0\0\x02{}", 11));
}

TEST(Encoding, KeysInListedOrderEmptyOmittedNestedAlwaysWritten) {
  Login empty;
  EXPECT_EQ(Body(empty), R"({"client_spec":{}})");

  Login login;
  login.Version = "0.72.1";
  login.Hostname = "mac";
  login.Os = "darwin";
  login.Arch = "arm64";
  login.PrivilegeKey = "k";
  login.Timestamp = -5;
  // Given out of order and with special characters: the body must list "a&b" first and write &, <
  // and > as Unicode escapes.
  login.Metas = {{"zf_tunnel", "t"}, {"a&b", "<x>"}};
  login.PoolCount = 1;
  EXPECT_EQ(Body(login),
            R"({"version":"0.72.1","hostname":"mac","os":"darwin","arch":"arm64",)"
            R"("privilege_key":"k","timestamp":-5,"metas":{"a\u0026b":"\u003cx\u003e",)"
            R"("zf_tunnel":"t"},"client_spec":{},"pool_count":1})");

  NatHoleResp resp;
  resp.Sid = "s";
  EXPECT_EQ(Body(resp), R"({"sid":"s","detect_behavior":{}})");
  resp.DetectBehavior.CandidatePorts = {{1, 2}, {3, 0}};
  EXPECT_EQ(Body(resp),
            R"({"sid":"s","detect_behavior":{"candidate_ports":[{"from":1,"to":2},{"from":3}]}})");

  UDPPacket packet;
  // The bits of FF 00 61 split into the 6-bit values 63, 48, 1 and 33, which base64 writes as
  // "/wBh".
  packet.Content = {0xFF, 0x00, 'a'};
  // Present but blank, so its three keys appear, while the absent LocalAddr leaves no "l".
  packet.RemoteAddr = UDPAddr{};
  EXPECT_EQ(Body(packet), R"({"c":"/wBh","r":{"IP":"","Port":0,"Zone":""}})");

  StartWorkConn start;
  // These bytes are U+2028 and U+2029 in UTF-8, which the encoder must write as escapes. The
  // letter after the first group must not be a hex digit, or it would be taken into the escape.
  start.ProxyName = "p\xe2\x80\xa8q\xe2\x80\xa9";
  start.SrcPort = 65535;
  EXPECT_EQ(Body(start), R"({"proxy_name":"p\u2028q\u2029","src_port":65535})");
}

TEST(Decoding, KeysIgnoreCaseUnknownKeysIgnoredNullsAndTypeErrors) {
  Login login;
  // RUN_ID and Privilege_Key differ from the listed keys only in letter case, and "unknown" holds
  // a nested value that has to be skipped whole.
  ASSERT_TRUE(trllib::msg::json::Unmarshal(
      R"({"RUN_ID":"r1","Privilege_Key":"k","unknown":[1,{"x":2}],"metas":{"a":"1"},)"
      R"("client_spec":{"TYPE":"ssh-tunnel"},"pool_count":3,"hostname":null})",
      login));
  EXPECT_EQ(login.RunID, "r1");
  EXPECT_EQ(login.PrivilegeKey, "k");
  EXPECT_EQ(login.ClientSpec.Type, "ssh-tunnel");
  EXPECT_EQ(login.PoolCount, 3);
  EXPECT_EQ(login.Metas, (StringMap{{"a", "1"}}));

  // Each key is applied in turn, folded ones too; null clears a map.
  ASSERT_TRUE(
      trllib::msg::json::Unmarshal(R"({"run_id":"exact","Run_Id":"folded","metas":null})", login));
  EXPECT_EQ(login.RunID, "folded");  // later keys overwrite, as each is applied in turn
  EXPECT_TRUE(login.Metas.empty());

  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // A type error names the path to the member and the wanted type. The number itself is shown for
  // an integer target, as with 1.5, but not for the bool one.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"run_id\":", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type msg.Login"},
      {R"({"pool_count":"1"})",
       "json: cannot unmarshal string into Go struct field Login.pool_count of type int64"},
      {R"({"pool_count":1.5,"run_id":"still read"})",
       "json: cannot unmarshal number 1.5 into Go struct field Login.pool_count of type int64"},
      {R"({"client_spec":{"always_auth_pass":1}})",
       "json: cannot unmarshal number into Go struct field Login.client_spec.always_auth_pass of "
       "type bool"},
  };
  for (const auto& c : cases) {
    Login l;
    auto r = trllib::msg::json::Unmarshal(c.body, l);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A type error does not end decoding: the bad pool_count is reported, yet run_id after it is
  // still filled in. A failed call can thus leave a partly changed record.
  Login partial;
  EXPECT_FALSE(
      trllib::msg::json::Unmarshal(R"({"pool_count":1.5,"run_id":"still read"})", partial));
  EXPECT_EQ(partial.RunID, "still read");

  StartWorkConn start;
  auto r = trllib::msg::json::Unmarshal(R"({"src_port":65536})", start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "json: cannot unmarshal number 65536 into Go struct field StartWorkConn.src_port of "
            "type uint16");

  UDPPacket packet;
  ASSERT_TRUE(trllib::msg::json::Unmarshal(R"({"c":"/wBh","l":{"ip":"::1","port":53}})", packet));
  EXPECT_EQ(packet.Content, (Bytes{0xFF, 0x00, 'a'}));
  ASSERT_TRUE(packet.LocalAddr);
  EXPECT_EQ(packet.LocalAddr->IP, "::1");
  EXPECT_EQ(packet.LocalAddr->Port, 53);
  EXPECT_FALSE(packet.RemoteAddr);
}

// The direct reader of the work-connection messages against the JSON tree: for every body, the
// same result, the same error text and the same fields (a decode into a filled record, so that
// untouched fields show too); and the plain bodies a relay sends do take the direct path.
TEST(Decoding, DirectReaderMatchesTheTreeOnPlainOddAndMalformedBodies) {
  struct Case {
    std::string_view body;
    bool direct;  // read without the tree
  };
  using namespace std::string_view_literals;
  // The flag says which path takes the body, not whether it is valid: a false row may still decode
  // through the tree. The row with a zero byte needs its sv suffix, as a plain literal would be
  // cut at that byte.
  const Case cases[] = {
      // the plain form
      {R"({"proxy_name":"web","src_addr":"203.0.113.7","dst_addr":"198.51.100.1",)"
       R"("src_port":51234,"dst_port":443})",
       true},
      {" \t\r\n{ \"proxy_name\" : \"web\" ,\n\"dst_port\" : 0 } \n", true},
      {"{}", true},
      {"{ }", true},
      {R"({"error":"proxy [web] not found: <x> & 'y'"})", true},
      {R"({"src_port":65535,"proxy_name":""})", true},
      // valid, but for the tree to decide
      {R"({"Proxy_Name":"folded"})", false},
      {R"({"proxy_name":"first","proxy_name":"second"})", false},
      {R"({"proxy_name":"caf\u00e9 \/ \"q\""})", false},
      {"{\"proxy_name\":\"caf\xc3\xa9\"}", false},
      {"{\"proxy_name\":\"del\x7f\"}", false},
      {"\xef\xbb\xbf{\"proxy_name\":\"bom\"}", false},
      {R"({"src_port":null,"proxy_name":null})", false},
      {R"({"unknown":[1,{"x":2}],"proxy_name":"x"})", false},
      {R"({"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","proxy_name":"9"})",
       false},
      {R"({"src_port":1e2})", false},
      {R"({"src_port":80.0})", false},
      {R"({"src_port":-1})", false},
      {R"({"src_port":65536})", false},
      {R"({"src_port":1234567})", false},
      {R"({"src_port":18446744073709551616})", false},
      {R"({"src_port":"80"})", false},
      {R"({"proxy_name":5})", false},
      {R"({"proxy_name":true})", false},
      {R"({"proxy_name":{"a":"b"}})", false},
      {"[]", false},
      {"null", false},
      {R"("text")", false},
      // malformed
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"proxy_name":"x")", false},
      {R"({"proxy_name":"x",})", false},
      {R"({"proxy_name":"x"} trailing)", false},
      {R"({"proxy_name":"x"}})", false},
      {R"({"proxy_name" "x"})", false},
      {R"({proxy_name:"x"})", false},
      {R"({"proxy_name":"x\u"})", false},
      {"{\"proxy_name\":\"tab\there\"}", false},
      {"{\"proxy_name\":\"nul\0\"}"sv, false},
      {R"({"src_port":01})", false},
      {R"({"src_port":1.})", false},
      {R"({"src_port":1"dst_port":2})", false},
      {R"({,})", false},
  };
  // No member is left at its default, so a reader that wrongly clears one is caught as surely as
  // one that wrongly fills it.
  auto filled = [] {
    StartWorkConn m;
    m.ProxyName = "old";
    m.SrcAddr = "old-src";
    m.DstAddr = "old-dst";
    m.SrcPort = 7;
    m.DstPort = 8;
    m.Error = "old-error";
    return m;
  };
  // std::tie holds references, so fields(filled()) is good only inside the one expression; kept in
  // a variable it would refer to a destroyed record.
  auto fields = [](const StartWorkConn& m) {
    return std::tie(m.ProxyName, m.SrcAddr, m.DstAddr, m.SrcPort, m.DstPort, m.Error);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.body)));
    StartWorkConn probe = filled();
    EXPECT_EQ(probe.DecodeDirect(c.body), c.direct);
    if (!c.direct) {
      EXPECT_EQ(fields(probe), fields(filled()));  // untouched when refused
    }

    // Both records start out the same and are compared even after a failed decode, so partial
    // results must agree too.
    StartWorkConn via = filled();
    StartWorkConn tree = filled();
    auto r = trllib::msg::json::Unmarshal(c.body, via);
    auto t = trllib::msg::json::UnmarshalTree(c.body, tree);
    ASSERT_EQ(static_cast<bool>(r), static_cast<bool>(t));
    if (!r) {
      EXPECT_EQ(r.error().text(), t.error().text());
    }
    EXPECT_EQ(fields(via), fields(tree));

    ReqWorkConn req;
    auto rr = trllib::msg::json::Unmarshal(c.body, req);
    auto rt = trllib::msg::json::UnmarshalTree(c.body, req);
    ASSERT_EQ(static_cast<bool>(rr), static_cast<bool>(rt));
    if (!rr) {
      EXPECT_EQ(rr.error().text(), rt.error().text());
    }
  }
  // A work-connection request is read directly only when it has no members at all.
  ReqWorkConn req;
  EXPECT_TRUE(req.DecodeDirect(" {} "));
  EXPECT_FALSE(req.DecodeDirect(R"({"proxy_name":"web"})"));
  // Turned down by the direct reader just above, yet accepted here: the tree takes over and
  // ignores the unknown key.
  EXPECT_TRUE(trllib::msg::json::Unmarshal(R"({"proxy_name":"web"})", req));
  // Other kinds always take the tree.
  Login login;
  // Login does not set kDirectDecode, so even this plain body is refused.
  EXPECT_FALSE(login.DecodeDirect(R"({"run_id":"r"})"));
}

// Reads one message from `input` and reports it with what was left unread.
struct ReadOutcome {
  common::Result<MessagePtr> msg = MessagePtr{};
  std::size_t remaining = 0;
  std::size_t largest_read = 0;
};
// The stream lives only inside the coroutine, so its counters are copied to out before it ends.
ReadOutcome ReadOne(std::string input, std::size_t chunk = SIZE_MAX) {
  ReadOutcome out;
  RunTask([&](asio::io_context& io) -> Task<void> {
    MemoryStream s(io.get_executor(), input);
    s.read_chunk = chunk;
    out.msg = co_await ReadMsg(s);
    out.remaining = s.remaining();
    out.largest_read = s.largest_read;
  });
  return out;
}

TEST(Framing, LengthLimitIsCheckedBeforeTheBodyIsRead) {
  // The opening {"error":" is 10 characters and the closing "} is 2, so 10228 x's bring the body
  // to exactly 10240, the largest length allowed.
  const std::string exact_body = R"({"error":")" + std::string(10240 - 12, 'x') + R"("})";
  ASSERT_EQ(exact_body.size(), 10240u);
  auto ok = ReadOne(Frame('4', exact_body), 1000);
  ASSERT_TRUE(ok.msg) << ok.msg.error().text();
  EXPECT_EQ(As<Pong>(*ok.msg)->Error.size(), 10240u - 12);

  const std::string big(10241, ' ');
  auto over = ReadOne(Frame('4', big));
  ASSERT_FALSE(over.msg);
  EXPECT_EQ(over.msg.error().text(), "message length exceed the limit");
  EXPECT_EQ(over.remaining, big.size());  // no body byte consumed
  // The 8 length bytes are the biggest read so far, which shows that no body buffer was asked for.
  EXPECT_LE(over.largest_read, 8u);

  // No body follows, so a reader that went on to read one would report the end of input instead.
  auto huge = ReadOne(Frame('4', "", INT64_MAX));
  ASSERT_FALSE(huge.msg);
  EXPECT_EQ(huge.msg.error().text(), "message length exceed the limit");

  auto negative = ReadOne(Frame('4', "{}", -1));
  ASSERT_FALSE(negative.msg);
  EXPECT_EQ(negative.msg.error().text(), "message length error");
}

TEST(Framing, BadCodesTruncationAndEmptyBodies) {
  // Code 0 belongs to no kind. It must be refused before the length is read, which leaves 10 of
  // the 11 bytes.
  auto unknown = ReadOne(std::string("\0\0\0\0\0\0\0\0\x02{}", 11));
  ASSERT_FALSE(unknown.msg);
  EXPECT_EQ(unknown.msg.error().text(), "message type error");
  EXPECT_EQ(unknown.remaining, 10u);  // exactly the code byte was taken

  // The cuts fall inside the length (4 bytes), inside the body (15 = 1 + 8 + 6) and before the
  // code (nothing at all); each must count as end of input.
  for (std::string cut : {std::string("p\0\0\0", 4),
                          Frame('p', "{\"proxy_name\":\"x\"}").substr(0, 15), std::string()}) {
    auto r = ReadOne(cut, 3);
    ASSERT_FALSE(r.msg) << cut.size();
    EXPECT_TRUE(common::IsEOF(r.msg.error())) << r.msg.error().text();
  }

  // A zero-length body passes the framing, fails to decode and leaves the stream in step.
  RunTask([](asio::io_context& io) -> Task<void> {
    MemoryStream s(io.get_executor(), Frame('4', "") + Frame('4', R"({"error":"e"})"));
    auto first = co_await ReadMsg(s);
    // The CO_ASSERT forms are used here because the plain ASSERT macros end in a return, which a
    // coroutine does not allow.
    CO_ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "unexpected end of JSON input");
    auto second = co_await ReadMsg(s);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(As<Pong>(*second)->Error, "e");
  });
}

// A kind outside the catalogue.
struct Stray : Record<Stray> {
  static constexpr std::string_view kTypeName = "Stray";
  template <class S, class V>
  static void Fields(S&, V&) {}
};

TEST(Framing, ReadIntoAcrossKindsAndOneWritePerFrame) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto s = std::make_shared<MemoryStream>(
        io.get_executor(),
        Frame('2', R"({"proxy_name":"u.web","remote_addr":":80","error":"taken"})"));
    V1ReadWriter rw(s);
    StartWorkConn start;
    start.SrcPort = 7;
    // The frame is a NewProxyResp, but its code does not have to match the target: "proxy_name"
    // and "error" are filled, "remote_addr" is ignored and SrcPort keeps 7.
    auto r = co_await rw.ReadMsgInto(start);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(start.ProxyName, "u.web");
    EXPECT_EQ(start.Error, "taken");
    EXPECT_EQ(start.SrcPort, 7);

    NewWorkConn nwc;
    nwc.RunID = "run";
    CO_ASSERT_TRUE(co_await rw.WriteMsg(nwc));
    EXPECT_EQ(s->write_calls, 1);
    EXPECT_EQ(s->output, Frame('w', R"({"run_id":"run"})"));

    // A kind outside the catalogue is refused before anything is written.
    auto w = co_await rw.WriteMsg(Stray{});
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "message type error");
    EXPECT_EQ(s->write_calls, 1);
  });
}

// A network connection that carries a context, as the work-connection wrappers do.
class CarryingStream final : public common::Stream, public ContextCarrier {
 public:
  explicit CarryingStream(common::StreamPtr inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    inner_->AsyncReadSome(b, std::move(h));
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    inner_->AsyncWriteSome(b, std::move(h));
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  common::ContextPtr Context() const override { return ctx_; }
  // Kept here and not passed to inner_, so Conn finds its context on this wrapper.
  void WithContext(common::ContextPtr ctx) override { ctx_ = std::move(ctx); }

 private:
  common::StreamPtr inner_;
  common::ContextPtr ctx_ = common::Context::Background();
};

TEST(Conn, ForwardsToTheConnectionAndTheFraming) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto raw = std::make_shared<MemoryStream>(io.get_executor(), Frame('r', "{}"));
    // The same stream serves as connection and under the framing, so Close on conn and ReadMsg act
    // on one object.
    auto conn = Conn::New(raw, NewV1ReadWriter(raw));
    EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:2");
    auto m = co_await conn->ReadMsg();
    CO_ASSERT_TRUE(m);
    EXPECT_TRUE(As<ReqWorkConn>(*m));
    auto ctx = common::Context::WithCancel(common::Context::Background());
    conn->WithContext(ctx);  // the plain stream carries none: ignored
    EXPECT_EQ(conn->Context(), common::Context::Background());
    conn->Close();
    EXPECT_TRUE(raw->closed);

    auto carrying = Conn::New(std::make_shared<CarryingStream>(raw), NewV1ReadWriter(raw));
    carrying->WithContext(ctx);
    EXPECT_EQ(carrying->Context(), ctx);
  });
}

}  // namespace
}  // namespace trl::msg

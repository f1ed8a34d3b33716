/*
 * Checks the v2 framing layer byte for byte against in-memory streams, whose captured output,
 * write count and unread remainder show what each call did. The tests climb from the preface,
 * through single frames and streams cut short, to V2ReadWriter, which puts a message id and a JSON
 * body inside a kFrameMessage frame. Reads are judged by what they leave behind as well as by what
 * they return, because the next reader on the stream starts at that point.
 */
#include "tunnel/pkg/proto/wire/frame.h"

#include <gtest/gtest.h>

#include "common/async/testing.h"
#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/proto/wire/read_writer.h"
#include "tunnel/pkg/proto/wire/testing.h"

namespace trl::wire {
namespace {

namespace asio = boost::asio;
using common::Task;
using common::testing::RunTask;
using testing::FrameBytes;
using testing::Memory;

TEST(Preface, BytesAndTheFirstByteTellsV2FromEveryV1Code) {
  EXPECT_EQ(std::string(kPreface.begin(), kPreface.end()), std::string("TRL\0\x02\r\n", 7));
  EXPECT_TRUE(IsPrefaceStart('T'));
  // Every v1 frame starts with a catalogue type code: none of them may look like a preface.
  int codes = 0;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) {
    if (!msg::MsgCtl().New(static_cast<std::uint8_t>(b))) continue;
    ++codes;
    EXPECT_FALSE(IsPrefaceStart(static_cast<std::uint8_t>(b))) << b;
  }
  // Keeps the loop from passing with nothing checked: if New returned null for every byte, no
  // expectation above would have run.
  EXPECT_EQ(codes, 18);

  RunTask([](asio::io_context& io) -> Task<void> {
    auto out = Memory(io);
    CO_ASSERT_TRUE(co_await WritePreface(*out));
    EXPECT_EQ(out->output, std::string("TRL\0\x02\r\n", 7));
    EXPECT_EQ(out->write_calls, 1);

    // The relay reads the first byte itself, then the rest; the bytes after stay unread.
    auto in = Memory(io, out->output + "next");
    std::uint8_t first = 0;
    // This read takes one byte out of the stream, so ReadPreface gets it as an argument and reads
    // only the other six. Of the 11 input bytes, the 4 of "next" remain.
    CO_ASSERT_TRUE(co_await common::ReadSome(*in, asio::buffer(&first, 1)));
    CO_ASSERT_TRUE(IsPrefaceStart(first));
    auto r = co_await ReadPreface(*in, first);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(in->remaining(), 4u);

    // Without a first byte, ReadPreface takes all seven from the stream itself.
    auto whole = Memory(io, out->output);
    EXPECT_TRUE(co_await ReadPreface(*whole));
    // A v1 protocol byte further in (here version 1) is not our preface.
    auto other = co_await ReadPreface(*Memory(io, std::string("TRL\0\x01\r\n", 7)));
    CO_ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), kErrInvalidPreface);
    // "TRL" is a correct beginning, so the error must report the early end and not a wrong
    // preface.
    auto cut = co_await ReadPreface(*Memory(io, "TRL"));
    CO_ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "unexpected EOF");
  });
}

TEST(Frame, HeaderLayoutAndTwoWriteCalls) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto out = Memory(io);
    CO_ASSERT_TRUE(co_await WriteFrame(*out, 0x1234, "abc"));
    // The type is big-endian and the eighth header byte holds the length 3. The literal is split
    // after \x03 because a, b and c are hex digits and would be read as part of the escape. The
    // explicit size, 8 + 3 = 11, keeps the zero bytes from ending the string.
    EXPECT_EQ(out->output, std::string("\x12\x34\0\0\0\0\0\x03"
                                       "abc",
                                       11));
    EXPECT_EQ(out->write_calls, 2);

    // The largest payload passes both ways; an empty one is the header alone.
    const std::string big(kMaxFramePayload, 'x');
    auto out2 = Memory(io);
    CO_ASSERT_TRUE(co_await WriteFrame(*out2, kFrameMessage, big));
    CO_ASSERT_TRUE(co_await WriteFrame(*out2, kFrameServerHello, ""));
    // Two writes for the large frame and one for the empty frame, which has no payload to send.
    EXPECT_EQ(out2->write_calls, 3);
    auto in = Memory(io, out2->output + "tail");
    auto f = co_await ReadFrame(*in);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->type, kFrameMessage);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
    EXPECT_TRUE(f->payload == big);
    auto empty = co_await ReadFrame(*in);
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, kFrameServerHello);
    EXPECT_EQ(empty->payload, "");
    // Never a byte beyond the frame: what follows belongs to the next layer.
    EXPECT_EQ(in->remaining(), 4u);
  });
}

TEST(Frame, EndOfStreamBeforeInsideHeaderAndInsidePayload) {
  struct Case {
    std::string input;
    std::string want;
    bool is_eof;
  };
  // Only an end before the first header byte is a plain "EOF". The others stop after 4 of 8 header
  // bytes, after a header that promises 10 bytes, and after 3 of those 10.
  const Case cases[] = {
      {"", "EOF", true},
      {std::string("\0\x10\0\0", 4), "unexpected EOF", true},
      {FrameBytes(kFrameMessage, 0, 10, ""), "unexpected EOF", true},
      {FrameBytes(kFrameMessage, 0, 10, "abc"), "unexpected EOF", true},
  };
  for (const auto& c : cases) {
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto r = co_await ReadFrame(*Memory(io, c.input));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want) << c.input.size();
      // IsEOF holds for both texts, so a caller that must tell a clean close from a cut frame
      // cannot rely on it alone.
      EXPECT_EQ(common::IsEOF(r.error()), c.is_eof);
    });
  }
}

TEST(V2ReadWriter, MessageFrameIsIdThenJsonBody) {
  RunTask([](asio::io_context& io) -> Task<void> {
    auto out = Memory(io);
    V2ReadWriter rw(out);
    CO_ASSERT_TRUE(co_await rw.WriteMsg(msg::ReqWorkConn{}));
    // Id 7 takes two big-endian bytes, and a message with no fields still has the body {}.
    EXPECT_EQ(out->output, FrameBytes(kFrameMessage, std::string("\0\x07{}", 4)));
    EXPECT_EQ(out->write_calls, 2);

    msg::Login login;
    login.Version = "0.72.1";
    login.User = "u<&>";
    login.PoolCount = 1;
    // Emptied so that the offsets below count from this frame: the id sits at 8, after the header,
    // and the body at 10.
    out->output.clear();
    CO_ASSERT_TRUE(co_await rw.WriteMsg(login));
    // The same JSON body as v1 carries.
    EXPECT_EQ(out->output.substr(10), trllib::msg::json::Marshal(login));
    EXPECT_EQ(out->output.substr(8, 2), std::string("\0\x01", 2));
  });
}

TEST(V2ReadWriter, EveryCatalogueKindTravelsUnderItsV2Id) {
  // The v2 ids run from 1 to 18 without a gap; a missing one stops the test at ASSERT_TRUE(m).
  for (std::uint16_t id = 1; id <= 18; ++id) {
    msg::MessagePtr m = msg::NewByV2Type(id);
    ASSERT_TRUE(m);
    SCOPED_TRACE(m->TypeName());
    auto payload = PackMessage(*m);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->substr(0, 2), testing::Be16(id));
    auto back = UnpackMessage(*payload);
    ASSERT_TRUE(back) << back.error().text();
    // The messages are default-built, so this compares the kind only; field values are checked in
    // the next test.
    EXPECT_EQ((*back)->TypeName(), m->TypeName());
  }
}

TEST(V2ReadWriter, ReadsMessagesAndStaysInStepAfterABadBody) {
  RunTask([](asio::io_context& io) -> Task<void> {
    msg::NewProxyResp resp;
    resp.ProxyName = "u.web";
    resp.Error = "taken";
    auto good = PackMessage(resp);
    CO_ASSERT_TRUE(good);
    // Four frames: a good one, one whose body is cut after "{", the good one again, and one that
    // sets only proxy_name.
    const std::string input =
        FrameBytes(kFrameMessage, *good) + FrameBytes(kFrameMessage, std::string("\0\x04{", 3)) +
        FrameBytes(kFrameMessage, *good) +
        FrameBytes(kFrameMessage, std::string("\0\x04{\"proxy_name\":\"a\"}", 20));
    auto in = Memory(io, input);
    in->read_chunk = 3;  // the reader must assemble frames from short reads
    V2ReadWriter rw(in);

    auto m = co_await rw.ReadMsg();
    CO_ASSERT_TRUE(m);
    // ReadMsg returns a base pointer. The cast checks the concrete kind, and got stays valid only
    // while m owns the message.
    auto* got = dynamic_cast<msg::NewProxyResp*>(m->get());
    CO_ASSERT_TRUE(got != nullptr);
    EXPECT_EQ(got->ProxyName, "u.web");
    EXPECT_EQ(got->Error, "taken");

    // A body that does not decode is the decoder's error; the frame was consumed.
    auto bad = co_await rw.ReadMsg();
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "unexpected end of JSON input");

    msg::NewProxyResp into;
    // Succeeds only if the failed read above stopped exactly at the frame boundary.
    CO_ASSERT_TRUE(co_await rw.ReadMsgInto(into));
    EXPECT_EQ(into.ProxyName, "u.web");

    // A shorter frame after a longer one: the reused buffer holds this payload only.
    msg::NewProxyResp again;
    auto r = co_await rw.ReadMsgInto(again);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(again.ProxyName, "a");
    EXPECT_EQ(again.Error, "");
    EXPECT_EQ(in->remaining(), 0u);
    auto end = co_await rw.ReadMsg();
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(common::IsEOF(end.error()));
  });
}

}  // namespace
}  // namespace trl::wire

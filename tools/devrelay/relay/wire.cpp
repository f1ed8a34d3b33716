#include "tools/devrelay/relay/wire.h"

#include "tunnel-lib/crypto/crypto.h"
#include "tunnel/pkg/msg/ctl.h"

namespace devrelay::relay {

namespace asio = boost::asio;
namespace msg = trl::msg;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;

namespace {

Task<Result<Frame>> ReadFrame(common::Stream& s) {
  std::uint8_t head[9];
  if (auto r = co_await common::ReadFull(s, asio::buffer(head)); !r) co_return r.error();
  std::uint64_t len = 0;
  for (int i = 1; i < 9; ++i) len = (len << 8) | head[i];
  if (static_cast<std::int64_t>(len) < 0 || len > msg::kMaxMsgLength) {
    co_return Error("message length error");
  }
  Frame f{head[0], std::string(len, '\0')};
  if (len > 0) {
    if (auto r = co_await common::ReadFull(s, asio::buffer(f.body)); !r) co_return r.error();
  }
  co_return f;
}

class V1Wire final : public Wire {
 public:
  Task<Result<Frame>> ReadFirst(common::Stream& s) override { return ReadFrame(s); }
  Task<Result<Frame>> Read(common::Stream& s) override { return ReadFrame(s); }
  Result<std::string> Pack(const trllib::msg::json::Message& m) override { return msg::Pack(m); }

  Task<Result<StreamPtr>> AnswerLogin(StreamPtr control, const msg::Login& login,
                                      const msg::LoginResp& resp, std::string_view token) override {
    auto packed = msg::Pack(resp);
    if (!packed) co_return packed.error();
    if (auto w = co_await common::WriteAll(*control, asio::buffer(*packed)); !w) {
      co_return w.error();
    }
    if (!resp.Error.empty() || login.ClientSpec.Type == "ssh-tunnel") co_return control;
    co_return trllib::crypto::NewCryptoReadWriter(control, token);
  }
};

}  // namespace

std::unique_ptr<Wire> NewV1Wire() { return std::make_unique<V1Wire>(); }

}  // namespace devrelay::relay

// ReadWriter: anything that reads and writes whole messages. V1ReadWriter does so over a byte
// stream with the v1 frame.
//
// A ReadWriter has no lock: at most one task reads and at most one task writes at a time. It
// shares ownership of its stream; closing is the business of whoever owns the connection.
#pragma once

#include <memory>

#include "common/async/stream.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::msg {

class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  // The next message, as a fresh record of its kind.
  virtual common::Task<common::Result<MessagePtr>> ReadMsg() = 0;
  // The next message decoded into `target`, whatever its kind.
  virtual common::Task<common::Result<void>> ReadMsgInto(Message& target) = 0;
  virtual common::Task<common::Result<void>> WriteMsg(const Message& m) = 0;
};

class V1ReadWriter final : public ReadWriter {
 public:
  explicit V1ReadWriter(common::StreamPtr stream) : stream_(std::move(stream)) {}

  common::Task<common::Result<MessagePtr>> ReadMsg() override;
  common::Task<common::Result<void>> ReadMsgInto(Message& target) override;
  common::Task<common::Result<void>> WriteMsg(const Message& m) override;

  const common::StreamPtr& stream() const { return stream_; }

 private:
  common::StreamPtr stream_;
};

inline std::shared_ptr<ReadWriter> NewV1ReadWriter(common::StreamPtr stream) {
  return std::make_shared<V1ReadWriter>(std::move(stream));
}

}  // namespace trl::msg

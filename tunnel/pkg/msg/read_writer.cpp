/*
 * Forwards each call to the free function of the same name.
 */
#include "tunnel/pkg/msg/read_writer.h"

#include "tunnel/pkg/msg/ctl.h"

namespace trl::msg {

common::Task<common::Result<MessagePtr>> V1ReadWriter::ReadMsg() {
  // This copy keeps the stream alive if the object dies mid-read.
  auto keep = stream_;
  co_return co_await msg::ReadMsg(*keep);
}

common::Task<common::Result<void>> V1ReadWriter::ReadMsgInto(Message& target) {
  auto keep = stream_;
  co_return co_await msg::ReadMsgInto(*keep, target);
}

// `m` is captured by reference: it must outlive the task.
common::Task<common::Result<void>> V1ReadWriter::WriteMsg(const Message& m) {
  auto keep = stream_;
  co_return co_await msg::WriteMsg(*keep, m);
}

}  // namespace trl::msg

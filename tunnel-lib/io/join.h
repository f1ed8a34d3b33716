// Join: pipes two connections into each other until either side ends.
#pragma once

#include <cstdint>
#include <vector>

#include "common/async/stream.h"
#include "common/error.h"

namespace trllib::io {

struct JoinResult {
  std::int64_t in_count = 0;          // bytes copied into the first connection
  std::int64_t out_count = 0;         // bytes copied into the second connection
  std::vector<common::Error> errors;  // copy errors; a normal end of stream is none
};

// Copies c2 -> c1 and c1 -> c2 on two tasks, each reading into a pooled 16384-byte buffer. A copy
// from a stream that can wait for data without a buffer (Stream::CanWaitReadable) holds a buffer
// only while there is something to copy, so an idle joined connection costs no buffer on that
// side, and while its reads fill the buffer it moves up to a larger one of its own (a little
// under 64 KiB, so that a read leaves with the tunnel's frame headers in one write). When
// either copy ends, for whatever reason, it closes both connections, which ends the other copy
// too.
// Completes when both copies have ended. Both connections must be on the same executor.
common::Task<JoinResult> Join(common::StreamPtr c1, common::StreamPtr c2);

}  // namespace trllib::io

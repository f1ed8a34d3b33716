// Error codes of the stream wrappers (encrypted, compressed and rate-limited streams).
//
// A wrapper completes its operations with boost::system::error_code like every Stream; these are
// the codes of its own failures, in a category whose messages are the texts callers see
// (common::Error::FromCode turns them into errors with that text).
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace trllib::io {

enum class Errc {
  kUnexpectedEOF = 1,  // "unexpected EOF": the stream ended inside a unit of this layer
  kCorrupt,            // "snappy: corrupt input"
  kUnsupported,        // "snappy: unsupported input"
  kCipher,             // "cipher failure"
  kRecycled,           // "use of recycled stream"
};

const boost::system::error_category& Category();
boost::system::error_code MakeErrorCode(Errc e);
// A code whose message is `text`. Texts are kept for the life of the process, so use this only
// for a small set of distinct texts.
boost::system::error_code MakeErrorCode(const std::string& text);

}  // namespace trllib::io

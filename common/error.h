// Error values shared by every module.
//
// An `Error` carries the text a user or peer sees, optionally a kind by which callers recognise
// it (compare by identity of the `ErrorKind` object), optionally the system error code it came
// from, and optionally the inner error it wraps. Fallible functions return `Result<T>`.
//
// Errors are cheap to copy (the inner chain is shared and immutable) and safe to pass between
// threads.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace common {

// A kind is identified by the address of one static instance, e.g.
//   inline constexpr common::ErrorKind kErrNoRoute{"no route"};
struct ErrorKind {
  const char* name;
};

// Kinds that several modules share.
inline constexpr ErrorKind kErrCanceled{"canceled"};
inline constexpr ErrorKind kErrTimeout{"timeout"};
inline constexpr ErrorKind kErrEOF{"EOF"};
inline constexpr ErrorKind kErrClosed{"closed"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, const ErrorKind* kind = nullptr)
      : text_(std::move(text)), kind_(kind) {}

  // An error from a system or Asio error code; the text is the code's message unless given.
  // End of stream maps to kErrEOF, cancellation to kErrCanceled, time-outs to kErrTimeout.
  static Error FromCode(const boost::system::error_code& ec, std::string text = {});

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  const ErrorKind* kind() const { return kind_; }
  const boost::system::error_code& code() const { return code_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(const ErrorKind& kind) const;
  // The innermost error of the chain that has the kind, or null.
  const Error* Find(const ErrorKind& kind) const;

  Error& WithKind(const ErrorKind& kind) {
    kind_ = &kind;
    return *this;
  }

  friend Error Wrap(std::string_view prefix, Error inner);
  friend Error WrapText(std::string text, Error inner);

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  boost::system::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: inner text", keeping the inner error retrievable (Go's fmt.Errorf("prefix: %w")).
Error Wrap(std::string_view prefix, Error inner);
// An error with the given full text that wraps `inner` (for a %w that is not at the end).
Error WrapText(std::string text, Error inner);

inline bool IsCanceled(const Error& e) { return e.Is(kErrCanceled); }
inline bool IsEOF(const Error& e) { return e.Is(kErrEOF); }
inline bool IsTimeout(const Error& e) { return e.Is(kErrTimeout); }

template <class T>
using Result = boost::system::result<T, Error>;

// Found by boost::system::result::value() when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace common

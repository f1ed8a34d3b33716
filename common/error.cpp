/*
 * Builds errors from system codes and chains them by wrapping, each wrapper holding its inner
 * error through a shared const pointer. A kind stays on the error that set it and is looked up
 * along the chain, while the code is copied outward.
 */
#include "common/error.h"

#include <boost/asio/error.hpp>
#include <stdexcept>

namespace common {

Error Error::FromCode(const boost::system::error_code& ec, std::string text) {
  namespace ae = boost::asio::error;
  const ErrorKind* kind = nullptr;
  if (ec == ae::eof) {
    kind = &kErrEOF;
    if (text.empty()) text = "EOF";
  } else if (ec == ae::operation_aborted) {
    kind = &kErrCanceled;
  } else if (ec == ae::timed_out) {
    kind = &kErrTimeout;
  }
  // Any other code leaves `kind` null and is recognised by code() alone.
  Error e(text.empty() ? ec.message() : std::move(text), kind);
  e.code_ = ec;
  return e;
}

bool Error::Is(const ErrorKind& kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(const ErrorKind& kind) const {
  const Error* found = nullptr;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // No early return: a later match lies deeper and replaces the outer one.
    if (e->kind_ == &kind) found = e;
  }
  return found;
}

Error Wrap(std::string_view prefix, Error inner) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.text_.size());
  text.append(prefix).append(": ").append(inner.text_);
  return WrapText(std::move(text), std::move(inner));
}

Error WrapText(std::string text, Error inner) {
  Error e(std::move(text));
  // Copied before `inner` is moved into the shared cause.
  e.code_ = inner.code_;
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace common

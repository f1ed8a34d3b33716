#include "tunnel-lib/io/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "tunnel-lib/pool/buf.h"

namespace trllib::io {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct CopyResult {
  std::int64_t count = 0;
  std::optional<common::Error> error;
};

common::Task<CopyResult> Pipe(common::StreamPtr to, common::StreamPtr from) {
  CopyResult r;
  pool::Buf buf = pool::GetBuf(16 * 1024);
  for (;;) {
    auto n = co_await common::ReadSome(*from, boost::asio::buffer(buf));
    if (!n) {
      if (!common::IsEOF(n.error())) r.error = n.error();
      break;
    }
    auto w = co_await common::WriteAll(*to, boost::asio::buffer(buf.data(), *n));
    if (!w) {
      r.error = w.error();
      break;
    }
    r.count += static_cast<std::int64_t>(*n);
  }
  to->Close();
  from->Close();
  pool::PutBuf(buf);
  co_return r;
}

}  // namespace

common::Task<JoinResult> Join(common::StreamPtr c1, common::StreamPtr c2) {
  auto [in, out] = co_await (Pipe(c1, c2) && Pipe(c2, c1));
  JoinResult result;
  result.in_count = in.count;
  result.out_count = out.count;
  for (auto* e : {&in.error, &out.error}) {
    if (*e) result.errors.push_back(std::move(**e));
  }
  co_return result;
}

}  // namespace trllib::io

// kTuple: the completion token of coroutine code that takes Asio's results as values.
//
//   auto [ec, n] = co_await stream.async_read_some(buffer, common::kTuple);
//
// A failed operation hands back its error code instead of throwing, so the code turns it into
// an Error at the module boundary. A constant; usable from any thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace common

// Hooks that let Beast's WebSocket stream run over a common::StreamHandle: closing the socket
// and the teardown after a close frame both close the erased stream. Found by argument-
// dependent lookup, so include this header wherever a websocket::stream<StreamHandle> is used.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/async/stream_handle.h"

namespace common {

inline void beast_close_socket(StreamHandle& handle) { handle.stream().Close(); }

inline void teardown(boost::beast::role_type, StreamHandle& handle, boost::beast::error_code& ec) {
  handle.stream().Close();
  ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, StreamHandle& handle, TeardownHandler&& handler) {
  handle.stream().Close();
  boost::asio::post(handle.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::beast::error_code{});
  });
}

}  // namespace common

// Small HTTP helpers shared by the relay's three listeners (edge, public entry, admin).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/stream.h"

namespace devrelay {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response TextResponse(const Request& req, http::status status, std::string body,
                      std::string_view content_type);
Response JsonResponse(const Request& req, http::status status, const nlohmann::json& body);
// {"error": message}
Response ErrorResponse(const Request& req, http::status status, std::string_view message);

// The target without its query, and one query parameter (not percent-decoded: tests pass
// plain names and numbers).
std::string_view PathOf(std::string_view target);
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

// The "Host" header's name without a port, in lower case.
std::string HostOf(std::string_view host_header);

// Accepts connections until the acceptor is closed, handing each socket to `on_connection`.
common::Task<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                              std::function<void(boost::asio::ip::tcp::socket)> on_connection);

// Opens a listener on a loopback address "host:port" (port 0: any free port).
common::Result<boost::asio::ip::tcp::acceptor> ListenLoopback(boost::asio::any_io_executor ex,
                                                              const std::string& address);

}  // namespace devrelay

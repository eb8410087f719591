// HTTP pieces shared by the router and the handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "protocol/secret.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace crossprobe::rendezvous {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
// Answers may carry a ticket (bearer token, nonce): their body is wiped when
// it is released.
using WipingStringBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using HttpResponse = http::response<WipingStringBody>;

// What the serving loop tells a handler about the request's connection.
struct RequestContext {
  boost::asio::ip::tcp::endpoint client;
  // Completes once the client has closed or reset its connection; a handler
  // that waits long races its wait against it. Cancelling the returned wait
  // is allowed.
  std::function<boost::asio::awaitable<void>()> client_gone;
};

// The JSON error answer of the API: {"code":...,"message":...}.
HttpResponse error_response(http::status status, std::string_view code, std::string_view message);

// A short plain-text answer of the HTTP layer itself.
HttpResponse plain_text_response(http::status status, std::string_view body);

// An answer with a JSON body.
HttpResponse json_response(http::status status, std::string_view body);

HttpResponse empty_response(http::status status);

// GET /v1/ping.
HttpResponse handle_ping();

}  // namespace crossprobe::rendezvous

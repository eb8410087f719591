// The WebSocket upgrade checks of the signaling route, run on the request
// before any hub work and before the handshake is accepted, in a fixed order:
// the first check that fails gives the answer.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace crossprobe::signaling {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct UpgradeRefusal {
  boost::beast::http::status status;
  std::string_view body;
};

std::optional<UpgradeRefusal> check_websocket_upgrade(const HttpRequest& req);

// The WebSocket library runs checks of its own when it accepts a request,
// stricter than these (token lists in "Connection" and "Upgrade", a key of
// at most 24 characters, a "Host" header). So that these checks alone
// decide, the library is handed a request that meets its own, made from one
// that passed these, and its answer is given the accept value of the
// client's real key.
HttpRequest request_for_websocket_library(const HttpRequest& req);

// The "Sec-WebSocket-Accept" value for a client's key: the base64 form of
// the SHA-1 digest of the key followed by the protocol's fixed GUID.
std::string websocket_accept_value(std::string_view key);

// A plain-text answer ("text/plain; charset=utf-8").
HttpResponse plain_text_answer(boost::beast::http::status status, std::string_view body,
                               unsigned version, bool keep_alive);

}  // namespace crossprobe::signaling

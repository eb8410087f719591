// The WebSocket upgrade checks of the signaling route, run on the request
// before any hub work and before the handshake is accepted, in a fixed order:
// the first check that fails gives the answer.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string_view>

namespace crossprobe::signaling {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct UpgradeRefusal {
  boost::beast::http::status status;
  std::string_view body;
};

std::optional<UpgradeRefusal> check_websocket_upgrade(const HttpRequest& req);

// A plain-text answer ("text/plain; charset=utf-8").
HttpResponse plain_text_answer(boost::beast::http::status status, std::string_view body,
                               unsigned version, bool keep_alive);

}  // namespace crossprobe::signaling

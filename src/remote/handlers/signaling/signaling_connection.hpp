// The signaling WebSocket: the upgrade of an admitted request (checks, query,
// join), and the task that serves one joined connection: it writes every
// frame of the connection's outbound queue to its client, and reads the
// client's messages, limits their rate and size, checks them against the
// connection's session and role, relays peer messages and turns transport
// statuses into session-state frames for both members.
#pragma once

#include "protocol/signaling_messages.hpp"
#include "remote/handlers/signaling/frame_gate.hpp"
#include "remote/handlers/signaling/upgrade_checks.hpp"
#include "remote/signaling/hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace crossprobe::signaling {

using WebSocket = boost::beast::websocket::stream<FrameGate>;

// The WebSocket layer's limits on one message and on one frame; the
// signaling rule of 262,144 bytes per text message is checked on top of them.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kWebSocketFrameLimit = 16 * 1024 * 1024;

// A refused upgrade: the status and the plain-text body.
struct UpgradeRefused {
  boost::beast::http::status status;
  std::string body;
};

// Runs the upgrade checks, decodes the query and joins the hub. On success
// the connection is joined; the caller must then accept the WebSocket with
// accept_signaling_websocket, which leaves the hub again if that fails.
boost::asio::awaitable<std::variant<UpgradeRefused, SignalingConnection>> handle_signaling_upgrade(
    const HttpRequest& req, const SignalingHub& hub);

// Completes the WebSocket handshake on the request's connection and runs the
// connection until it ends; it has left the hub when this returns.
boost::asio::awaitable<void> accept_signaling_websocket(boost::beast::tcp_stream stream,
                                                        HttpRequest req, SignalingConnection conn);

// Serves one joined, upgraded connection until it ends, then leaves the hub.
boost::asio::awaitable<void> run_signaling_connection(WebSocket& ws, SignalingConnection conn);

// The "ERROR" frame of a connection; the session id is always the
// connection's own.
SignalingOutbound send_signaling_error(std::string_view session_id, std::string_view code,
                                       std::string_view message);

}  // namespace crossprobe::signaling

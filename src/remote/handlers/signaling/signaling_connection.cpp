#include "remote/handlers/signaling/signaling_connection.hpp"

#include "remote/handlers/signaling/message_rate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>

namespace crossprobe::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

SignalingOutbound send_signaling_error(std::string_view session_id, std::string_view code,
                                       std::string_view message) {
  return SignalingOutbound::error(std::string(session_id), std::string(code),
                                  std::string(message));
}

asio::awaitable<std::variant<UpgradeRefused, SignalingConnection>> handle_signaling_upgrade(
    const HttpRequest& req, const SignalingHub& hub) {
  if (auto refused = check_websocket_upgrade(req)) {
    co_return UpgradeRefused{refused->status, std::string(refused->body)};
  }
  auto query = decode_signaling_query(req.target());
  if (!query) {
    co_return UpgradeRefused{http::status::bad_request,
                             signaling_query_rejection_body(query.error())};
  }
  auto joined = co_await join_session(hub, std::move(query->session_id), query->role);
  if (!joined) co_return UpgradeRefused{http::status::conflict, hub_error_text(joined.error())};
  co_return std::move(*joined);
}

namespace {

// What the reading and the writing half of one connection share. Both run
// on the connection's strand, one step at a time.
struct Connection {
  WebSocket& ws;
  SignalingConnection& conn;
  MessageRateWindow window;
  bool rate_exceeded = false;
  bool closed = false;

  // Ends the socket, so that whichever half is still waiting on it stops.
  void close_socket() {
    if (closed) return;
    closed = true;
    beast::get_lowest_layer(ws).close();
  }

  void push_error(std::string_view code, std::string_view message, bool ends = false) {
    OutboundFrame f = outbound_frame_of(send_signaling_error(conn.session_id, code, message));
    f.ends_connection = ends;
    conn.receiver.push_local(std::move(f));
  }

  // Every message counts, whatever its kind; the one past the limit is not
  // recorded and not handled, and the connection ends after telling why.
  bool count_message() {
    if (rate_exceeded) return false;
    if (window.admit(std::chrono::steady_clock::now())) return true;
    rate_exceeded = true;
    push_error("RATE_LIMITED", "信令消息速率超过连接上限", true);
    return false;
  }
};

bool role_may_send(SignalingRole role, const SignalingMessage& m) {
  if (m.is<SignalingMessage::Offer>() || m.is<SignalingMessage::Heartbeat>()) {
    return role == SignalingRole::Controller;
  }
  if (m.is<SignalingMessage::Answer>()) return role == SignalingRole::Host;
  return true;  // ICE candidates and CLOSE from either side
}

// Handles one text message; true when the connection ends after it.
asio::awaitable<bool> handle_text(Connection& c, std::string_view text) {
  if (text.size() > kMaxSignalingMessageBytes) {
    c.push_error("MESSAGE_TOO_LARGE", "信令消息超过大小上限");
    co_return false;
  }
  auto inbound = deserialize_signaling_inbound(text);
  if (!inbound) {
    c.push_error("INVALID_MESSAGE", "信令消息格式无效");
    co_return false;
  }
  const SignalingConnection& conn = c.conn;
  if (auto message = inbound->to_signaling_message()) {
    if (message->session_id() != conn.session_id) {
      c.push_error("INVALID_STATE", "信令消息不属于当前 WebSocket 会话");
      co_return false;
    }
    if (!role_may_send(conn.role, *message)) {
      c.push_error("INVALID_STATE", "当前角色不能发送该信令消息");
      co_return false;
    }
    const bool is_close = message->is<SignalingMessage::Close>();
    auto relayed = co_await relay_to_peer(*conn.hub, conn.session_id, conn.role,
                                          SignalingOutbound::relayed(std::move(*message)));
    if (!relayed) {
      c.push_error("INVALID_STATE", hub_error_text(relayed.error()));
      co_return false;
    }
    co_return is_close;
  }
  auto status = inbound->to_transport_status();
  if (!status) co_return false;
  if (status->session_id != conn.session_id) {
    c.push_error("INVALID_STATE", "传输状态不属于当前 WebSocket 会话");
    co_return false;
  }
  TransportSignalingState state = TransportSignalingState::Connected;
  std::optional<TransportPath> path;
  switch (status->status) {
    case TransportStatus::DirectConnected: path = TransportPath::Direct; break;
    case TransportStatus::RelayConnected: path = TransportPath::Relay; break;
    case TransportStatus::DirectFailed:
      if (conn.role == SignalingRole::Host) {
        c.push_error("INVALID_STATE", "当前角色不能报告该传输状态");
        co_return false;
      }
      state = TransportSignalingState::RelayPending;
      break;
  }
  co_await broadcast_to_session(*conn.hub, conn.session_id,
                                SignalingOutbound::session_state(conn.session_id, state, path));
  co_return false;
}

asio::awaitable<void> read_half(Connection& c) {
  c.ws.control_callback([&c](websocket::frame_type, beast::string_view) { c.count_message(); });
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await c.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // Past the limit the connection only waits for its last frame to go out.
    if (c.rate_exceeded) break;
    if (ec) {
      c.close_socket();
      break;
    }
    if (!c.count_message()) break;
    if (!c.ws.got_text()) continue;  // binary messages are dropped
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (co_await handle_text(c, text)) {
      c.close_socket();
      break;
    }
  }
  if (!c.rate_exceeded) c.conn.receiver.stop();
}

asio::awaitable<void> write_half(Connection& c) {
  // A client that stops reading holds a write up; once its queue has passed
  // the bound (or the reading half has ended) the socket is closed, which
  // ends that write.
  c.conn.receiver.attach_writer(co_await asio::this_coro::executor, [&c] { c.close_socket(); });
  // Everything queued is taken in one step, then written in order.
  OutboundBatch batch;
  while (co_await c.conn.receiver.take(batch)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      c.ws.text(true);
      auto [ec, n] = co_await c.ws.async_write(asio::buffer(batch.text(i)),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec || batch.ends_connection(i)) {
        c.close_socket();
        co_return;
      }
    }
  }
  c.close_socket();
}

}  // namespace

asio::awaitable<void> run_signaling_connection(WebSocket& ws, SignalingConnection conn) {
  Connection c{ws, conn, MessageRateWindow{}};
  // Each half ends the other: the writer by closing the socket under the
  // reader, the reader by stopping the queue under the writer (and closing
  // the socket, which also ends a write that a stalled client holds up).
  co_await (read_half(c) && write_half(c));
  co_await leave_session(*conn.hub, conn.session_id, conn.role, conn.connection_id);
}

asio::awaitable<void> accept_signaling_websocket(beast::tcp_stream stream, HttpRequest req,
                                                 SignalingConnection conn) {
  WebSocket ws(std::move(stream));
  ws.read_message_max(kWebSocketMessageLimit);
  // One frame per message, as clients of this channel expect to read them.
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Joined, but never switched: give the slot back, or the role stays
    // taken for this session as long as the server runs.
    co_await leave_session(*conn.hub, conn.session_id, conn.role, conn.connection_id);
    co_return;
  }
  co_await run_signaling_connection(ws, std::move(conn));
}

}  // namespace crossprobe::signaling

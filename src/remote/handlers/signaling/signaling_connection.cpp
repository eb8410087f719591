#include "remote/handlers/signaling/signaling_connection.hpp"

#include "remote/handlers/signaling/message_rate.hpp"
#include "remote/signaling/kept_buffer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace crossprobe::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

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
  Connection(WebSocket& ws, SignalingConnection& conn)
      : ws(ws), conn(conn), answers_out(ws.get_executor()) {
    answers_out.expires_at(asio::steady_timer::time_point::max());
  }

  WebSocket& ws;
  SignalingConnection& conn;
  MessageRateWindow window;
  bool rate_exceeded = false;
  bool writer_done = false;
  // Answers to the client's own messages, queued and written; the reading
  // half waits on the timer until both are equal.
  std::uint64_t answers_queued = 0;
  std::uint64_t answers_written = 0;
  asio::steady_timer answers_out;

  // Ends the socket, so that whichever half is still waiting on it stops.
  void close_socket() { ws.next_layer().close(); }

  // Queues an error frame and waits until it has been written (or the
  // connection has ended), so that no answer is lost when the connection
  // ends right after the message that caused it.
  asio::awaitable<void> answer(std::string_view code, std::string_view message) {
    OutboundFrame f = outbound_frame_of(send_signaling_error(conn.session_id, code, message));
    f.answers_client = true;
    if (conn.receiver.push_local(std::move(f)) != PushOutcome::Queued) co_return;
    const std::uint64_t mine = ++answers_queued;
    while (answers_written < mine && !writer_done) {
      co_await answers_out.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void note_answer_written() {
    ++answers_written;
    answers_out.cancel();
  }

  // Until the writer has finished; it touches nothing here afterwards.
  asio::awaitable<void> writer_gone() {
    while (!writer_done) {
      co_await answers_out.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The writer has stopped: nothing more goes out, so nobody waits for it.
  void writer_ended() {
    writer_done = true;
    answers_out.cancel();
    close_socket();
  }

  // Every message counts, whatever its kind, as its first frame arrives and
  // before the WebSocket layer acts on it (a ping is answered there, a close
  // frame closes). The one past the limit is held back, not recorded and not
  // handled; once everything before it has been handled the connection says
  // why and ends. A frame over the frame limit ends the connection as a
  // protocol error: the layer is given a message limit that the frame breaks.
  FrameVerdict judge(const FrameHead& h) {
    const bool data = h.opcode <= 2;
    const bool counts = h.opcode == 1 || h.opcode == 2 || (h.opcode >= 8 && h.opcode <= 10);
    if (counts && !window.admit(std::chrono::steady_clock::now())) return FrameVerdict::Hold;
    if (data && h.length > kWebSocketFrameLimit) return FrameVerdict::PassLast;
    return FrameVerdict::Pass;
  }

  void rate_limit_reached() {
    rate_exceeded = true;
    OutboundFrame f = outbound_frame_of(
        send_signaling_error(conn.session_id, "RATE_LIMITED", "信令消息速率超过连接上限"));
    f.ends_connection = true;
    if (conn.receiver.push_local(std::move(f)) != PushOutcome::Queued) close_socket();
  }

  void gate() {
    FrameGate& g = ws.next_layer();
    g.judge = [this](const FrameHead& h) { return judge(h); };
    g.on_held = [this] { rate_limit_reached(); };
    g.before_last = [this] { ws.read_message_max(kWebSocketFrameLimit); };
  }
};

bool role_may_send(SignalingRole role, const SignalingMessage& m) {
  if (m.is<SignalingMessage::Offer>() || m.is<SignalingMessage::Heartbeat>()) {
    return role == SignalingRole::Controller;
  }
  if (m.is<SignalingMessage::Answer>()) return role == SignalingRole::Host;
  return true;  // ICE candidates and CLOSE from either side
}

// Handles one text message within the size limit; true when the connection
// ends after it.
asio::awaitable<bool> handle_text(Connection& c, std::string_view text) {
  auto inbound = deserialize_signaling_inbound(text);
  if (!inbound) {
    co_await c.answer("INVALID_MESSAGE", "信令消息格式无效");
    co_return false;
  }
  const SignalingConnection& conn = c.conn;
  if (auto message = inbound->to_signaling_message()) {
    if (message->session_id() != conn.session_id) {
      co_await c.answer("INVALID_STATE", "信令消息不属于当前 WebSocket 会话");
      co_return false;
    }
    if (!role_may_send(conn.role, *message)) {
      co_await c.answer("INVALID_STATE", "当前角色不能发送该信令消息");
      co_return false;
    }
    const bool is_close = message->is<SignalingMessage::Close>();
    auto relayed = relay_from(conn, SignalingOutbound::relayed(std::move(*message)));
    if (!relayed) {
      co_await c.answer("INVALID_STATE", hub_error_text(relayed.error()));
      co_return false;
    }
    co_return is_close;
  }
  auto status = inbound->to_transport_status();
  if (!status) co_return false;
  if (status->session_id != conn.session_id) {
    co_await c.answer("INVALID_STATE", "传输状态不属于当前 WebSocket 会话");
    co_return false;
  }
  TransportSignalingState state = TransportSignalingState::Connected;
  std::optional<TransportPath> path;
  switch (status->status) {
    case TransportStatus::DirectConnected: path = TransportPath::Direct; break;
    case TransportStatus::RelayConnected: path = TransportPath::Relay; break;
    case TransportStatus::DirectFailed:
      if (conn.role == SignalingRole::Host) {
        co_await c.answer("INVALID_STATE", "当前角色不能报告该传输状态");
        co_return false;
      }
      state = TransportSignalingState::RelayPending;
      break;
  }
  broadcast_from(conn, SignalingOutbound::session_state(conn.session_id, state, path));
  co_return false;
}

// Reads the next message. Of a text message at most one byte more than the
// signaling limit is kept, and nothing of a binary message: the rest is read
// and dropped as it arrives, so that a message costs no more memory than the
// limit, whatever its size.
struct ReadMessage {
  boost::system::error_code ec;
  bool text = false;
  bool dropped = false;  // a binary message, or a text message over the limit
};

asio::awaitable<ReadMessage> read_message(Connection& c, beast::flat_buffer& buffer) {
  constexpr std::size_t kDropChunk = 64 * 1024;
  // A waiting connection holds a buffer this large; a longer message grows
  // it by doubling.
  constexpr std::size_t kFirstRead = 512;
  ReadMessage m;
  do {
    const std::size_t room =
        m.dropped ? kDropChunk
                  : std::min(kMaxSignalingMessageBytes + 1 - buffer.size(),
                             std::max(kFirstRead, buffer.size()));
    auto [ec, n] = co_await c.ws.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      m.ec = ec;
      co_return m;
    }
    m.text = c.ws.got_text();
    if (!m.text || buffer.size() > kMaxSignalingMessageBytes) {
      m.dropped = true;
      buffer.consume(buffer.size());
    }
  } while (!c.ws.is_message_done());
  co_return m;
}

asio::awaitable<void> read_half(Connection& c) {
  beast::flat_buffer buffer;
  for (;;) {
    clear_for_reuse(buffer);
    auto m = co_await read_message(c, buffer);
    // Past the limit the connection only waits for its last frame to go out.
    if (c.rate_exceeded) break;
    if (m.ec) {
      c.close_socket();
      break;
    }
    if (!m.text) continue;  // binary messages are dropped
    if (m.dropped) {
      co_await c.answer("MESSAGE_TOO_LARGE", "信令消息超过大小上限");
      continue;
    }
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (co_await handle_text(c, text)) {
      c.close_socket();
      break;
    }
  }
  if (!c.rate_exceeded) c.conn.receiver.stop();
}

// The writing half. It is not a task: it sleeps in the queue's wake-up
// (when_ready) and runs as the completions of its writes, so that a quiet
// connection holds no writer state beyond the batch.
class Writer {
 public:
  explicit Writer(Connection& c) : c_(c) {}

  void start() {
    // A client that stops reading holds a write up; once its queue has
    // passed the bound (or the reading half has ended) the socket is
    // closed, which ends that write.
    c_.conn.receiver.attach_writer(c_.ws.get_executor(), [this] { c_.close_socket(); });
    take();
  }

 private:
  // Everything queued is taken in one step, then written in order.
  void take() {
    switch (c_.conn.receiver.try_take(batch_)) {
      case OutboundReceiver::Take::Taken:
        next_ = 0;
        write_next();
        return;
      case OutboundReceiver::Take::Empty:
        c_.conn.receiver.when_ready([this] { take(); });
        return;
      case OutboundReceiver::Take::Ended:
        finish();
        return;
    }
  }

  void write_next() {
    if (next_ == batch_.size()) {
      take();
      return;
    }
    c_.ws.text(true);
    c_.ws.async_write(asio::buffer(batch_.text(next_)),
                      [this](const boost::system::error_code& ec, std::size_t) {
                        if (ec || batch_.ends_connection(next_)) {
                          finish();
                          return;
                        }
                        if (batch_.answers_client(next_)) c_.note_answer_written();
                        ++next_;
                        write_next();
                      });
  }

  void finish() {
    batch_.clear();
    c_.writer_ended();
  }

  Connection& c_;
  OutboundBatch batch_;
  std::size_t next_ = 0;
};

}  // namespace

asio::awaitable<void> run_signaling_connection(WebSocket& ws, SignalingConnection conn) {
  Connection c(ws, conn);
  c.gate();
  // Each half ends the other: the writer by closing the socket under the
  // reader, the reader by stopping the queue under the writer (and closing
  // the socket, which also ends a write that a stalled client holds up).
  // The reader is this task; the writer runs beside it on the connection's
  // executor, and the connection's state outlives both.
  Writer writer(c);
  writer.start();
  std::exception_ptr failed;
  try {
    co_await read_half(c);
  } catch (...) {
    failed = std::current_exception();
    c.close_socket();
    c.conn.receiver.stop();
  }
  co_await c.writer_gone();
  co_await leave_session(*conn.hub, conn.session_id, conn.role, conn.connection_id);
  if (failed) std::rethrow_exception(failed);
}

asio::awaitable<void> accept_signaling_websocket(beast::tcp_stream stream, HttpRequest req,
                                                 SignalingConnection conn) {
  WebSocket ws(std::move(stream));
  ws.read_message_max(kWebSocketMessageLimit);
  // One frame per message, as clients of this channel expect to read them.
  ws.auto_fragment(false);
  std::string accept;
  if (auto key = req.find(http::field::sec_websocket_key); key != req.end()) {
    accept = websocket_accept_value(key->value());
  }
  ws.set_option(websocket::stream_base::decorator([accept](websocket::response_type& res) {
    res.erase(http::field::server);
    if (res.result() == http::status::switching_protocols) {
      res.set(http::field::sec_websocket_accept, accept);
    }
  }));
  auto [ec] = co_await ws.async_accept(request_for_websocket_library(req),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Joined, but never switched: give the slot back, or the role stays
    // taken for this session as long as the server runs.
    co_await leave_session(*conn.hub, conn.session_id, conn.role, conn.connection_id);
    co_return;
  }
  // The request and the answer's decoration served the handshake only; a
  // connection holds them no longer than that.
  req = HttpRequest{};
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  co_await run_signaling_connection(ws, std::move(conn));
}

}  // namespace crossprobe::signaling

// The sides of a signaling session in tests: a client stack driven as the
// roles drive it, and a bare WebSocket member of the session that plays the
// other role by hand against the real server.
#pragma once

#include "protocol/signaling.hpp"
#include "remote_control/signaling_client/signaling_client.hpp"
#include "remote_control/signaling_client/signaling_session.hpp"
#include "remote_control/signaling_client/signaling_socket.hpp"
#include "remote_control/signaling_client/support.hpp"
#include "remote_control/signaling_client/tickets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crossprobe::testing {

// A member of the session speaking raw frames.
class RawPeer {
 public:
  static std::unique_ptr<RawPeer> join(Runtime& rt, const ValidatedTicket& ticket,
                                       SignalingRole role) {
    auto config = config_from(ticket, role);
    auto url = build_signaling_url(config);
    EXPECT_TRUE(url);
    auto auth = signaling::authorization_header_value(ticket.bearer_token.view());
    auto strand = boost::asio::make_strand(rt.io().get_executor());
    auto socket = rt.run(signaling::SignalingSocket::open(strand, *url, std::move(*auth)), 10s);
    if (!socket || !*socket) {
      ADD_FAILURE() << "raw peer could not join: "
                    << (socket ? socket->error().debug() : std::string("time-out"));
      return nullptr;
    }
    auto peer = std::unique_ptr<RawPeer>(new RawPeer(rt, strand, std::move(**socket)));
    peer->session_id_ = ticket.session_id;
    return peer;
  }

  // The next item of the socket within `limit`. One read stays pending
  // across calls, so that a time-out never drops a frame half read.
  std::optional<signaling::WsItem> next_item(std::chrono::milliseconds limit) {
    if (!pending_.valid()) {
      pending_ = boost::asio::co_spawn(strand_, socket_->read(), boost::asio::use_future);
    }
    if (pending_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return pending_.get();
  }

  // The next text frame within `limit`, read as a server frame.
  std::optional<SignalingServerMessage> next(std::chrono::milliseconds limit) {
    auto item = next_item(limit);
    if (!item) return std::nullopt;
    auto* text = std::get_if<signaling::WsText>(&*item);
    if (!text) return std::nullopt;
    auto parsed = deserialize_signaling_server_message(text->text);
    EXPECT_TRUE(parsed) << text->text;
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Reads frames until one of the tag arrives; the others are kept.
  std::optional<SignalingServerMessage> next_of(std::string_view tag,
                                                std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto frame = next(left);
      if (!frame) return std::nullopt;
      seen_.push_back(*frame);
      if (frame->tag() == tag) return frame;
    }
    return std::nullopt;
  }
  const std::vector<SignalingServerMessage>& seen() const { return seen_; }
  // Reads frames until none has come for `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    while (auto frame = next(quiet)) seen_.push_back(*frame);
  }

  ~RawPeer() {
    leave();
    if (pending_.valid()) pending_.wait_for(5s);
  }

  Result<void, SignalingClientError> send(const SignalingMessage& message) {
    auto future = boost::asio::co_spawn(
        strand_, signaling::send_signaling_message(*socket_, message), boost::asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) {
      return SignalingClientError::websocket("send time-out");
    }
    return future.get();
  }
  // Drops the connection without a close frame; returns once done.
  void leave() {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::post(strand_, [s = socket_.get(), &done] {
      s->abandon();
      done.set_value();
    });
    future.wait();
  }
  const std::string& session_id() const { return session_id_; }

 private:
  RawPeer(Runtime& rt, boost::asio::any_io_executor strand,
          std::unique_ptr<signaling::SignalingSocket> s)
      : rt_(rt), strand_(std::move(strand)), socket_(std::move(s)) {}

  Runtime& rt_;
  boost::asio::any_io_executor strand_;
  std::unique_ptr<signaling::SignalingSocket> socket_;
  std::string session_id_;
  std::future<signaling::WsItem> pending_;
  std::vector<SignalingServerMessage> seen_;
};

inline boost::asio::awaitable<std::optional<SignalingClientEvent>> next_event(
    SignalingClient& client, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (recv_signaling_event(client) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

// Every event of a client until `pred` holds or the limit passes.
template <class Pred>
bool events_until(Runtime& rt, SignalingClient& client, std::vector<SignalingClientEvent>& seen,
                  Pred pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto event = rt.run(next_event(client, left), left + 1s);
    if (!event || !*event) return false;
    seen.push_back(**event);
    if (pred(**event)) return true;
  }
  return false;
}

inline bool is_state(const SignalingClientEvent& e, TransportSignalingState s,
                     std::optional<TransportPath> p) {
  auto* c = std::get_if<SignalingClientEvent::StateChanged>(&e.value);
  return c && c->state == s && c->path == p;
}

// Sends one text on the channel and reads it on the other side.
inline boost::asio::awaitable<bool> pass_message(DataChannel from, DataChannel to,
                                                 std::string text) {
  auto sent = co_await from.send_text(text);
  if (!sent) co_return false;
  auto event = co_await to.next_event();
  co_return event.kind == DataChannelEvent::Kind::Message && event.data.view() == text;
}

}  // namespace crossprobe::testing

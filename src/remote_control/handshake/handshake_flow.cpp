/*
 * Races a coroutine against a timer and turns channel events into size-checked frames. A handshake
 * run wraps its steps in the deadline and pulls frames from inside them, so a pending channel wait
 * ends by cancellation when the timer wins.
 */
#include "remote_control/handshake/handshake_flow.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace crossprobe {

boost::asio::awaitable<bool> run_before_deadline(boost::asio::awaitable<void> steps, HandshakeDuration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const Clock::time_point now = Clock::now();
  // Comparing with the room left on the clock avoids the overflow that now + timeout would hit; a
  // timeout of duration::max() takes this branch.
  if (timeout >= Clock::time_point::max() - now) {
    timer.expires_at(Clock::time_point::max());
  } else {
    timer.expires_at(now + timeout);
  }
  // The || cancels the loser and waits for it to end. as_tuple turns the timer's own cancellation
  // into a value instead of an exception. Index 0 stands for the steps.
  auto first = co_await (std::move(steps) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return first.index() == 0;
}

boost::asio::awaitable<ReceivedFrame> receive_handshake_frame(HandshakeChannel& channel) {
  for (;;) {
    HandshakeChannelEvent event = co_await channel.next_event();
    switch (event.kind) {
      case HandshakeChannelEvent::Kind::Other:
        continue;
      case HandshakeChannelEvent::Kind::Closed:
      case HandshakeChannelEvent::Kind::Error:
        co_return ReceivedFrame{};
      case HandshakeChannelEvent::Kind::Message:
        break;
    }
    ReceivedFrame out;
    switch (check_frame_size(event.bytes.size())) {
      case FrameSize::Empty:
        out.status = ReceivedFrame::Status::Empty;
        break;
      case FrameSize::TooLarge:
        out.status = ReceivedFrame::Status::TooLarge;
        out.actual = event.bytes.size();
        break;
      case FrameSize::Ok:
        out.status = ReceivedFrame::Status::Frame;
        out.bytes = std::move(event.bytes);
        break;
    }
    co_return out;
  }
}

bool is_plausible_signature_text(std::string_view text) {
  if (text.empty() || text.size() > 2048) return false;
  for (unsigned char c : text) {
    // As unsigned values, bytes from 0x80 up fail the upper bound; space (0x20) and DEL (0x7f) are
    // refused too.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace crossprobe

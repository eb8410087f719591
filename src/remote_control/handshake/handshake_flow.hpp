// Pieces that both sides of the session handshake run: the one deadline of
// a run, and the receiving of one frame with its size rule.
#pragma once

#include "protocol/handshake_messages.hpp"
#include "protocol/secret.hpp"
#include "remote_control/handshake/handshake_channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace crossprobe {

using HandshakeDuration = std::chrono::steady_clock::duration;

// Runs the steps under a deadline of `timeout` from now (never, when that
// would overflow). True when the steps finished first; otherwise they have
// been abandoned (cancelled and finished) by the time this returns.
boost::asio::awaitable<bool> run_before_deadline(boost::asio::awaitable<void> steps, HandshakeDuration timeout);

enum class FrameSize : std::uint8_t { Ok, Empty, TooLarge };
inline FrameSize check_frame_size(std::size_t n) {
  if (n == 0) return FrameSize::Empty;
  if (n > kMaxHandshakeFrameBytes) return FrameSize::TooLarge;
  return FrameSize::Ok;
}

struct ReceivedFrame {
  enum class Status : std::uint8_t { Frame, ChannelUnavailable, Empty, TooLarge };
  Status status = Status::ChannelUnavailable;
  SecretBytes bytes;       // Frame only
  std::size_t actual = 0;  // TooLarge: the frame's length
};

// Asks the channel for events until one is a message (other events are
// skipped); an error or the end of the channel gives ChannelUnavailable.
// Refused frames are wiped and dropped.
boost::asio::awaitable<ReceivedFrame> receive_handshake_frame(HandshakeChannel& channel);

// Whether a signature text is 1 to 2,048 bytes of visible ASCII.
bool is_plausible_signature_text(std::string_view text);

}  // namespace crossprobe

// The session handshake runs on the control data channel of the WebRTC
// session; this adapts the channel to what the handshake expects of it.
#pragma once

#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/transport/transport.hpp"

namespace crossprobe::driver {

class ControlChannel final : public HandshakeChannel {
 public:
  explicit ControlChannel(DataChannel channel) : channel_(std::move(channel)) {}

  // One data-channel message; false when the channel refused it.
  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> bytes) override;
  // A text or binary message gives its bytes; the channel's end or an error
  // ends the stream.
  boost::asio::awaitable<HandshakeChannelEvent> next_event() override;

 private:
  DataChannel channel_;
};

}  // namespace crossprobe::driver

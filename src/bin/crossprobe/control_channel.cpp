/*
 * Passes handshake bytes on to the data channel and translates each channel event into the
 * handshake's own event type, keeping no state besides the channel.
 */
#include "bin/crossprobe/control_channel.hpp"

namespace crossprobe::driver {

boost::asio::awaitable<bool> ControlChannel::send(std::span<const std::uint8_t> bytes) {
  auto sent = co_await channel_.send(bytes);
  co_return sent.has_value();
}

boost::asio::awaitable<HandshakeChannelEvent> ControlChannel::next_event() {
  DataChannelEvent event = co_await channel_.next_event();
  switch (event.kind) {
    case DataChannelEvent::Kind::Message:
      co_return HandshakeChannelEvent::message(std::move(event.data));
    case DataChannelEvent::Kind::Error:
      co_return HandshakeChannelEvent::error();
    case DataChannelEvent::Kind::End:
      break;
  }
  // End arrives here by its break; message and error have already returned.
  co_return HandshakeChannelEvent::closed();
}

}  // namespace crossprobe::driver

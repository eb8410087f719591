// The channel a session handshake runs on: send one message, take the next
// event. The control data channel of a WebRTC session is adapted to it, and
// an in-memory pair serves a host and a controller in one process.
#pragma once

#include "protocol/secret.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace crossprobe {

struct HandshakeChannelEvent {
  enum class Kind : std::uint8_t {
    Message,  // a text or binary message; its bytes
    Closed,   // the channel or its event stream ended
    Error,    // the channel reported an error
    Other,    // anything else (opened, buffered-amount notices): skipped
  };
  Kind kind = Kind::Closed;
  SecretBytes bytes;  // Message only; frames carry secrets

  static HandshakeChannelEvent message(SecretBytes b) { return {Kind::Message, std::move(b)}; }
  static HandshakeChannelEvent closed() { return {Kind::Closed, {}}; }
  static HandshakeChannelEvent error() { return {Kind::Error, {}}; }
  static HandshakeChannelEvent other() { return {Kind::Other, {}}; }
};

class HandshakeChannel {
 public:
  virtual ~HandshakeChannel() = default;
  // Sends the bytes as one message; false when the channel did not take them.
  virtual boost::asio::awaitable<bool> send(std::span<const std::uint8_t> bytes) = 0;
  // The next event. Once the channel has ended every call gives Closed. The
  // wait must end when the awaiting coroutine is cancelled (a handshake's
  // deadline abandons it that way).
  virtual boost::asio::awaitable<HandshakeChannelEvent> next_event() = 0;
};

// One end of an in-memory pair. Messages sent on one end arrive on the
// other in order. Closing an end (or releasing it) ends the other end's
// event stream after the messages already queued, and makes sends fail.
class InMemoryHandshakeChannel final : public HandshakeChannel {
 public:
  using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                   HandshakeChannelEvent)>;
  struct Shared;

  InMemoryHandshakeChannel(std::shared_ptr<Shared> shared, int side);
  ~InMemoryHandshakeChannel() override;
  InMemoryHandshakeChannel(const InMemoryHandshakeChannel&) = delete;
  InMemoryHandshakeChannel& operator=(const InMemoryHandshakeChannel&) = delete;

  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<HandshakeChannelEvent> next_event() override;

  // Puts an event in this end's own queue, as if the channel had reported it.
  bool inject(HandshakeChannelEvent event);
  // Ends the pair for both ends.
  void close();

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<std::unique_ptr<InMemoryHandshakeChannel>, std::unique_ptr<InMemoryHandshakeChannel>>
make_in_memory_channel_pair(const boost::asio::any_io_executor& executor);

}  // namespace crossprobe

/*
 * Connects two handshake channels inside one process through a shared pair of bounded queues, one
 * per reading side. Sending puts a frame in the other side's queue, and the end of the channel
 * travels as an event through the same queues. One closed flag serves both sides, so closing or
 * destroying either end closes both.
 */
#include "remote_control/handshake/handshake_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace crossprobe {

// A handshake exchanges a handful of frames; the queue bound only has to
// exceed what a misbehaving peer could push before the other side gives up.
constexpr std::size_t kInMemoryQueueCapacity = 256;

struct InMemoryHandshakeChannel::Shared {
  explicit Shared(const boost::asio::any_io_executor& ex)
      : inbound{Queue(ex, kInMemoryQueueCapacity), Queue(ex, kInMemoryQueueCapacity)} {}
  // Indexed by the reading side: side 0 receives from inbound[0] and sends into inbound[1].
  Queue inbound[2];
  std::atomic<bool> closed{false};
};

InMemoryHandshakeChannel::InMemoryHandshakeChannel(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

InMemoryHandshakeChannel::~InMemoryHandshakeChannel() { close(); }

void InMemoryHandshakeChannel::close() {
  // The exchange lets only the first close queue the closed events; later calls, such as the other
  // end's destructor, do nothing.
  if (shared_->closed.exchange(true)) return;
  for (auto& q : shared_->inbound) q.try_send(boost::system::error_code{}, HandshakeChannelEvent::closed());
}

bool InMemoryHandshakeChannel::inject(HandshakeChannelEvent event) {
  if (shared_->closed.load()) return false;
  // Goes into this side's own queue, so its next_event sees the event as if the peer had sent it.
  return shared_->inbound[side_].try_send(boost::system::error_code{}, std::move(event));
}

boost::asio::awaitable<bool> InMemoryHandshakeChannel::send(std::span<const std::uint8_t> bytes) {
  if (shared_->closed.load()) co_return false;
  co_return shared_->inbound[1 - side_].try_send(boost::system::error_code{},
                                                 HandshakeChannelEvent::message(SecretBytes(bytes)));
}

boost::asio::awaitable<HandshakeChannelEvent> InMemoryHandshakeChannel::next_event() {
  auto shared = shared_;
  auto [ec, event] =
      co_await shared->inbound[side_].async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A failed receive is reported as the channel's end instead of being thrown.
  if (ec) co_return HandshakeChannelEvent::closed();
  if (event.kind == HandshakeChannelEvent::Kind::Closed) {
    // Every later call sees the end too.
    shared->inbound[side_].try_send(boost::system::error_code{}, HandshakeChannelEvent::closed());
  }
  co_return std::move(event);
}

std::pair<std::unique_ptr<InMemoryHandshakeChannel>, std::unique_ptr<InMemoryHandshakeChannel>>
make_in_memory_channel_pair(const boost::asio::any_io_executor& executor) {
  auto shared = std::make_shared<InMemoryHandshakeChannel::Shared>(executor);
  return {std::make_unique<InMemoryHandshakeChannel>(shared, 0),
          std::make_unique<InMemoryHandshakeChannel>(shared, 1)};
}

}  // namespace crossprobe

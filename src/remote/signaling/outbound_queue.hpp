// The outbound queue of one signaling connection: frames for its client wait
// here until the connection's writer takes them. Pushing never waits, so the
// hub can push while it holds its lock; the queue is bounded in bytes, and a
// client that lets it grow past the bound (a stalled or very slow reader) is
// cut off: the queue drops what it holds, refuses further frames and tells
// the connection to end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace crossprobe::signaling {

// Bytes a connection may have waiting for its client before it is cut off.
inline constexpr std::size_t kOutboundQueueLimitBytes = 4 * 1024 * 1024;
// Counted per frame on top of its text, so that floods of tiny frames are
// bounded too.
inline constexpr std::size_t kOutboundFrameOverheadBytes = 64;

struct OutboundFrame {
  std::string text;
  // The connection ends once this frame has been written (a relayed close).
  bool ends_connection = false;
  // The connection's answer to a message of its own client: the reading side
  // waits until it has been written before it reads on.
  bool answers_client = false;
};

enum class PushOutcome : std::uint8_t {
  Queued,
  // The receiving side is gone, or the push would have passed the bound (the
  // receiving side is then cut off and gone from now on).
  ReceiverGone,
};

namespace detail {
struct OutboundQueueShared;
}

// The sending end. Move-only; when it is released the receiver sees the end
// of the queue once it has taken the frames already queued.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<detail::OutboundQueueShared> s) : s_(std::move(s)) {}
  OutboundSender(OutboundSender&&) noexcept = default;
  OutboundSender& operator=(OutboundSender&& o) noexcept;
  OutboundSender(const OutboundSender&) = delete;
  OutboundSender& operator=(const OutboundSender&) = delete;
  ~OutboundSender();

  PushOutcome push(OutboundFrame frame) const;
  bool receiver_gone() const;

 private:
  void release();
  std::shared_ptr<detail::OutboundQueueShared> s_;
};

enum class QueueEnd : std::uint8_t {
  SenderGone,  // the hub no longer holds the sending end
  Overflowed,  // the bound was passed
  Stopped,     // the receiving side stopped it
};

// The receiving end, held by the connection's task.
class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundQueueShared> s) : s_(std::move(s)) {}
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&& o) noexcept;
  OutboundReceiver(const OutboundReceiver&) = delete;
  OutboundReceiver& operator=(const OutboundReceiver&) = delete;
  ~OutboundReceiver();

  // The next frame, waiting for one; nothing once the queue has ended (see
  // end_reason()). Cancellation of the waiting task ends the wait with
  // nothing as well.
  boost::asio::awaitable<std::optional<OutboundFrame>> next();
  // Frames pushed from the connection itself (error answers to its own
  // client) go through the same queue, so that all frames leave in one order.
  PushOutcome push_local(OutboundFrame frame) const;
  std::optional<QueueEnd> end_reason() const;
  // Ends the queue from the receiving side: a waiting next() gives nothing,
  // and so does every later one.
  void stop();
  // Completes once the queue has been cut off (the bound was passed) or
  // stopped, so that a write held up by a stalled client can be abandoned.
  boost::asio::awaitable<void> wait_cut();
  // Bytes now waiting (text plus per-frame overhead).
  std::size_t queued_bytes() const;

 private:
  void release();
  std::shared_ptr<detail::OutboundQueueShared> s_;
};

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(
    boost::asio::any_io_executor ex, std::size_t limit_bytes = kOutboundQueueLimitBytes);

}  // namespace crossprobe::signaling

// The outbound queue of one signaling connection: frames for its client wait
// here until the connection's writer takes them. Pushing never waits, so the
// hub can push while it holds its lock; the queue is bounded in bytes, and a
// client that lets it grow past the bound (a stalled or very slow reader) is
// cut off: the queue drops what it holds, refuses further frames and tells
// the connection to end.
//
// A push that finds the writer asleep leaves the wake-up to its caller
// (OutboundWake), so that the hub gives it only after releasing its table
// lock. The writer sleeps on a timer of its own executor; a wake-up given on
// that executor's thread runs at once, and only a push from another thread
// costs a hand-over to the writer's thread.
#pragma once

#include "remote/signaling/kept_buffer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

enum class QueueEnd : std::uint8_t {
  SenderGone,  // the hub no longer holds the sending end
  Overflowed,  // the bound was passed
  Stopped,     // the receiving side stopped it
};

namespace detail {
struct OutboundQueueShared;
struct WriterWaker;
}  // namespace detail

// A wake-up owed to a queue's writer by a push. Given by give() or when it is
// destroyed; empty when the push found the writer awake.
class OutboundWake {
 public:
  OutboundWake() = default;
  OutboundWake(OutboundWake&& o) noexcept
      : first_(std::exchange(o.first_, std::nullopt)),
        second_(std::exchange(o.second_, std::nullopt)) {}
  OutboundWake& operator=(OutboundWake&& o) noexcept;
  OutboundWake(const OutboundWake&) = delete;
  OutboundWake& operator=(const OutboundWake&) = delete;
  ~OutboundWake() { give(); }

  void give();
  // Adds another push's wake-up (of the same or another queue).
  void merge(OutboundWake&& o);

 private:
  friend struct detail::OutboundQueueShared;
  struct Owed {
    std::shared_ptr<detail::WriterWaker> waker;
    bool cut = false;
  };
  // At most two: a broadcast reaches two queues.
  std::optional<Owed> first_;
  std::optional<Owed> second_;
};

// The frames that one take() moved out of the queue, in queue order. It is
// kept and reused by its writer, so steady traffic allocates nothing here.
class OutboundBatch {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view text(std::size_t i) const {
    return std::string_view(bytes_).substr(entries_[i].offset, entries_[i].size);
  }
  bool ends_connection(std::size_t i) const { return entries_[i].ends_connection; }
  bool answers_client(std::size_t i) const { return entries_[i].answers_client; }
  // Empties the batch; keeps its memory unless one burst made it larger than
  // kKeptBufferBytes.
  void clear();
  // The memory it holds for the next take, in bytes.
  std::size_t capacity_bytes() const;

 private:
  friend struct detail::OutboundQueueShared;
  struct Entry {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool ends_connection = false;
    bool answers_client = false;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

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

  // Wakes the writer before returning.
  PushOutcome push(OutboundFrame frame) const;
  // Leaves the writer's wake-up in `wake`.
  PushOutcome push(std::string_view text, bool ends_connection, OutboundWake& wake) const;
  bool receiver_gone() const;

 private:
  void release();
  std::shared_ptr<detail::OutboundQueueShared> s_;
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

  // Names the writer: the executor it runs on, which must run one step at a
  // time (a strand, or a context run by one thread), and what to do there
  // when the queue is cut off or stopped (close the socket, so that a write
  // held up by a stalled client ends). Without it the queue learns the
  // executor at the first wait.
  void attach_writer(boost::asio::any_io_executor ex, std::function<void()> on_cut);
  // Moves every frame now queued into `batch` (emptied first). Runs on the
  // writer's executor.
  enum class Take : std::uint8_t {
    Taken,
    Empty,  // nothing queued: when_ready() says when to try again
    Ended,  // see end_reason()
  };
  Take try_take(OutboundBatch& batch);
  // Runs `ready` on the writer's executor once a frame has been queued or
  // the queue has ended (or at once, if one of them happened since the last
  // try_take). One at a time; a writer that sleeps holds no task, only this.
  void when_ready(std::function<void()> ready);
  // The next frame, waiting for one; nothing once the queue has ended. Runs
  // on any executor.
  boost::asio::awaitable<std::optional<OutboundFrame>> next();
  // Frames pushed from the connection itself (error answers to its own
  // client) go through the same queue, so that all frames leave in one order.
  PushOutcome push_local(OutboundFrame frame) const;
  std::optional<QueueEnd> end_reason() const;
  // Ends the queue from the receiving side: a waiting take() gives nothing,
  // and so does every later one.
  void stop();
  // Completes once the queue has been cut off (the bound was passed) or
  // stopped.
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

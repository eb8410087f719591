#include "remote/signaling/outbound_queue.hpp"

#include "remote/signaling/wake_signal.hpp"

#include <deque>
#include <mutex>

namespace crossprobe::signaling {

namespace detail {

struct OutboundQueueShared {
  OutboundQueueShared(boost::asio::any_io_executor ex, std::size_t limit)
      : wake(ex), cut(std::move(ex)), limit_bytes(limit) {}

  // The mutex guards only the few fields below and is never held across a
  // suspension; waking goes through the signals.
  std::mutex m;
  std::deque<OutboundFrame> frames;
  std::size_t bytes = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool overflowed = false;
  bool stopped = false;
  WakeSignal wake;  // something to take, or the end
  WakeSignal cut;   // cut off or stopped
  const std::size_t limit_bytes;

  // A wake-up that finds one already pending is merged with it: the reader
  // looks at the whole queue each time it wakes.
  void notify() { wake.notify(); }

  PushOutcome push(OutboundFrame frame) {
    PushOutcome outcome = PushOutcome::Queued;
    {
      std::lock_guard lock(m);
      if (receiver_gone || overflowed) return PushOutcome::ReceiverGone;
      std::size_t cost = frame.text.size() + kOutboundFrameOverheadBytes;
      if (bytes + cost > limit_bytes) {
        overflowed = true;
        frames.clear();
        bytes = 0;
        outcome = PushOutcome::ReceiverGone;
      } else {
        bytes += cost;
        frames.push_back(std::move(frame));
      }
    }
    notify();
    if (outcome == PushOutcome::ReceiverGone) cut.notify();
    return outcome;
  }
};

}  // namespace detail

OutboundSender& OutboundSender::operator=(OutboundSender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    s_->sender_gone = true;
  }
  s_->notify();
  s_.reset();
}

PushOutcome OutboundSender::push(OutboundFrame frame) const {
  if (!s_) return PushOutcome::ReceiverGone;
  return s_->push(std::move(frame));
}

bool OutboundSender::receiver_gone() const {
  if (!s_) return true;
  std::lock_guard lock(s_->m);
  return s_->receiver_gone || s_->overflowed;
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() { release(); }

void OutboundReceiver::release() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    s_->receiver_gone = true;
    s_->frames.clear();
    s_->bytes = 0;
  }
  s_.reset();
}

boost::asio::awaitable<std::optional<OutboundFrame>> OutboundReceiver::next() {
  if (!s_) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(s_->m);
      if (s_->overflowed || s_->stopped) co_return std::nullopt;
      if (!s_->frames.empty()) {
        OutboundFrame f = std::move(s_->frames.front());
        s_->frames.pop_front();
        s_->bytes -= f.text.size() + kOutboundFrameOverheadBytes;
        co_return f;
      }
      if (s_->sender_gone) co_return std::nullopt;
    }
    if (!co_await s_->wake.wait()) co_return std::nullopt;
  }
}

PushOutcome OutboundReceiver::push_local(OutboundFrame frame) const {
  if (!s_) return PushOutcome::ReceiverGone;
  return s_->push(std::move(frame));
}

std::optional<QueueEnd> OutboundReceiver::end_reason() const {
  if (!s_) return QueueEnd::SenderGone;
  std::lock_guard lock(s_->m);
  if (s_->overflowed) return QueueEnd::Overflowed;
  if (s_->stopped) return QueueEnd::Stopped;
  if (s_->sender_gone && s_->frames.empty()) return QueueEnd::SenderGone;
  return std::nullopt;
}

void OutboundReceiver::stop() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    s_->stopped = true;
  }
  s_->notify();
  s_->cut.notify();
}

boost::asio::awaitable<void> OutboundReceiver::wait_cut() {
  if (!s_) co_return;
  for (;;) {
    {
      std::lock_guard lock(s_->m);
      if (s_->overflowed || s_->stopped) co_return;
    }
    if (!co_await s_->cut.wait()) co_return;
  }
}

std::size_t OutboundReceiver::queued_bytes() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->m);
  return s_->bytes;
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(boost::asio::any_io_executor ex,
                                                                std::size_t limit_bytes) {
  auto s = std::make_shared<detail::OutboundQueueShared>(std::move(ex), limit_bytes);
  return {OutboundSender(s), OutboundReceiver(s)};
}

}  // namespace crossprobe::signaling

#include "remote/signaling/outbound_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace crossprobe::signaling {

namespace asio = boost::asio;

namespace detail {

// The writer's side of a wake-up. Its timer waits at the far end of time and
// is cancelled to wake the writer; timer waits are the runtime's own
// operations, so a runtime shut down with a writer asleep destroys the wait
// like any other.
struct WriterWaker {
  WriterWaker(asio::any_io_executor e, std::function<void()> cut)
      : ex(e), timer(e, asio::steady_timer::time_point::max()), on_cut(std::move(cut)) {}
  asio::any_io_executor ex;
  // Both used only on `ex`.
  asio::steady_timer timer;
  std::function<void()> on_cut;

  void wake(bool cut) {
    timer.cancel();
    if (cut && on_cut) on_cut();
  }
};

struct OutboundQueueShared {
  OutboundQueueShared(asio::any_io_executor e, std::size_t limit)
      : ex(std::move(e)), limit_bytes(limit) {}

  const asio::any_io_executor ex;
  const std::size_t limit_bytes;

  // Guards every field below; never held across a suspension or a wake-up.
  std::mutex m;
  OutboundBatch pending;
  std::size_t bytes = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool overflowed = false;
  bool stopped = false;
  // The writer sleeps; the next push owes it a wake-up.
  bool waiting = false;
  std::shared_ptr<WriterWaker> waker;

  bool cut_off() const { return overflowed || stopped; }

  // Under the lock.
  void owe(OutboundWake& wake, bool cut) {
    if (!waker) return;
    if (!cut && !waiting) return;
    waiting = false;
    OutboundWake one;
    one.first_ = OutboundWake::Owed{waker, cut};
    wake.merge(std::move(one));
  }

  PushOutcome push(std::string_view text, bool ends_connection, OutboundWake& wake,
                   bool answers_client = false) {
    std::lock_guard lock(m);
    if (receiver_gone || overflowed) return PushOutcome::ReceiverGone;
    std::size_t cost = text.size() + kOutboundFrameOverheadBytes;
    if (bytes + cost > limit_bytes) {
      overflowed = true;
      pending.clear();
      bytes = 0;
      owe(wake, true);
      return PushOutcome::ReceiverGone;
    }
    bytes += cost;
    pending.entries_.push_back({pending.bytes_.size(), text.size(), ends_connection, answers_client});
    pending.bytes_.append(text);
    owe(wake, false);
    return PushOutcome::Queued;
  }

  // Under the lock: moves what is queued into the batch. The batch's emptied
  // buffers become the queue's, so both keep their memory from batch to
  // batch.
  bool take_into(OutboundBatch& batch) {
    if (pending.empty()) return false;
    std::swap(batch.bytes_, pending.bytes_);
    std::swap(batch.entries_, pending.entries_);
    bytes = 0;
    return true;
  }

  // Under the lock: the first frame queued.
  std::optional<OutboundFrame> take_front() {
    auto& entries = pending.entries_;
    if (entries.empty()) return std::nullopt;
    auto e = entries.front();
    OutboundFrame f{pending.bytes_.substr(e.offset, e.size), e.ends_connection, e.answers_client};
    entries.erase(entries.begin());
    bytes -= e.size + kOutboundFrameOverheadBytes;
    if (entries.empty()) pending.clear();
    return f;
  }

  // The waker of `on`, made when there is none for it (under the lock).
  std::shared_ptr<WriterWaker> waker_on(const asio::any_io_executor& on) {
    if (!waker || waker->ex != on) {
      waker = std::make_shared<WriterWaker>(on, waker ? waker->on_cut : std::function<void()>{});
    }
    return waker;
  }
};

}  // namespace detail

OutboundWake& OutboundWake::operator=(OutboundWake&& o) noexcept {
  if (this != &o) {
    give();
    first_ = std::exchange(o.first_, std::nullopt);
    second_ = std::exchange(o.second_, std::nullopt);
  }
  return *this;
}

void OutboundWake::give() {
  for (std::optional<Owed>* slot : {&first_, &second_}) {
    if (!*slot || !(*slot)->waker) continue;
    Owed owed = std::move(**slot);
    slot->reset();
    std::shared_ptr<detail::WriterWaker> w = std::move(owed.waker);
    const bool cut = owed.cut;
    // On the writer's own thread (a scheduler that one thread runs) the
    // wake-up is given at once, without a hand-over.
    if (const auto* own = w->ex.target<asio::io_context::executor_type>();
        own != nullptr && own->running_in_this_thread()) {
      w->wake(cut);
      continue;
    }
    asio::any_io_executor ex = w->ex;
    asio::dispatch(ex, [w = std::move(w), cut]() { w->wake(cut); });
  }
}

void OutboundWake::merge(OutboundWake&& o) {
  for (std::optional<Owed>* from : {&o.first_, &o.second_}) {
    if (!*from) continue;
    if (!first_) {
      first_ = std::exchange(*from, std::nullopt);
    } else if (!second_) {
      second_ = std::exchange(*from, std::nullopt);
    } else {
      OutboundWake full = std::move(*this);
      full.give();
      first_ = std::exchange(*from, std::nullopt);
    }
  }
}

void OutboundBatch::clear() {
  // A burst (a large offer, a backlog) may have grown the buffers; they are
  // not kept for the connection's whole life.
  clear_for_reuse(bytes_);
  clear_for_reuse(entries_);
}

std::size_t OutboundBatch::capacity_bytes() const {
  return bytes_.capacity() + entries_.capacity() * sizeof(Entry);
}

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
  OutboundWake wake;
  {
    std::lock_guard lock(s_->m);
    s_->sender_gone = true;
    s_->owe(wake, false);
  }
  s_.reset();
}

PushOutcome OutboundSender::push(OutboundFrame frame) const {
  OutboundWake wake;
  return push(frame.text, frame.ends_connection, wake);
}

PushOutcome OutboundSender::push(std::string_view text, bool ends_connection,
                                 OutboundWake& wake) const {
  if (!s_) return PushOutcome::ReceiverGone;
  return s_->push(text, ends_connection, wake);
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
    s_->pending.clear();
    s_->bytes = 0;
    // A cut-off still on its way must not reach the connection that made
    // this (it is released on the writer's executor, where the cut-off
    // runs); and the writer's timer goes with the writer, whoever holds the
    // sending end.
    if (s_->waker) s_->waker->on_cut = nullptr;
    s_->waker.reset();
  }
  s_.reset();
}

void OutboundReceiver::attach_writer(asio::any_io_executor ex, std::function<void()> on_cut) {
  if (!s_) return;
  OutboundWake wake;
  std::lock_guard lock(s_->m);
  s_->waker = std::make_shared<detail::WriterWaker>(std::move(ex), std::move(on_cut));
  // Cut off before the writer came: it hears so at once.
  if (s_->cut_off()) s_->owe(wake, true);
}

namespace {

// Runs `step` under the queue's lock until it gives an answer, sleeping on
// the timer of the waiting executor in between. A push from that executor's
// thread wakes the timer at once; one from elsewhere hands the wake-up over,
// after this wait has started. `wanted` says whether the next push owes a
// wake-up (else only a cut-off does).
template <class T, class Step>
asio::awaitable<T> wait_on(detail::OutboundQueueShared& s, Step step, bool wanted) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::WriterWaker> waker;
    {
      std::lock_guard lock(s.m);
      if (std::optional<T> done = step()) co_return std::move(*done);
      if (wanted) s.waiting = true;
      waker = s.waker_on(ex);
    }
    co_await waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One frame of the queue, on an executor that runs one step at a time.
asio::awaitable<std::optional<OutboundFrame>> take_one(
    std::shared_ptr<detail::OutboundQueueShared> s) {
  co_return co_await wait_on<std::optional<OutboundFrame>>(
      *s,
      [&s]() -> std::optional<std::optional<OutboundFrame>> {
        if (s->cut_off()) return std::optional<OutboundFrame>{};
        if (auto f = s->take_front()) return f;
        if (s->sender_gone) return std::optional<OutboundFrame>{};
        return std::nullopt;
      },
      true);
}

}  // namespace

OutboundReceiver::Take OutboundReceiver::try_take(OutboundBatch& batch) {
  batch.clear();
  if (!s_) return Take::Ended;
  std::lock_guard lock(s_->m);
  if (s_->cut_off()) return Take::Ended;
  if (s_->take_into(batch)) return Take::Taken;
  if (s_->sender_gone) return Take::Ended;
  return Take::Empty;
}

void OutboundReceiver::when_ready(std::function<void()> ready) {
  if (!s_) return;
  std::shared_ptr<detail::WriterWaker> waker;
  bool now = false;
  {
    std::lock_guard lock(s_->m);
    now = s_->cut_off() || !s_->pending.empty() || s_->sender_gone;
    if (!now) s_->waiting = true;
    waker = s_->waker_on(s_->waker ? s_->waker->ex : s_->ex);
  }
  if (now) {
    asio::post(waker->ex, std::move(ready));
    return;
  }
  // A wake-up owed from now on is given on this executor, after this wait
  // has started, and cancels it.
  waker->timer.async_wait(
      [ready = std::move(ready)](const boost::system::error_code&) { ready(); });
}

asio::awaitable<std::optional<OutboundFrame>> OutboundReceiver::next() {
  if (!s_) co_return std::nullopt;
  // Wake-ups run on the waiting executor one step at a time: a strand of the
  // queue's executor gives that wherever the caller runs.
  auto strand = asio::make_strand(s_->ex);
  co_return co_await asio::co_spawn(strand, take_one(s_), asio::use_awaitable);
}

PushOutcome OutboundReceiver::push_local(OutboundFrame frame) const {
  if (!s_) return PushOutcome::ReceiverGone;
  OutboundWake wake;
  return s_->push(frame.text, frame.ends_connection, wake, frame.answers_client);
}

std::optional<QueueEnd> OutboundReceiver::end_reason() const {
  if (!s_) return QueueEnd::SenderGone;
  std::lock_guard lock(s_->m);
  if (s_->overflowed) return QueueEnd::Overflowed;
  if (s_->stopped) return QueueEnd::Stopped;
  if (s_->sender_gone && s_->pending.empty()) return QueueEnd::SenderGone;
  return std::nullopt;
}

void OutboundReceiver::stop() {
  if (!s_) return;
  OutboundWake wake;
  std::lock_guard lock(s_->m);
  s_->stopped = true;
  s_->owe(wake, true);
}

asio::awaitable<void> OutboundReceiver::wait_cut() {
  if (!s_) co_return;
  co_await wait_on<bool>(
      *s_, [this]() -> std::optional<bool> {
        if (s_->cut_off()) return true;
        return std::nullopt;
      },
      false);
}

std::size_t OutboundReceiver::queued_bytes() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->m);
  return s_->bytes;
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(asio::any_io_executor ex,
                                                                std::size_t limit_bytes) {
  auto s = std::make_shared<detail::OutboundQueueShared>(std::move(ex), limit_bytes);
  return {OutboundSender(s), OutboundReceiver(s)};
}

}  // namespace crossprobe::signaling

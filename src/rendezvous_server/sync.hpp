// Two hand-off primitives of the rendezvous state.
//
// Notification: a notify-all wake-up in which a waiter counts as waiting from
// the moment it is made, not from the moment it starts to wait. A task that
// makes its waiter, then looks at the tables, then waits, cannot miss a
// notification that arrives while it looks. A notification is not stored for
// waiters made after it.
//
// OneShot: the hand-over of one value from one sender to one receiver, where
// the receiver's giving up and the sender's sending are decided under one
// lock. Exactly one of them wins, so a sender is told "delivered" only if the
// receiver will take the value, and a receiver that gives up can be sure that
// no sender was told "delivered".
#pragma once

#include "remote/signaling/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace crossprobe::rendezvous {

using signaling::WakeSignal;

class Notification {
  struct Entry {
    explicit Entry(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}
    WakeSignal wake;
    // Guarded by Shared::m.
    bool listed = false;
    std::list<std::shared_ptr<Entry>>::iterator pos;
  };
  struct Shared {
    std::mutex m;
    std::list<std::shared_ptr<Entry>> waiters;
  };

 public:
  Notification() : shared_(std::make_shared<Shared>()) {}

  class Waiter {
   public:
    Waiter(std::shared_ptr<Shared> shared, boost::asio::any_io_executor ex)
        : shared_(std::move(shared)), entry_(std::make_shared<Entry>(std::move(ex))) {
      std::lock_guard lock(shared_->m);
      entry_->pos = shared_->waiters.insert(shared_->waiters.end(), entry_);
      entry_->listed = true;
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      std::lock_guard lock(shared_->m);
      if (entry_->listed) shared_->waiters.erase(entry_->pos);
    }

    // Completes once a notification has come since this waiter was made
    // (at once if one already came). Cancellation ends the wait too.
    boost::asio::awaitable<void> wait() {
      co_await entry_->wake.wait();
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
  };

  // Registers a waiter at once.
  std::unique_ptr<Waiter> waiter(boost::asio::any_io_executor ex) const {
    return std::make_unique<Waiter>(shared_, std::move(ex));
  }

  // Wakes every waiter made so far; later waiters are not woken.
  void notify_all() const {
    std::list<std::shared_ptr<Entry>> woken;
    {
      std::lock_guard lock(shared_->m);
      for (auto& e : shared_->waiters) e->listed = false;
      woken.swap(shared_->waiters);
    }
    for (auto& e : woken) e->wake.notify();
  }

  std::size_t waiter_count() const {
    std::lock_guard lock(shared_->m);
    return shared_->waiters.size();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// How a receiver's wait for a OneShot ended.
enum class OneShotEnd : std::uint8_t {
  Received,     // the value is there
  SenderGone,   // the sender was released without sending
  GaveUp,       // the receiver closed first; no sender will be told "delivered"
};

template <class T>
class OneShot {
  struct Shared {
    explicit Shared(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}
    enum class Phase : std::uint8_t { Waiting, Sent, SenderGone, ReceiverClosed };
    std::mutex m;
    Phase phase = Phase::Waiting;
    std::optional<T> value;
    WakeSignal wake;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Delivered (true) or the receiver has closed (false, and the value is
    // handed back through `value`).
    bool send(T& value) {
      if (!s_) return false;
      bool delivered = false;
      {
        std::lock_guard lock(s_->m);
        if (s_->phase == Shared::Phase::Waiting) {
          s_->value.emplace(std::move(value));
          s_->phase = Shared::Phase::Sent;
          delivered = true;
        }
      }
      if (delivered) {
        s_->wake.notify();
        s_.reset();
      }
      return delivered;
    }

   private:
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        if (s_->phase == Shared::Phase::Waiting) s_->phase = Shared::Phase::SenderGone;
      }
      s_->wake.notify();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (s_) close();
    }

    // Completes when a value was sent or the sender is gone. Cancellation ends
    // the wait early; call close() afterwards to learn the outcome.
    boost::asio::awaitable<void> wait() {
      co_await s_->wake.wait();
    }

    // Ends the hand-over and tells how it ended. After GaveUp no sender gets
    // "delivered"; after Received the value is in `value()`.
    OneShotEnd close() {
      std::lock_guard lock(s_->m);
      switch (s_->phase) {
        case Shared::Phase::Waiting:
          s_->phase = Shared::Phase::ReceiverClosed;
          return OneShotEnd::GaveUp;
        case Shared::Phase::Sent: return OneShotEnd::Received;
        case Shared::Phase::SenderGone: return OneShotEnd::SenderGone;
        case Shared::Phase::ReceiverClosed: return OneShotEnd::GaveUp;
      }
      return OneShotEnd::GaveUp;
    }

    // The sent value, once close() said Received.
    std::optional<T> take() {
      std::lock_guard lock(s_->m);
      return std::exchange(s_->value, std::nullopt);
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex) {
    auto s = std::make_shared<Shared>(std::move(ex));
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace crossprobe::rendezvous

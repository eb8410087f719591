// An asynchronous mutex for the server's shared tables: a task that finds it
// taken is suspended (its thread goes on with other tasks) until the holder
// releases it. Waiters are served first come, first served.
//
// Built on a channel with room for one value: taking the lock is sending the
// value (which suspends while the room is full), releasing it is taking the
// value out (which lets the next suspended sender in).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace crossprobe::signaling {

class AsyncMutex;

// Holds the lock until it is released or destroyed.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* m) : m_(m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  bool owns_lock() const { return m_ != nullptr; }
  inline void unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is free, then holds it through the guard. The
  // wait cannot be cancelled half-way (a task must never go on believing it
  // holds a lock it does not hold), and the channel is never closed, so the
  // send does not fail.
  boost::asio::awaitable<AsyncLockGuard> lock() {
    // A free lock is taken at once, without a round through the scheduler
    // (a channel completes even an immediate send by posting). While anyone
    // waits the room is full, so this never jumps the queue.
    if (try_lock()) co_return AsyncLockGuard(this);
    co_await slot_.async_send(
        boost::system::error_code{},
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return AsyncLockGuard(this);
  }

  // Takes the lock only when it is free at once.
  bool try_lock() { return slot_.try_send(boost::system::error_code{}); }

  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

inline void AsyncLockGuard::unlock() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

}  // namespace crossprobe::signaling

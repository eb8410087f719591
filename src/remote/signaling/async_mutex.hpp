// An asynchronous mutex for the server's shared tables: a task that finds it
// taken is suspended (its thread goes on with other tasks) until the holder
// releases it.
//
// Releasing does not hand the lock to the next waiter: it frees the lock and
// wakes that waiter, which then takes it again. Handing it over would keep
// the lock taken, and every task behind it waiting, for as long as the woken
// task takes to be scheduled; with many connections on one table that
// scheduling delay, not the table work, would set the pace.
#pragma once

#include "remote/signaling/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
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
  explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is taken. The inner mutex guards only the flag
  // and the queue, never a suspension.
  boost::asio::awaitable<AsyncLockGuard> lock() {
    for (;;) {
      std::shared_ptr<WakeSignal> wake;
      {
        std::lock_guard inner(m_);
        if (!locked_) {
          locked_ = true;
          co_return AsyncLockGuard(this);
        }
        wake = std::make_shared<WakeSignal>(ex_);
        waiters_.push_back(wake);
      }
      // A waiter that goes away (its task destroyed) leaves only an expired
      // entry, which the next release skips.
      co_await wake->wait();
    }
  }

  bool try_lock() {
    std::lock_guard inner(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::shared_ptr<WakeSignal> next;
    {
      std::lock_guard inner(m_);
      locked_ = false;
      while (!waiters_.empty() && !next) {
        next = waiters_.front().lock();
        waiters_.pop_front();
      }
    }
    if (next) next->notify();
  }

 private:
  boost::asio::any_io_executor ex_;
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::weak_ptr<WakeSignal>> waiters_;
};

inline void AsyncLockGuard::unlock() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

}  // namespace crossprobe::signaling

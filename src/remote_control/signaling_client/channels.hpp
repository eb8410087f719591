// The channels between a signaling session task and the code that holds its
// client: an unbounded queue that ends when its sender is released, a
// one-shot that carries one value (or tells that none will come), and a
// latest-value cell whose readers can wait for a change.
//
// All three are safe to use from any thread: the session task runs on its
// own strand and the role code on the runtime's other threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "remote_control/transport/event_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace crossprobe::signaling {

namespace detail {
template <class T>
using ItemChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<T>)>;
}  // namespace detail

// Unbounded queue: the sending side never waits, and every item queued
// before the end of the stream is read before the end.
template <class T>
using UnboundedQueue = EventQueue<T>;

// ---------------------------------------------------------------------------
// One-shot: at most one value; a sender released without sending tells the
// receiver that no value will come.
template <class T>
class OneShot {
  struct State {
    explicit State(boost::asio::any_io_executor ex) : channel(ex, 1) {}
    detail::ItemChannel<T> channel;
    std::atomic<bool> used{false};
    std::atomic<bool> receiver_gone{false};
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Sends the value and consumes the sender. When the receiver is already
    // gone the value comes back.
    std::optional<T> send(T value) {
      if (!state_) return std::optional<T>(std::move(value));
      auto s = std::move(state_);
      if (s->receiver_gone.load() || s->used.exchange(true)) {
        return std::optional<T>(std::move(value));
      }
      s->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
      return std::nullopt;
    }
    explicit operator bool() const { return state_ != nullptr; }
    void release() {
      if (!state_) return;
      if (!state_->used.exchange(true)) {
        state_->channel.try_send(boost::system::error_code{}, std::optional<T>{});
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The value, or none when the sender was released without one. Consumes
    // the receiver.
    boost::asio::awaitable<std::optional<T>> receive() {
      if (!state_) co_return std::nullopt;
      auto s = state_;
      auto [ec, item] =
          co_await s->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted ||
          ec == boost::asio::experimental::error::channel_cancelled) {
        co_return std::nullopt;
      }
      release();
      if (ec) co_return std::nullopt;
      co_return std::move(item);
    }
    explicit operator bool() const { return state_ != nullptr; }
    void release() {
      if (!state_) return;
      state_->receiver_gone.store(true);
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex) {
    auto s = std::make_shared<State>(std::move(ex));
    return {Sender(s), Receiver(s)};
  }
};

// ---------------------------------------------------------------------------
// Latest value: the publisher replaces the value and wakes every reader
// that waits for a change.
template <class T>
class LatestValue {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    explicit State(boost::asio::any_io_executor e, T initial)
        : ex(std::move(e)), value(std::move(initial)) {}
    boost::asio::any_io_executor ex;
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::shared_ptr<Wake>> waiters;
  };

  static void wake_all(std::vector<std::shared_ptr<Wake>>& waiters) {
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
    waiters.clear();
  }

 public:
  class Publisher {
   public:
    Publisher() = default;
    explicit Publisher(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Publisher(Publisher&&) noexcept = default;
    Publisher& operator=(Publisher&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    ~Publisher() { release(); }

    void publish(T value) {
      if (!state_) return;
      std::vector<std::shared_ptr<Wake>> waiters;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        waiters.swap(state_->waiters);
      }
      wake_all(waiters);
    }
    explicit operator bool() const { return state_ != nullptr; }
    void release() {
      if (!state_) return;
      std::vector<std::shared_ptr<Wake>> waiters;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        waiters.swap(state_->waiters);
      }
      wake_all(waiters);
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Reader {
   public:
    Reader() = default;
    explicit Reader(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // The current value and its version (0 before the first publication).
    std::pair<T, std::uint64_t> latest() const {
      std::lock_guard lock(state_->mutex);
      return {state_->value, state_->version};
    }
    // Waits until the version differs from `seen`; false when the publisher
    // is gone and nothing newer came.
    boost::asio::awaitable<bool> changed(std::uint64_t seen) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen) co_return true;
        if (state_->closed) co_return false;
        wake = std::make_shared<Wake>(state_->ex, 1);
        state_->waiters.push_back(wake);
      }
      co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard lock(state_->mutex);
      co_return state_->version != seen;
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Publisher, Reader> make(boost::asio::any_io_executor ex, T initial) {
    auto s = std::make_shared<State>(std::move(ex), std::move(initial));
    return {Publisher(s), Reader(s)};
  }
};

}  // namespace crossprobe::signaling

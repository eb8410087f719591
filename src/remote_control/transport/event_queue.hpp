// Unbounded queues from a producer that must never wait (the WebRTC stack's
// callbacks, a signaling session task) to the task that reads them. Pushing
// and reading are safe from any thread. Releasing the sending end ends the
// stream after the items already queued, so a reader sees every item before
// it sees the end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace crossprobe {

template <class T>
class EventQueue {
  struct State {
    explicit State(const boost::asio::any_io_executor& ex)
        : channel(ex, std::numeric_limits<std::size_t>::max()) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
        channel;
    std::atomic<bool> finished{false};
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(); }

    // False when the reader is gone or the queue was finished; the item is
    // then dropped.
    bool push(T value) {
      if (!state_ || state_->finished.load()) return false;
      return state_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    }
    // Ends the stream after the items already queued.
    void finish() {
      if (!state_) return;
      if (!state_->finished.exchange(true)) {
        state_->channel.try_send(boost::system::error_code{}, std::optional<T>{});
      }
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), ended_(o.ended_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        ended_ = o.ended_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, or none once the stream has ended (or the wait was
    // cancelled, which leaves the queue as it was).
    boost::asio::awaitable<std::optional<T>> receive() {
      if (!state_ || ended_) co_return std::nullopt;
      auto state = state_;
      auto [ec, item] =
          co_await state->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      // A cancelled wait completes with either code, depending on how it was
      // cancelled; neither ends the stream.
      if (ec == boost::asio::error::operation_aborted ||
          ec == boost::asio::experimental::error::channel_cancelled) {
        co_return std::nullopt;
      }
      if (ec || !item) {
        ended_ = true;
        co_return std::nullopt;
      }
      co_return std::move(item);
    }

    // An item already queued, without waiting.
    std::optional<T> try_receive() {
      if (!state_ || ended_) return std::nullopt;
      std::optional<T> out;
      bool ended = false;
      state_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
        if (ec || !item) {
          ended = true;
        } else {
          out = std::move(item);
        }
      });
      if (ended) ended_ = true;
      return out;
    }

    // True once the end of the stream has been read.
    bool ended() const { return !state_ || ended_; }
    explicit operator bool() const { return state_ != nullptr; }

    // Drops the queued items; later pushes fail.
    void release() {
      if (!state_) return;
      state_->finished.store(true);
      state_->channel.close();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
    bool ended_ = false;
  };

  static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex) {
    auto s = std::make_shared<State>(ex);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace crossprobe

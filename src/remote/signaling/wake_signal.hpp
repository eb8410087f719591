// A wake-up for one waiting task, that any thread may give and that the
// waiting task may abandon (its wait cancelled, as when it waits for the
// first of several things). A wake-up given while nobody waits is kept for
// the next wait; several such wake-ups count as one.
//
// The server's primitives are built on this rather than on a channel's
// receive: a cancelled receive leaves this Asio's channels in a state in which
// later sends are lost.
//
// A waiting task is held here, outside the runtime's own queues; a service
// of the runtime releases every such task when the runtime shuts down, as the
// runtime does with the operations it holds itself.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace crossprobe::signaling {

namespace wake_detail {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A waiting handler with the executor it must complete on.
struct Waiter {
  Handler handler;
  boost::asio::any_io_executor ex;
};

struct Registry;

struct State {
  State(boost::asio::any_io_executor e, std::shared_ptr<Registry> r);
  ~State();
  std::mutex m;
  bool pending = false;
  std::optional<Waiter> waiting;
  boost::asio::any_io_executor ex;
  std::shared_ptr<Registry> registry;
};

// The signals of one runtime.
struct Registry {
  std::mutex m;  // guards `states`
  std::atomic<bool> shut_down{false};
  std::unordered_set<State*> states;
};

inline State::State(boost::asio::any_io_executor e, std::shared_ptr<Registry> r)
    : ex(std::move(e)), registry(std::move(r)) {
  std::lock_guard lock(registry->m);
  registry->states.insert(this);
}

inline State::~State() {
  std::lock_guard lock(registry->m);
  registry->states.erase(this);
}

class Service : public boost::asio::execution_context::service {
 public:
  using key_type = Service;
  inline static boost::asio::execution_context::id id;

  explicit Service(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registry(std::make_shared<Registry>()) {}

  // Releases every waiting task; their frames may release further signals,
  // so no lock is held while they go.
  void shutdown() override {
    std::vector<Waiter> released;
    {
      // Set before any signal is looked at: a wait that takes a signal's
      // lock after the shut-down has passed that signal sees the flag.
      registry->shut_down = true;
      std::lock_guard lock(registry->m);
      for (State* st : registry->states) {
        std::lock_guard inner(st->m);
        if (st->waiting) {
          released.push_back(std::move(*st->waiting));
          st->waiting.reset();
        }
      }
    }
    released.clear();
  }

  std::shared_ptr<Registry> registry;
};

}  // namespace wake_detail

class WakeSignal {
  using Handler = wake_detail::Handler;
  using Waiter = wake_detail::Waiter;
  using State = wake_detail::State;

  static std::shared_ptr<wake_detail::Registry> registry_of(
      const boost::asio::any_io_executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    return boost::asio::use_service<wake_detail::Service>(ctx).registry;
  }

  // Completes a handler on its own executor, never inside the caller.
  static void complete(Waiter w, boost::system::error_code ec) {
    auto ex = w.ex;
    boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

 public:
  explicit WakeSignal(boost::asio::any_io_executor ex)
      : s_(std::make_shared<State>(ex, registry_of(ex))) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify() {
    std::optional<Waiter> h;
    {
      std::lock_guard lock(s_->m);
      if (s_->waiting) {
        h = std::move(s_->waiting);
        s_->waiting.reset();
      } else {
        s_->pending = true;
      }
    }
    if (h) complete(std::move(*h), {});
  }

  // Completes at once when a wake-up is pending (and takes it), else with
  // the next one; with operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [s = s_](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, s->ex);
          // Erased first: the erased handler puts its own forwarder into the
          // caller's slot, so ours goes into the slot that it exposes.
          Handler erased(std::move(handler));
          // After the runtime's shut-down nothing runs any more, so nothing
          // waits; the flag is read under the signal's own lock (see
          // Service::shutdown).
          std::lock_guard lock(s->m);
          if (s->registry->shut_down) return;
          if (s->pending) {
            s->pending = false;
            complete(Waiter{std::move(erased), std::move(ex)}, {});
            return;
          }
          auto slot = erased.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(s)](boost::asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              std::optional<Waiter> h;
              {
                std::lock_guard inner(st->m);
                if (!st->waiting) return;
                h = std::move(st->waiting);
                st->waiting.reset();
              }
              complete(std::move(*h), boost::asio::error::operation_aborted);
            });
          }
          s->waiting.emplace(Waiter{std::move(erased), std::move(ex)});
        },
        token);
  }

  // True when woken, false when the wait was cancelled.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace crossprobe::signaling

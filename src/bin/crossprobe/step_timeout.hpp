// A role step bounded by a time-out. The step runs as a task of its own; when
// the time-out fires first the role goes on at once (the step is asked to
// stop and abandoned where it stands), even if the step does not react to
// being stopped. The step must therefore own everything it uses: pass it
// values or shared handles, never references to the role's locals.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace crossprobe::driver {

namespace detail {
template <class T>
struct StepState {
  explicit StepState(const boost::asio::any_io_executor& ex) : done(ex, 1) {}
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr failure;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  // Emitted only on the step's strand, so never while the step runs.
  boost::asio::cancellation_signal stop;
};
}  // namespace detail

// The step's value, or nothing when `limit` passed first. An exception that
// escapes the step is rethrown here.
template <class T>
boost::asio::awaitable<std::optional<T>> with_step_timeout(std::chrono::steady_clock::duration limit,
                                                           boost::asio::awaitable<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::StepState<T>>(ex);
  auto strand = boost::asio::make_strand(ex);

  boost::asio::co_spawn(
      strand,
      [](std::shared_ptr<detail::StepState<T>> s,
         boost::asio::awaitable<T> op) -> boost::asio::awaitable<void> {
        T v = co_await std::move(op);
        {
          std::lock_guard lock(s->mutex);
          s->value.emplace(std::move(v));
        }
        s->done.try_send(boost::system::error_code{});
      }(state, std::move(step)),
      boost::asio::bind_cancellation_slot(state->stop.slot(), [state](std::exception_ptr e) {
        if (e) {
          {
            std::lock_guard lock(state->mutex);
            state->failure = e;
          }
          state->done.try_send(boost::system::error_code{});
        }
      }));

  boost::asio::steady_timer timer(ex, limit);
  auto first = co_await (state->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 1) {
    boost::asio::post(strand, [state] { state->stop.emit(boost::asio::cancellation_type::terminal); });
    co_return std::nullopt;
  }
  std::lock_guard lock(state->mutex);
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(state->value);
}

}  // namespace crossprobe::driver

// Role steps bounded by a time-out.
#include "bin/crossprobe/step_timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace crossprobe::driver {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A pool of worker threads like the driver's runtime.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

asio::awaitable<int> after(std::chrono::milliseconds pause, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, pause);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

// A step that ignores being stopped: it sleeps on in slices, swallowing the
// cancellation of each one, until the test lets it end.
asio::awaitable<int> deaf(std::shared_ptr<std::atomic<bool>> let_end, std::shared_ptr<std::atomic<bool>> finished) {
  auto ex = co_await asio::this_coro::executor;
  while (!let_end->load()) {
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await asio::this_coro::reset_cancellation_state();
  }
  finished->store(true);
  co_return 1;
}

asio::awaitable<int> throws() {
  co_await after(1ms, 0);
  throw std::runtime_error("broken step");
}

// The limits of steps that end are far beyond them: they only bound a hang.
TEST(StepTimeout, GivesTheValueOfAStepThatEndsInTime) {
  Runtime rt;
  auto got = rt.run(with_step_timeout(60s, after(1ms, 7)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

TEST(StepTimeout, GoesOnWithoutWaitingForAStepThatIgnoresTheStop) {
  Runtime rt;
  auto let_end = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto got = rt.run(with_step_timeout(50ms, deaf(let_end, finished)));
  EXPECT_FALSE(got.has_value());
  // The step, which cannot end before it is let, was abandoned, not waited for.
  EXPECT_FALSE(finished->load());
  // It runs on where it was left, and ends once it is let.
  let_end->store(true);
  for (int i = 0; i < 6000 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished->load());
}

// A step that waits long and notes whether it was asked to stop.
asio::awaitable<int> listening(std::shared_ptr<std::atomic<bool>> stopped) {
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) stopped->store(true);
  co_return 1;
}

TEST(StepTimeout, AsksTheAbandonedStepToStop) {
  Runtime rt;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto got = rt.run(with_step_timeout(20ms, listening(stopped)));
  EXPECT_FALSE(got.has_value());
  for (int i = 0; i < 6000 && !stopped->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stopped->load());
}

TEST(StepTimeout, RethrowsWhatEscapesTheStep) {
  Runtime rt;
  EXPECT_THROW(rt.run(with_step_timeout(60s, throws())), std::runtime_error);
}

}  // namespace
}  // namespace crossprobe::driver

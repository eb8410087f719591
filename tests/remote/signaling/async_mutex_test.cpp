// The table lock and the wake-up it is built on, under real threads.
#include "remote/signaling/async_mutex.hpp"
#include "remote/signaling/wake_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace crossprobe::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs 48 coroutines on six threads, each on a strand of its own, so nothing but the mutex keeps
// two of them from running the locked part together. That part is checked twice: by the atomic
// head count and by the plain counter, which loses increments if two holders overlap.
TEST(AsyncMutex, OneHolderAtATimeAcrossThreadsAndEveryWaiterGetsIn) {
  asio::thread_pool pool(6);
  AsyncMutex mutex(pool.get_executor());
  constexpr int kTasks = 48;
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long counter = 0;  // guarded by the lock alone
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            // fetch_add returns the count before the addition, so anything but 0 means another
            // coroutine is already between the lock and the decrement below.
            if (inside.fetch_add(1) != 0) overlapped = true;
            ++counter;
            // Give the others a chance to pile up behind the lock.
            if (r % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // Must come before the guard goes out of scope at the end of this pass. After the
            // release, the next holder could still see a count of 1 and report an overlap that
            // never happened.
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  // A waiter that is never let in shows up here as a time-out. A coroutine that threw also counts
  // as ready, and its missing rounds then make the counter fall short of 48 * 200 = 9600.
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, static_cast<long>(kTasks) * kRounds);
  EXPECT_TRUE(mutex.try_lock()) << "free again at the end";
}

TEST(WakeSignal, KeepsAWakeUpForTheNextWaitAndSurvivesAnAbandonedWait) {
  asio::io_context io;
  WakeSignal signal(io.get_executor());
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Nobody woke it: the timer wins and the wait is abandoned.
        asio::steady_timer t(io, 20ms);
        // The || operator finishes with the first wait to complete and cancels the other. The
        // variant's index tells which one won: 0 for the signal, 1 for the timer.
        auto first = co_await (signal.wait() || t.async_wait(asio::use_awaitable));
        seen.push_back(first.index() == 1 ? "timer" : "signal");
        // A wake-up given while nobody waits is kept for the next wait.
        signal.notify();
        signal.notify();  // merged with the first
        seen.push_back(co_await signal.wait() ? "woken" : "aborted");
        asio::steady_timer t2(io, 20ms);
        // Shows that the two notifies left one wake-up, not two: a second one would finish this
        // wait at once and record "signal".
        auto third = co_await (signal.wait() || t2.async_wait(asio::use_awaitable));
        seen.push_back(third.index() == 1 ? "timer" : "signal");
      },
      asio::detached);
  // Returns as soon as the coroutine is done; the five seconds are only a ceiling. A stuck wait
  // leaves the list short, and the comparison below fails.
  io.run_for(5s);
  EXPECT_EQ(seen, (std::vector<std::string>{"timer", "woken", "timer"}));
}

TEST(WakeSignal, WakesAWaiterOnAnotherThread) {
  asio::thread_pool pool(2);
  WakeSignal signal(pool.get_executor());
  auto woken = asio::co_spawn(
      asio::make_strand(pool), [&]() -> asio::awaitable<bool> { co_return co_await signal.wait(); },
      asio::use_future);
  // Gives the coroutine time to suspend in wait(), so that notify() has a real waiter to wake. The
  // result does not depend on it, since an early wake-up would be kept.
  std::this_thread::sleep_for(20ms);
  signal.notify();
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace crossprobe::signaling

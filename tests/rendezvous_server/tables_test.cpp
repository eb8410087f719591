// The rate limiter, presence and ticket tables with a clock of the test's
// choosing, and the two hand-off primitives of the state under real threads.
#include "rendezvous_server/rate_limiter.hpp"
#include "rendezvous_server/sync.hpp"
#include "rendezvous_server/tables.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace crossprobe::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;

const MonoInstant t0 = MonoClock::now();

TEST(RequestRateLimiter, ThirtyPerTenSecondsPerAddress) {
  RequestRateLimiter limiter(t0);
  auto a = make_address("127.0.0.1");
  auto b = make_address("127.0.0.2");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(limiter.check(a, t0 + i * 10ms), RateVerdict::Admitted) << i;
  }
  EXPECT_EQ(limiter.check(a, t0 + 1s), RateVerdict::Refused);
  EXPECT_EQ(limiter.check(b, t0 + 1s), RateVerdict::Admitted) << "addresses count apart";
  // Refusals are not recorded: once the first admitted request is 10 s old
  // exactly, one more is admitted, and the next one is refused again.
  EXPECT_EQ(limiter.check(a, t0 + 10s - 1ns), RateVerdict::Refused);
  EXPECT_EQ(limiter.check(a, t0 + 10s), RateVerdict::Admitted);
  EXPECT_EQ(limiter.check(a, t0 + 10s), RateVerdict::Refused);
  EXPECT_EQ(limiter.check(a, t0 + 10s + 10ms), RateVerdict::Admitted);
  // The port is no part of the key, and IPv4 and IPv6 are different keys.
  EXPECT_EQ(limiter.check(make_address("::1"), t0 + 10s), RateVerdict::Admitted);
}

TEST(RequestRateLimiter, FullTableRefusesNewAddressesUntilASweep) {
  RequestRateLimiter limiter(t0);
  auto addr = [](unsigned i) {
    return asio::ip::address(asio::ip::address_v4(0x0A000000u + i));
  };
  for (unsigned i = 0; i < kRateTrackedAddresses; ++i) {
    ASSERT_EQ(limiter.check(addr(i), t0 + 1s), RateVerdict::Admitted) << i;
  }
  EXPECT_EQ(limiter.tracked_addresses(), 4096u);
  EXPECT_EQ(limiter.check(addr(5000), t0 + 2s), RateVerdict::Refused) << "4,097th address";
  EXPECT_EQ(limiter.check(addr(7), t0 + 2s), RateVerdict::Admitted) << "a tracked address";
  // Once the old requests are 10 s old, a new address sweeps and gets in.
  EXPECT_EQ(limiter.check(addr(5000), t0 + 11s), RateVerdict::Admitted);
  EXPECT_EQ(limiter.tracked_addresses(), 2u) << "address 7 (at 2 s) and the new one remain";
}

TEST(RequestRateLimiter, PeriodicSweepDropsIdleAddresses) {
  RequestRateLimiter limiter(t0);
  limiter.check(make_address("127.0.0.1"), t0);
  limiter.check(make_address("127.0.0.2"), t0 + 5s);
  EXPECT_EQ(limiter.tracked_addresses(), 2u);
  // The first sweep comes with the first request 10 s after the state was
  // built, and removes only addresses whose every request has aged out.
  limiter.check(make_address("127.0.0.3"), t0 + 10s);
  EXPECT_EQ(limiter.tracked_addresses(), 2u);
  EXPECT_EQ(limiter.last_sweep(), t0 + 10s);
}

RendezvousHostListenRequest host(std::string id, std::string key, std::string name = "n") {
  RendezvousHostListenRequest r;
  r.host_device_id = std::move(id);
  r.host_public_key = std::move(key);
  r.host_display_name = std::move(name);
  return r;
}

TEST(PresenceTable, CollisionsAndLifetime) {
  PresenceTable p;
  EXPECT_EQ(p.record("123456789", host("A", "ka"), t0), PresenceRecord::Recorded);
  EXPECT_TRUE(p.present("123456789", t0 + 15s - 1ns));
  // Another id, or the same id with another key, collides while present.
  EXPECT_EQ(p.record("123456789", host("B", "kb"), t0 + 1s), PresenceRecord::Collision);
  EXPECT_EQ(p.record("123456789", host("A", "kb"), t0 + 1s), PresenceRecord::Collision);
  // The holder renews for 15 s from its latest request; the entry holds it.
  EXPECT_EQ(p.record("123456789", host("A", "ka", "renamed"), t0 + 10s), PresenceRecord::Recorded);
  EXPECT_TRUE(p.present("123456789", t0 + 24s));
  EXPECT_FALSE(p.present("123456789", t0 + 25s)) << "expires when now reaches expires_at";
  EXPECT_EQ(p.size(), 0u);
  // 15 s after the holder's last request, the other identity takes the code.
  EXPECT_EQ(p.record("123456789", host("B", "kb"), t0 + 25s), PresenceRecord::Recorded);
}

TEST(TicketTable, AdmissionAndExpiryBoundary) {
  TicketTable t;
  t.insert("session-a", IssuedTicket{SecretString("token-a"), 1000});
  EXPECT_TRUE(t.admit("session-a", "token-a", 999));
  EXPECT_TRUE(t.admit("session-a", "token-a", 1000)) << "expiring this second: still admitted";
  EXPECT_TRUE(t.admit("session-a", "token-a", 1000)) << "a check consumes nothing";
  EXPECT_FALSE(t.admit("session-a", "token-a ", 1000)) << "trailing blank";
  EXPECT_FALSE(t.admit("session-a", "token-b", 1000));
  EXPECT_FALSE(t.admit("session-a", "", 1000));
  EXPECT_FALSE(t.admit("session-b", "token-a", 1000));
  EXPECT_FALSE(t.admit("session-a", "token-a", 1001)) << "a second later";
  EXPECT_EQ(t.size(), 0u) << "the expired ticket is removed by the check";
}

TEST(TicketTable, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "xbc"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

// Runs a coroutine on a pool and waits for it, bounded.
// The callable (not its awaitable) goes to co_spawn, which keeps it alive
// for as long as the coroutine runs.
template <class F>
auto run_on(asio::thread_pool& pool, F task) {
  auto fut = asio::co_spawn(pool, std::move(task), asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready) throw std::runtime_error("stuck");
  return fut.get();
}

TEST(Notification, AWaiterCountsFromItsCreation) {
  asio::thread_pool pool(2);
  Notification n;
  auto waiter = n.waiter(pool.get_executor());
  // The notification comes before the wait starts: it is not lost.
  n.notify_all();
  auto later = n.waiter(pool.get_executor());
  EXPECT_EQ(n.waiter_count(), 1u) << "only the later waiter is still listed";
  bool woke = run_on(pool, [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(pool.get_executor(), 2s);
    auto r = co_await (waiter->wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  });
  EXPECT_TRUE(woke);
  // A waiter made after the notification is not woken by it.
  bool later_woke = run_on(pool, [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(pool.get_executor(), 100ms);
    auto r = co_await (later->wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  });
  EXPECT_FALSE(later_woke);
  later.reset();
  EXPECT_EQ(n.waiter_count(), 0u);
}

TEST(Notification, WakesEveryCurrentWaiterAcrossThreads) {
  asio::thread_pool pool(4);
  Notification n;
  constexpr int kWaiters = 64;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> done;
  std::atomic<int> registered{0};
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto w = n.waiter(pool.get_executor());
          registered.fetch_add(1);
          co_await w->wait();
          woken.fetch_add(1);
        },
        asio::use_future));
  }
  for (int i = 0; i < 1000 && registered.load() < kWaiters; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(registered.load(), kWaiters);
  n.notify_all();
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(OneShot, OutcomesOfTheHandOver) {
  asio::io_context io;
  {
    auto [tx, rx] = OneShot<int>::make(io.get_executor());
    int v = 7;
    EXPECT_TRUE(tx.send(v));
    EXPECT_EQ(rx.close(), OneShotEnd::Received);
    EXPECT_EQ(rx.take(), 7);
  }
  {
    auto [tx, rx] = OneShot<int>::make(io.get_executor());
    EXPECT_EQ(rx.close(), OneShotEnd::GaveUp);
    int v = 8;
    EXPECT_FALSE(tx.send(v)) << "after the receiver gave up, nothing is delivered";
    EXPECT_EQ(v, 8) << "the value is handed back";
  }
  {
    auto [tx, rx] = OneShot<int>::make(io.get_executor());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.close(), OneShotEnd::SenderGone);
  }
  {
    auto [tx, rx] = OneShot<int>::make(io.get_executor());
    { auto gone = std::move(rx); }
    int v = 9;
    EXPECT_FALSE(tx.send(v)) << "a dropped receiver counts as closed";
  }
}

// The time-out of a listen and the hand-over of a resolve at the same
// moment: whatever the interleaving, the sender is told "delivered" exactly
// when the receiver ends up with the value.
TEST(OneShot, SendAgainstCloseIsDecidedOnce) {
  asio::io_context io;
  int delivered_runs = 0;
  for (int run = 0; run < 2000; ++run) {
    auto [tx, rx] = OneShot<int>::make(io.get_executor());
    std::atomic<bool> go{false};
    bool delivered = false;
    std::thread sender([&, tx = std::move(tx)]() mutable {
      while (!go.load()) {
      }
      int v = run;
      delivered = tx.send(v);
    });
    go.store(true);
    OneShotEnd end = rx.close();
    sender.join();
    EXPECT_EQ(delivered, end == OneShotEnd::Received) << run;
    if (end == OneShotEnd::Received) {
      EXPECT_EQ(rx.take(), run);
      ++delivered_runs;
    }
  }
  // Both orders occur in practice; the invariant above is what matters.
  RecordProperty("delivered_runs", delivered_runs);
}

}  // namespace
}  // namespace crossprobe::rendezvous

// The session-ready wait over the client's event stream, and the stream's
// end: every event queued before the session task ended is still read.
#include "remote_control/signaling_client/signaling_client.hpp"

#include "remote_control/signaling_client/support.hpp"

#include <gtest/gtest.h>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;
using Queue = signaling::UnboundedQueue<SignalingClientEvent>;

SignalingClientEvent state(TransportSignalingState s) {
  return {SignalingClientEvent::StateChanged{std::nullopt, s}};
}
SignalingClientEvent ready() {
  return {SignalingClientEvent::SessionReady{"s", SignalingRole::Host, SignalingRole::Controller}};
}

TEST(WaitForSessionReady, SkipsStateChangesUntilSessionReady) {
  testing::Runtime rt;
  auto [tx, rx] = Queue::make(rt.io().get_executor());
  tx.push(state(TransportSignalingState::New));
  tx.push(state(TransportSignalingState::OfferSent));
  tx.push(state(TransportSignalingState::AnswerReceived));
  tx.push(ready());
  tx.push(state(TransportSignalingState::Connected));
  auto result = rt.run(wait_for_session_ready(rx), 5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().debug();
  // The wait took exactly what it needed: the later event is still queued.
  auto next = rt.run(rx.receive(), 5s);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, state(TransportSignalingState::Connected));
}

TEST(WaitForSessionReady, EndOfSessionBeforeReadyFails) {
  testing::Runtime rt;
  auto [tx, rx] = Queue::make(rt.io().get_executor());
  tx.push(state(TransportSignalingState::New));
  tx.push(state(TransportSignalingState::Closed));
  tx.finish();
  auto result = rt.run(wait_for_session_ready(rx), 5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "信令连接提前关闭");
  EXPECT_EQ(result->error().debug(), "\"信令连接提前关闭\"");
}

TEST(WaitForSessionReady, TimesOutAfterTenSeconds) {
  testing::Runtime rt;
  auto [tx, rx] = Queue::make(rt.io().get_executor());
  auto start = testing::Clock::now();
  // A state change in the middle does not restart the wait.
  auto future = rt.start(wait_for_session_ready(rx));
  std::this_thread::sleep_for(3s);
  tx.push(state(TransportSignalingState::OfferSent));
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  auto elapsed = testing::Clock::now() - start;
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Elapsed(())");
  EXPECT_EQ(result.error().display(), "deadline has elapsed");
  EXPECT_GE(elapsed, 10s);
}

TEST(EventStream, EndsOnlyAfterEveryQueuedEvent) {
  testing::Runtime rt;
  auto [tx, rx] = Queue::make(rt.io().get_executor());
  for (int i = 0; i < 100; ++i) tx.push(state(TransportSignalingState::OfferSent));
  tx.finish();
  int seen = 0;
  for (;;) {
    auto item = rt.run(rx.receive(), 5s);
    ASSERT_TRUE(item);
    if (!*item) break;
    ++seen;
  }
  EXPECT_EQ(seen, 100);
  EXPECT_TRUE(rx.ended());
  // A receiver released by the application makes later pushes fail quietly.
  auto [tx2, rx2] = Queue::make(rt.io().get_executor());
  rx2.release();
  EXPECT_FALSE(tx2.push(ready()));
}

}  // namespace
}  // namespace crossprobe

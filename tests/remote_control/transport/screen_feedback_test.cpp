// Reading the receiver's feedback on the host's screen track.
#include "transport_fixture.hpp"

namespace crossprobe::testing {
namespace {

TEST(ScreenFeedback, OnlyAHostHasASenderAndTheWaitEndsWhenAbandoned) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto controller = co_await create_transport(direct_config(), SignalingRole::Controller);
    auto host = co_await create_transport(direct_config(), SignalingRole::Host);
    CO_ASSERT(controller && host);

    auto none = co_await read_screen_feedback(*controller);
    CO_ASSERT(!none);
    EXPECT_EQ(none.error().code, WebRtcTransportError::WebRtc);

    // Nothing has been sent, so no receiver reports; a session that gives up
    // waiting (as a cancelled select does) gets control back at once.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(1200ms);
    const auto start = std::chrono::steady_clock::now();
    auto raced = co_await (read_screen_feedback(*host) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(host->screen_track->pli_count.load(), 0u);
    EXPECT_EQ(host->screen_track->fir_count.load(), 0u);
  });
}

}  // namespace
}  // namespace crossprobe::testing

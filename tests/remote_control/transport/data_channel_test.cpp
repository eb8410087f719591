// The data channels between two connected transports: what a reader sees at
// the end of a channel, which remote channels reach the host, and closing.
#include "remote_control/transport/transport_core.hpp"
#include "transport_fixture.hpp"

#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>

#include <future>

namespace crossprobe::testing {
namespace {

TEST(DataChannels, MessageSentBeforeCloseArrivesBeforeTheEnd) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await connect_pair(p, direct_config(), direct_config())) co_return;
    auto& control = *p.controller->control_channel;
    CO_ASSERT(co_await wait_open(control));
    CO_ASSERT(co_await wait_open(p.host_control));

    // The host's last two frames and its close go out back to back.
    CO_ASSERT(co_await p.host_control.send_text("first"));
    CO_ASSERT(co_await p.host_control.send_text("last"));
    p.host_control.close();

    auto e1 = co_await control.next_event();
    auto e2 = co_await control.next_event();
    auto e3 = co_await control.next_event();
    EXPECT_EQ(e1.kind, DataChannelEvent::Kind::Message);
    EXPECT_EQ(text_of(e1), "first");
    EXPECT_EQ(e2.kind, DataChannelEvent::Kind::Message);
    EXPECT_EQ(text_of(e2), "last");
    EXPECT_EQ(e3.kind, DataChannelEvent::Kind::End);
    // The end stays the end.
    EXPECT_EQ((co_await control.next_event()).kind, DataChannelEvent::Kind::End);
    EXPECT_EQ(control.ready_state(), DataChannelState::Closed);
    // The closing side's own reader ends too, and nothing more can be sent.
    EXPECT_EQ((co_await p.host_control.next_event()).kind, DataChannelEvent::Kind::End);
    auto refused = co_await control.send_text("late");
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().code, WebRtcTransportError::WebRtc);
    // The other channels are untouched.
    EXPECT_EQ(p.controller->clipboard_channel->ready_state(), DataChannelState::Open);
  });
}

// Counts the data channels in a statistics report.
class transport_stats_probe : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit transport_stats_probe(std::function<void(std::size_t)> cb) : cb_(std::move(cb)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    cb_(report->GetStatsOfType<webrtc::RTCDataChannelStats>().size());
  }

 private:
  std::function<void(std::size_t)> cb_;
};

// Opens an extra channel on the controller's connection, as a peer that is
// not this system might.
void open_extra_channel(WebRtcTransport& t, const std::string& label) {
  auto* core = t.peer_connection.core();
  core->engine->run_on_signaling([&] {
    auto made = core->pc->CreateDataChannelOrError(label, nullptr);
    ASSERT_TRUE(made.ok());
  });
}

std::size_t data_channels_seen(WebRtcTransport& t) {
  auto* core = t.peer_connection.core();
  std::promise<std::size_t> count;
  core->engine->run_on_signaling([&] {
    core->pc->GetStats(rtc::make_ref_counted<transport_stats_probe>([&](std::size_t n) {
      count.set_value(n);
    }).get());
  });
  return count.get_future().get();
}

TEST(DataChannels, OnlyTheThreeLabelsReachTheHostExactly) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    Pair p;
    // The extra channels exist before the offer, so they open with the rest.
    auto controller = co_await create_transport(direct_config(), SignalingRole::Controller);
    CO_ASSERT(controller);
    open_extra_channel(*controller, "Remote-Control");
    open_extra_channel(*controller, "remote-control ");
    open_extra_channel(*controller, "something-else");
    CO_ASSERT(co_await connect_existing(p, std::move(*controller), direct_config()));

    CO_ASSERT(co_await wait_open(p.host_control));
    // Every channel the controller opened reached the host's stack ...
    std::size_t seen = 0;
    for (int i = 0; i < 200 && seen < 6; ++i) {
      seen = data_channels_seen(*p.host);
      if (seen < 6) co_await sleep_for(10ms);
    }
    EXPECT_EQ(seen, 6u);
    // ... but each queue holds only its own label, once.
    EXPECT_FALSE(p.host->incoming_control.try_receive());
    EXPECT_FALSE(p.host->incoming_clipboard.try_receive());
    EXPECT_FALSE(p.host->incoming_file.try_receive());
    EXPECT_EQ(p.host_control.label(), "remote-control");
    EXPECT_EQ(p.host_file.label(), "remote-file");
  });
}

TEST(DataChannels, ClosingThePeerConnectionEndsItsStatesAndTheChannels) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await connect_pair(p, direct_config(), direct_config())) co_return;
    CO_ASSERT(co_await wait_open(p.host_control));
    auto closed = co_await await_peer_operation(p.controller->peer_connection);
    CO_ASSERT(closed);
    EXPECT_TRUE(co_await reach_state(*p.controller, PeerConnectionState::Closed, 5000ms));
    // The host's end of the control channel sees the end.
    auto event = co_await p.host_control.next_event();
    EXPECT_NE(event.kind, DataChannelEvent::Kind::Message);
    // Closing again is harmless.
    EXPECT_TRUE(co_await await_peer_operation(p.controller->peer_connection));
    // Releasing the transport ends its queues.
    p.controller.reset();
  });
}

}  // namespace
}  // namespace crossprobe::testing

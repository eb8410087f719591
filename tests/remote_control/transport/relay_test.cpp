// Relay-only connections through a real TURN server (coturn) on this
// machine's outbound address.
#include "transport_fixture.hpp"

namespace crossprobe::testing {
namespace {

// Keeps everything from the direct configuration and changes two things: the TURN server is added
// and the policy admits relay candidates only.
WebRtcTransportConfig relay_config(const TurnServer& turn) {
  auto c = direct_config();
  c.ice_servers.push_back(turn.ice_server());
  c.ice_policy = IcePolicy::Relay;
  return c;
}

void expect_only_relay_candidates(const Pair& p) {
  // Without these two checks, empty lists would pass the loop below unnoticed.
  EXPECT_FALSE(p.controller_candidates.empty());
  EXPECT_FALSE(p.host_candidates.empty());
  for (const auto* list : {&p.controller_candidates, &p.host_candidates}) {
    for (const auto& c : *list) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
  }
  // The descriptions can carry candidates too, so they are searched for the kinds that would
  // bypass the relay.
  for (const auto* sdp : {&p.offer, &p.answer}) {
    EXPECT_EQ(sdp->find(" typ host"), std::string::npos);
    EXPECT_EQ(sdp->find(" typ srflx"), std::string::npos);
  }
}

class Relay : public ::testing::Test {
 protected:
  // A skip in SetUp() also skips the test body, so the tests can dereference turn_ without
  // checking it.
  void SetUp() override {
    auto ip = outbound_ipv4();
    if (!ip) GTEST_SKIP() << "this machine has no outbound IPv4 address";
    turn_ = TurnServer::start(*ip);
    if (!turn_) GTEST_SKIP() << "could not start turnserver on " << *ip;
  }
  std::unique_ptr<TurnServer> turn_;
};

TEST_F(Relay, RelayOnlyPairOpensItsChannelsThroughTurn) {
  run_coroutine([this]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await connect_pair(p, relay_config(*turn_), relay_config(*turn_))) co_return;
    expect_only_relay_candidates(p);
    EXPECT_EQ(p.controller->ice_policy, IcePolicy::Relay);
    auto& control = *p.controller->control_channel;
    EXPECT_TRUE(co_await wait_open(control));
    EXPECT_TRUE(co_await wait_open(*p.controller->clipboard_channel));
    EXPECT_TRUE(co_await wait_open(p.host_control));
    EXPECT_TRUE(co_await wait_open(p.host_clipboard));
    CO_ASSERT(co_await control.send_text("over the relay"));
    auto e = co_await p.host_control.next_event();
    // With relay candidates alone on both sides, the text can only have come through the TURN
    // server.
    EXPECT_EQ(text_of(e), "over the relay");
  });
}

// The rebuild after a failed direct attempt: a relay-only copy of each
// side's configuration makes a new connection, the old one is closed, and
// the new one opens its channels.
TEST_F(Relay, RelayOnlyRebuildReplacesTheFirstConnection) {
  run_coroutine([this]() -> asio::awaitable<void> {
    auto direct = direct_config();
    // The TURN server is already listed here, so the relay copy below differs in its policy alone.
    direct.ice_servers.push_back(turn_->ice_server());
    auto first_controller = co_await create_transport(clone_webrtc_transport_config(direct),
                                                      SignalingRole::Controller);
    auto first_host = co_await create_transport(clone_webrtc_transport_config(direct), SignalingRole::Host);
    CO_ASSERT(first_controller && first_host);
    // This offer is never handed to first_host, so the first pair stays unconnected, as after a
    // failed attempt.
    CO_ASSERT(co_await create_local_offer(*first_controller));

    auto relay = clone_webrtc_transport_config(direct);
    relay.ice_policy = IcePolicy::Relay;
    // Made from a clone, because relay itself is still needed for the host's side further down.
    auto second_controller = co_await create_transport(clone_webrtc_transport_config(relay),
                                                       SignalingRole::Controller);
    CO_ASSERT(second_controller);
    CO_ASSERT(co_await await_peer_operation(first_controller->peer_connection));
    // Closing does not release first_host; it keeps its screen track for the comparison at the
    // end.
    CO_ASSERT(co_await await_peer_operation(first_host->peer_connection));
    EXPECT_TRUE(co_await reach_state(*first_controller, PeerConnectionState::Closed, 5000ms));

    Pair p;
    // Takes over the finished controller and uses the configuration for the new host; both are
    // moved from and not used again.
    CO_ASSERT(co_await connect_existing(p, std::move(*second_controller), std::move(relay)));
    expect_only_relay_candidates(p);
    EXPECT_TRUE(co_await wait_open(*p.controller->control_channel));
    EXPECT_TRUE(co_await wait_open(p.host_clipboard));
    // The new host track is a new track.
    EXPECT_NE(p.host->screen_track, first_host->screen_track);
  });
}

}  // namespace
}  // namespace crossprobe::testing

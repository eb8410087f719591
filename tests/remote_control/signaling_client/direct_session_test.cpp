// A host and a controller client stack through the real server on this
// machine: the session comes up directly, the data channels are handed
// over, and what happens to each side when the other or the server goes.
#include "remote_control/signaling_client/peers.hpp"

#include <gtest/gtest.h>

namespace crossprobe::testing {
namespace {

using State = TransportSignalingState;

struct Pair {
  Runtime rt{6};
  std::unique_ptr<ServerProcess> server = std::make_unique<ServerProcess>();
  std::optional<TicketPair> tickets;
  std::optional<SignalingClient> host;
  std::optional<SignalingClient> controller;

  void connect() {
    auto t = rt.run(obtain_tickets(server->endpoint()), 20s);
    ASSERT_TRUE(t);
    ASSERT_TRUE(*t) << t->error().debug();
    tickets.emplace(std::move(**t));
    auto h = rt.start(connect_signaling_client(config_from(tickets->host, SignalingRole::Host)));
    auto c = rt.start(
        connect_signaling_client(config_from(tickets->controller, SignalingRole::Controller)));
    ASSERT_EQ(h.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    auto hr = h.get();
    auto cr = c.get();
    ASSERT_TRUE(hr) << hr.error().debug();
    ASSERT_TRUE(cr) << cr.error().debug();
    host.emplace(std::move(*hr));
    controller.emplace(std::move(*cr));
  }

  // Both sides' data channels, waited for together: each hand-over needs the
  // other side's peer connection.
  using Channels = Result<RemoteDataChannels, SignalingClientError>;
  std::pair<Channels, Channels> wait_both_channels() {
    auto hc = rt.start(wait_data_channels(*host));
    auto cc = rt.start(wait_data_channels(*controller));
    const bool ready = hc.wait_for(20s) == std::future_status::ready &&
                       cc.wait_for(20s) == std::future_status::ready;
    if (!ready) {
      auto late = SignalingClientError::task_join("test wait ran out");
      return {late, late};
    }
    return {hc.get(), cc.get()};
  }
};

TEST(DirectSession, ChannelsOpenAndCarryMessagesBothWays) {
  StderrCapture log;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());

  for (auto* client : {&*p.host, &*p.controller}) {
    auto ready = p.rt.run(wait_for_session_ready(client->events()), 15s);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready) << ready->error().debug();
  }
  auto [host_channels, controller_channels] = p.wait_both_channels();
  ASSERT_TRUE(host_channels) << host_channels.error().debug();
  ASSERT_TRUE(controller_channels) << controller_channels.error().debug();

  for (auto* channels : {&*host_channels, &*controller_channels}) {
    EXPECT_EQ(channels->control.label(), "remote-control");
    EXPECT_EQ(channels->clipboard.label(), "remote-clipboard");
    EXPECT_EQ(channels->control.ready_state(), DataChannelState::Open);
    EXPECT_EQ(channels->clipboard.ready_state(), DataChannelState::Open);
    ASSERT_TRUE(channels->file);
    EXPECT_EQ(channels->file->label(), "remote-file");
  }
  auto there = p.rt.run(pass_message(controller_channels->control, host_channels->control, "ping"), 5s);
  auto back = p.rt.run(pass_message(host_channels->control, controller_channels->control, "pong"), 5s);
  EXPECT_TRUE(there && *there);
  EXPECT_TRUE(back && *back);

  // The server saw DIRECT_CONNECTED from the clients and told both.
  for (auto* client : {&*p.host, &*p.controller}) {
    std::vector<SignalingClientEvent> seen;
    EXPECT_TRUE(events_until(
        p.rt, *client, seen,
        [](const auto& e) { return is_state(e, State::Connected, TransportPath::Direct); }, 10s));
  }

  // The channels are handed over once.
  auto again = p.rt.run(wait_data_channels(*p.controller), 5s);
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().debug(), "DataChannelsUnavailable(\"数据通道已被获取\")");

  // The host's last message leaves on the data channel just before its CLOSE
  // goes through the server; the controller reads it whichever comes first,
  // and the relayed CLOSE ends only its signaling.
  auto sent = p.rt.run(host_channels->control.send_text("last"), 5s);
  ASSERT_TRUE(sent && *sent);
  auto host_closed = p.rt.run(close_signaling_client(std::move(*p.host), "e2e_complete"), 10s);
  ASSERT_TRUE(host_closed);
  EXPECT_TRUE(*host_closed) << host_closed->error().debug();
  auto last = p.rt.run(controller_channels->control.next_event(), 5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, DataChannelEvent::Kind::Message);
  EXPECT_EQ(last->data.view(), "last");
  EXPECT_TRUE(eventually(
      [&] {
        return log.text().find("WARN 远程连接阶段: role=Controller "
                               "stage=signaling_detached_after_data_channels "
                               "reason=远端信令 CLOSE: e2e_complete") != std::string::npos;
      },
      5s));
  auto controller_closed =
      p.rt.run(close_signaling_client(std::move(*p.controller), "e2e_complete"), 10s);
  ASSERT_TRUE(controller_closed);
  EXPECT_TRUE(*controller_closed) << controller_closed->error().debug();

  auto text = log.text();
  EXPECT_EQ(text.find("direct_fallback_timeout"), std::string::npos);
  EXPECT_EQ(text.find("signaling_ended_before_data_channels"), std::string::npos);
  EXPECT_NE(text.find("WARN 远端信令发送 CLOSE: reason=e2e_complete"), std::string::npos);
}

// The peer's CLOSE detaches the survivor's signaling; when the survivor's
// peer connection then fails (the peer closed it too), nothing is left to
// report the failure to or to rebuild the connection: the session ends with it.
void detached_session_ends_when_its_connection_fails(SignalingRole survivor) {
  StderrCapture log;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  auto [host_channels, controller_channels] = p.wait_both_channels();
  ASSERT_TRUE(host_channels && controller_channels);
  const bool host_survives = survivor == SignalingRole::Host;
  SignalingClient& closing = host_survives ? *p.controller : *p.host;
  SignalingClient& surviving = host_survives ? *p.host : *p.controller;
  const std::string role(debug_name(survivor));

  auto closed = p.rt.run(close_signaling_client(std::move(closing), "e2e_complete"), 10s);
  ASSERT_TRUE(closed && *closed);
  EXPECT_TRUE(eventually(
      [&] {
        return log.text().find("role=" + role +
                               " stage=signaling_detached_after_data_channels "
                               "reason=远端信令 CLOSE: e2e_complete") != std::string::npos;
      },
      5s));
  // The stack reports the closed peer's connection as failed after about 15 s.
  auto ended = p.rt.run(await_signaling_task(surviving), 30s);
  ASSERT_TRUE(ended) << "the detached session ran on after its connection failed";
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().debug(),
            "DataChannelsUnavailable(\"WebRTC PeerConnection 连接失败，且信令已断开\")");
  EXPECT_NE(log.text().find("WARN 远程连接阶段: role=" + role + " stage=signaling_driver_failed "),
            std::string::npos);
}

TEST(DirectSession, DetachedControllerEndsWhenItsConnectionFails) {
  detached_session_ends_when_its_connection_fails(SignalingRole::Controller);
}

TEST(DirectSession, DetachedHostEndsWhenItsConnectionFails) {
  detached_session_ends_when_its_connection_fails(SignalingRole::Host);
}

}  // namespace
}  // namespace crossprobe::testing

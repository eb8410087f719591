// One client stack against the real server, the other member of the
// session played frame by frame: what the session task sends, when, and how
// it ends on each kind of ending before the data channels are handed over.
#include "remote_control/signaling_client/peers.hpp"

#include <gtest/gtest.h>

namespace crossprobe::testing {
namespace {

using State = TransportSignalingState;

struct OneSide {
  Runtime rt{4};
  ServerProcess server;
  std::optional<TicketPair> tickets;
  std::unique_ptr<RawPeer> peer;
  std::optional<SignalingClient> client;

  // The raw peer joins first so that the client's join completes the pair.
  void start(SignalingRole client_role, void (*adjust)(SignalingClientConfig&) = nullptr) {
    auto t = rt.run(obtain_tickets(server.endpoint()), 20s);
    ASSERT_TRUE(t && *t) << (t ? t->error().debug() : std::string("time-out"));
    tickets.emplace(std::move(**t));
    SignalingRole peer_role =
        client_role == SignalingRole::Host ? SignalingRole::Controller : SignalingRole::Host;
    const auto& peer_ticket =
        peer_role == SignalingRole::Host ? tickets->host : tickets->controller;
    const auto& own_ticket = client_role == SignalingRole::Host ? tickets->host : tickets->controller;
    peer = RawPeer::join(rt, peer_ticket, peer_role);
    ASSERT_TRUE(peer);
    auto config = config_from(own_ticket, client_role);
    if (adjust) adjust(config);
    auto c = rt.run(connect_signaling_client(std::move(config)), 20s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(*c) << c->error().debug();
    client.emplace(std::move(**c));
    auto ready = peer->next_of("SESSION_READY", 5s);
    ASSERT_TRUE(ready);
    auto client_ready = rt.run(wait_for_session_ready(client->events()), 10s);
    ASSERT_TRUE(client_ready && *client_ready);
  }

  Result<RemoteDataChannels, SignalingClientError> channels(std::chrono::milliseconds limit) {
    auto r = rt.run(wait_data_channels(*client), limit);
    if (!r) return SignalingClientError::task_join("test wait ran out");
    return std::move(*r);
  }
  Result<void, SignalingClientError> close(std::string_view reason) {
    auto r = rt.run(close_signaling_client(std::move(*client), reason), 10s);
    client.reset();
    if (!r) return SignalingClientError::task_join("test wait ran out");
    return *r;
  }
};

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ControllerSession, OffersHeartbeatsAndFallsBackOnceWithoutTurn) {
  StderrCapture log;
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Controller, [](SignalingClientConfig& c) {
    c.heartbeat_interval = 1s;
    c.direct_connection_timeout = 3500ms;
  }));

  auto offer = s.peer->next_of("OFFER", 5s);
  ASSERT_TRUE(offer);
  const auto& sdp = offer->get_if<SignalingServerMessage::Offer>()->sdp;
  EXPECT_NE(sdp.find("m=video"), std::string::npos);
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos);
  EXPECT_NE(sdp.find("m=application"), std::string::npos);
  auto candidate = s.peer->next_of("ICE_CANDIDATE", 5s);
  ASSERT_TRUE(candidate);
  EXPECT_NE(candidate->get_if<SignalingServerMessage::IceCandidate>()->candidate.find("candidate:"),
            std::string::npos);

  // Heartbeats every interval, numbered from 1.
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < 3; ++i) {
    auto hb = s.peer->next_of("HEARTBEAT", 3s);
    ASSERT_TRUE(hb);
    sequences.push_back(hb->get_if<SignalingServerMessage::Heartbeat>()->sequence);
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));

  // No answer came: the direct wait ends, DIRECT_FAILED goes out once and the
  // server tells both members; the rebuild then needs a TURN server.
  auto pending = s.peer->next_of("SESSION_STATE", 5s);
  ASSERT_TRUE(pending);
  const auto* state = pending->get_if<SignalingServerMessage::SessionState>();
  EXPECT_EQ(state->state, State::RelayPending);
  EXPECT_FALSE(state->path);

  auto channels = s.channels(10s);
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().debug(),
            "DataChannelsUnavailable(\"信令后台任务失败: WebRTC 信令桥接失败: WebRTC 传输失败: "
            "Relay-only 模式至少需要一个 TURN/TURNS Server\")");
  auto result = s.close("ignored");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Bridge(Transport(RelayRequiresTurn))");

  auto text = log.text();
  EXPECT_EQ(count(text, "WARN 远程连接阶段: role=controller stage=direct_fallback_timeout "
                        "timeout_ms=3500"),
            1u);
  EXPECT_NE(text.find("WARN 远程连接阶段: role=Controller stage=signaling_ended_before_data_channels "
                      "state=OfferSent path=None reason=信令后台任务失败: "),
            std::string::npos);
}

TEST(ControllerSession, RelayedCloseBeforeHandOverEndsTheSession) {
  StderrCapture log;
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Controller));
  // After the offer and its candidates, so that no send of the controller
  // races the server's end of its connection.
  ASSERT_TRUE(s.peer->next_of("OFFER", 5s));
  s.peer->drain(500ms);
  // The server ends the sender's connection right after the relay, which can
  // cut the report of the send itself short; the controller's side shows
  // whether it went through.
  (void)s.peer->send(SignalingMessage::close(s.peer->session_id(), "  bye  "));

  auto channels = s.channels(10s);
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().debug(), "DataChannelsUnavailable(\"远端信令 CLOSE: bye\")");
  // The task has ended with success; closing now only returns that.
  auto result = s.close("late");
  EXPECT_TRUE(result) << result.error().debug();
  EXPECT_NE(log.text().find("WARN 远端信令发送 CLOSE: reason=bye"), std::string::npos);
}

TEST(ControllerSession, DroppedClientSaysSoToThePeer) {
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Controller));
  s.client.reset();
  auto close = s.peer->next_of("CLOSE", 10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->get_if<SignalingServerMessage::Close>()->reason, "client_handle_dropped");
}

TEST(ControllerSession, ServerErrorFrameEndsAPendingSession) {
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Controller,
                                  [](SignalingClientConfig& c) { c.heartbeat_interval = 1s; }));
  // With the peer gone, the next message of the controller is refused.
  s.peer.reset();
  auto channels = s.channels(10s);
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().debug(),
            "DataChannelsUnavailable(\"信令后台任务失败: 服务端拒绝信令会话: INVALID_STATE: "
            "对端尚未加入信令会话\")");
  auto result = s.close("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(),
            "Server { code: \"INVALID_STATE\", message: \"对端尚未加入信令会话\" }");
}

// A host whose controller went silent after SESSION_READY ends with the
// machine's idle limit instead of waiting without bound.
TEST(HostSession, SilentControllerEndsWithTheIdleLimit) {
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Host));
  auto start = Clock::now();
  auto channels = s.channels(45s);
  auto waited = Clock::now() - start;
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().debug(),
            "DataChannelsUnavailable(\"信令后台任务失败: WebRTC 信令桥接失败: 信令状态机失败: "
            "信令会话心跳超时\")");
  EXPECT_GE(waited, 28s);
  auto result = s.close("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Bridge(Signaling(HeartbeatTimeout))");
  // The host sent nothing at all meanwhile: no offer, no heartbeat.
  auto frame = s.peer->next(200ms);
  EXPECT_FALSE(frame && frame->tag() != "CLOSE") << (frame ? frame->tag() : "");
}

// The offer of a transport the test made itself, with every candidate in it.
boost::asio::awaitable<Result<std::string, WebRtcTransportError>> gathered_offer(
    const WebRtcTransport& transport) {
  auto offer = co_await create_local_offer(transport);
  if (!offer) co_return offer.error();
  auto gathered = co_await wait_ice_gathering_complete(transport);
  if (!gathered) co_return gathered.error();
  co_return co_await local_description_sdp(transport);
}

// The peer connection comes up, but the offer carries no data channel (its
// transport is one made for the host role, which opens none), so the host
// never receives one: when the 10 s pass, the application and the task both
// hear of the time-out, not of a channel missing because its wait was cut
// short.
TEST(HostSession, DataChannelsThatNeverComeEndWithTheTimeOut) {
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Host));
  WebRtcTransportConfig config;
  config.udp_bind_addresses = {"0.0.0.0:0"};
  config.gathering_timeout = 10s;
  auto made = s.rt.run(create_transport(std::move(config), SignalingRole::Host), 10s);
  ASSERT_TRUE(made && *made) << (made ? made->error().debug() : std::string("time-out"));
  WebRtcTransport& controller = **made;
  auto offered = s.rt.run(gathered_offer(controller), 15s);
  ASSERT_TRUE(offered && *offered) << (offered ? offered->error().debug() : std::string("time-out"));
  ASSERT_TRUE(s.peer->send(SignalingMessage::offer(s.peer->session_id(), **offered, 1)));
  auto answer = s.peer->next_of("ANSWER", 15s);
  ASSERT_TRUE(answer);
  auto applied = s.rt.run(
      apply_remote_answer(controller, answer->get_if<SignalingServerMessage::Answer>()->sdp), 5s);
  ASSERT_TRUE(applied && *applied) << (applied ? applied->error().debug() : std::string("time-out"));

  const std::string timeout_text = "等待控制与剪贴板通道超过 10 秒";
  auto channels = s.channels(30s);
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().debug(), "DataChannelsUnavailable(\"" + timeout_text + "\")");
  auto result = s.close("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "DataChannelsUnavailable(\"" + timeout_text + "\")");
  s.rt.run(await_peer_operation(controller.peer_connection), 5s);
}

TEST(SignalingSocket, OversizeMessageIsRefusedBeforeSending) {
  OneSide s;
  ASSERT_NO_FATAL_FAILURE(s.start(SignalingRole::Controller));
  auto big = SignalingMessage::offer(s.peer->session_id(), std::string(300'000, 'v'), 1);
  auto sent = s.peer->send(big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), SignalingClientError::InvalidServerMessage);
}

TEST(ConnectSignalingClient, RefusedOrUnreachableServerIsAWebSocketError) {
  Runtime rt;
  ServerProcess server;
  auto t = rt.run(obtain_tickets(server.endpoint()), 20s);
  ASSERT_TRUE(t && *t);
  auto config = config_from((*t)->host, SignalingRole::Host);
  config.bearer_token = SecretString(std::string(43, 'A'));
  auto refused = rt.run(connect_signaling_client(std::move(config)), 10s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code(), SignalingClientError::WebSocket) << refused->error().debug();

  auto url = std::string((*t)->host.signaling_endpoint);
  server.kill();
  auto gone = rt.run(connect_signaling_client(config_from((*t)->host, SignalingRole::Host)), 10s);
  ASSERT_TRUE(gone);
  ASSERT_FALSE(*gone);
  EXPECT_EQ(gone->error().code(), SignalingClientError::WebSocket) << gone->error().debug();

  auto bad = config_from((*t)->host, SignalingRole::Host);
  bad.bearer_token = SecretString("tok\x01");
  auto header = rt.run(connect_signaling_client(std::move(bad)), 10s);
  ASSERT_TRUE(header);
  ASSERT_FALSE(*header);
  EXPECT_EQ(header->error().code(), SignalingClientError::InvalidAuthorizationHeader);
}

}  // namespace
}  // namespace crossprobe::testing

// How building a peer connection fails, and the waits and reads that have
// nothing to work on yet.
#include "transport_fixture.hpp"

namespace crossprobe::testing {
namespace {

// Drives create_transport, and calls on a newly made transport, down their failure paths. The
// first test alters a working configuration in one way per table row and compares both text forms
// of the resulting error. The other two build a transport successfully, then look at its screen
// track or at calls made before any description exists. The work runs inside run_coroutine, where
// a failed CO_ASSERT ends just the current coroutine. Each test skips on a machine without an
// outbound IPv4 address.
IceServerConfig stun(int n) {
  IceServerConfig s;
  s.urls = {"stun:192.0.2." + std::to_string(n) + ":3478"};
  return s;
}

TEST(SetUpErrors, RefusedBeforeAnySocketOrByTheStack) {
  auto ip = outbound_ipv4();
  if (!ip) GTEST_SKIP() << "this machine has no outbound IPv4 address";

  // A UDP port of this machine that is already taken.
  int taken = socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0, so bind lets the kernel pick a free one instead of relying on a fixed number
  // that might be in use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip->c_str(), &a.sin_addr);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel picked, in network byte order, hence ntohs below. The socket
  // stays open until all cases have run; closing it earlier would free the port and "port already
  // taken" would no longer fail.
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = *ip + ":" + std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* name;
    SignalingRole role;
    // Applied to a fresh direct_config() for each row, so one row's change cannot leak into the
    // next.
    std::function<void(WebRtcTransportConfig&)> change;
    SecureRandomSource random;
    std::string debug;    // expected debug form (prefix for stack texts)
    std::string display;  // expected display form (prefix for stack texts)
  };
  const SecureRandomSource fine = system_secure_random;
  const std::vector<Case> cases = {
      {"nine ICE servers", SignalingRole::Controller,
       [](WebRtcTransportConfig& c) {
         for (int i = 1; i <= 9; ++i) c.ice_servers.push_back(stun(i));
       },
       fine, "TooManyIceServers(8)", "ICE Server 数量不能超过 8"},
      {"relay without TURN", SignalingRole::Host,
       [](WebRtcTransportConfig& c) {
         c.ice_policy = IcePolicy::Relay;
         // A stun: entry offers no relay, so a relay-only policy still has nothing to work with.
         c.ice_servers.push_back(stun(1));
       },
       fine, "RelayRequiresTurn", "Relay-only 模式至少需要一个 TURN/TURNS Server"},
      {"address of another machine", SignalingRole::Controller,
       [](WebRtcTransportConfig& c) { c.udp_bind_addresses = {"203.0.113.9:0"}; }, fine,
       "WebRtc(\"无法绑定本地 UDP 地址 203.0.113.9:0", "WebRTC 操作失败: 无法绑定本地 UDP 地址 203.0.113.9:0"},
      {"port already taken", SignalingRole::Controller,
       [busy](WebRtcTransportConfig& c) { c.udp_bind_addresses = {busy}; }, fine,
       "WebRtc(\"无法绑定本地 UDP 地址 " + busy, "WebRTC 操作失败: 无法绑定本地 UDP 地址 " + busy},
      {"failing random source", SignalingRole::Host, [](WebRtcTransportConfig&) {},
       [](std::span<std::uint8_t>) -> std::optional<std::string> { return "entropy pool gone"; },
       "VideoTrack(Random(\"entropy pool gone\"))",
       "WebRTC H.264 视频轨道失败: 无法生成视频轨道 SSRC: entropy pool gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing by reference works here because run_coroutine drives the coroutine before it
    // returns, while c and the closure are still alive.
    run_coroutine([&]() -> asio::awaitable<void> {
      auto config = direct_config();
      c.change(config);
      auto made = co_await create_transport(std::move(config), c.role, c.random);
      CO_ASSERT(!made);
      // Every row is compared as a prefix, since the stack may append its own wording. If the
      // actual text is shorter, substr returns all of it and the comparison fails.
      EXPECT_EQ(made.error().debug().substr(0, c.debug.size()), c.debug) << made.error().debug();
      EXPECT_EQ(made.error().display().substr(0, c.display.size()), c.display) << made.error().display();
      // The other Host row fails with RelayRequiresTurn, so the code check singles out the failing
      // random source, whose error must keep its underlying cause reachable.
      if (c.role == SignalingRole::Host && made.error().code == WebRtcTransportError::VideoTrack) {
        EXPECT_NE(made.error().source(), nullptr);
      }
    });
  }
  close(taken);
}

TEST(SetUpErrors, ZeroSsrcBecomesOne) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    auto zeros = [](std::span<std::uint8_t> out) -> std::optional<std::string> {
      std::fill(out.begin(), out.end(), 0);
      // An empty optional means success; the failing source in the table above returns a text
      // instead. The SSRC is therefore drawn as 0, and the track must carry 1.
      return std::nullopt;
    };
    auto made = co_await create_transport(direct_config(), SignalingRole::Host, zeros);
    CO_ASSERT(made);
    CO_ASSERT(made->screen_track);
    EXPECT_EQ(made->screen_track->ssrc(), 1u);
    EXPECT_EQ(made->screen_track->track_id(), "remote-screen-1");
    EXPECT_EQ(made->screen_track->stream_id(), "remote-screen-stream");
    EXPECT_EQ(made->screen_track->label(), "远程屏幕");
    EXPECT_EQ(made->screen_track->pli_count.load(), 0u);
    EXPECT_EQ(made->screen_track->fir_count.load(), 0u);
  });
}

TEST(SetUpErrors, NothingToWaitForOrRead) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    auto config = direct_config();
    // Replaces the 10 s of direct_config(), so the timeout below comes quickly.
    config.gathering_timeout = 300ms;
    auto made = co_await create_transport(std::move(config), SignalingRole::Controller);
    CO_ASSERT(made);

    // No description was set, so nothing is gathered and the wait runs out.
    const auto start = std::chrono::steady_clock::now();
    auto gathered = co_await wait_ice_gathering_complete(*made);
    const auto waited = std::chrono::steady_clock::now() - start;
    CO_ASSERT(!gathered);
    EXPECT_EQ(gathered.error().debug(), "GatheringTimeout");
    EXPECT_EQ(gathered.error().display(), "等待 ICE 收集完成超时");
    EXPECT_GE(waited, 300ms);
    // The lower bound shows that the call really waited. The upper bound lies under the default 10
    // s, so it also shows that the configured limit was the one used.
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(made->gathering_complete());

    auto sdp = co_await local_description_sdp(*made);
    CO_ASSERT(!sdp);
    EXPECT_EQ(sdp.error().debug(), "WebRtc(\"本地 SDP 尚未设置\")");
    EXPECT_EQ(sdp.error().display(), "WebRTC 操作失败: 本地 SDP 尚未设置");

    // A remote answer without an offer of our own is the stack's refusal.
    auto refused = co_await apply_remote_answer(*made, "v=0\r\n");
    CO_ASSERT(!refused);
    // Only the code is compared, because the message is the stack's own wording.
    EXPECT_EQ(refused.error().code, WebRtcTransportError::WebRtc);
  });
}

}  // namespace
}  // namespace crossprobe::testing

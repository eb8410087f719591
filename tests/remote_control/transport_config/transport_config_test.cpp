// Transport configurations, their debug form, the transport's error forms and
// the resolution of wildcard bind addresses to this machine's own addresses.
#include "remote_control/transport_config/transport_config.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;
using Code = WebRtcTransportError::Code;
namespace ip = boost::asio::ip;

// Builds a server entry with one URL and neither username nor credential, the form the relay cases
// need to show that STUN alone does not count as a relay.
IceServerConfig stun(std::string url) { return IceServerConfig{{std::move(url)}, {}, {}}; }
// Same shape with both a username and a credential filled in, so the entry is complete as a TURN
// server and a case that fails with it fails for another reason.
IceServerConfig turn(std::string url) {
  return IceServerConfig{{std::move(url)}, std::string("user"), SecretString("pw")};
}

// A configuration that passes validation as it stands. A default-constructed one would not do as a
// starting point: its bind list is empty and its timeout is zero, and both are refused. Filling
// them here lets a case break one thing and know which check answered.
WebRtcTransportConfig base() {
  WebRtcTransportConfig c;
  c.udp_bind_addresses = {"0.0.0.0:0"};
  c.gathering_timeout = 10s;
  return c;
}

struct ConfigCase {
  const char* name;
  // Applied to a fresh base() in the loop below, so a case states just its difference from the
  // accepted configuration and cannot affect the next one.
  std::function<void(WebRtcTransportConfig&)> edit;
  std::optional<WebRtcTransportError> error;  // none: accepted
};

// Pins the limits and which check speaks first when several would fail. Limits are tested on both
// sides: 8 servers pass and 9 fail, 4 bind addresses pass and 5 fail, 60s passes and 60s plus 1ns
// fails. The error carries the limit, not the number supplied, so nine servers give
// too_many_ice_servers(8). Five unparsable addresses still give the count error, as counting comes
// before parsing.
TEST(TransportConfig, RecordChecksInOrder) {
  const std::vector<ConfigCase> cases = {
      {"ticket default", [](auto&) {}, {}},
      {"eight servers", [](auto& c) { c.ice_servers.assign(8, stun("stun:a")); }, {}},
      {"nine servers", [](auto& c) { c.ice_servers.assign(9, stun("stun:a")); },
       WebRtcTransportError::too_many_ice_servers(8)},
      {"nine servers before an empty bind list",
       [](auto& c) {
         // Three faults are planted together: too many servers, no bind address and a zero
         // timeout. Getting the server count error shows that this check runs before the other
         // two.
         c.ice_servers.assign(9, stun("stun:a"));
         c.udp_bind_addresses.clear();
         c.gathering_timeout = 0s;
       },
       WebRtcTransportError::too_many_ice_servers(8)},
      {"no bind address", [](auto& c) { c.udp_bind_addresses.clear(); },
       WebRtcTransportError::invalid_bind_address("至少需要一个本地 UDP 地址")},
      {"five bind addresses before parsing",
       [](auto& c) { c.udp_bind_addresses = {"x", "y", "z", "v", "w"}; },
       WebRtcTransportError::too_many_bind_addresses(4)},
      {"four bind addresses",
       [](auto& c) {
         // Exactly at the limit of four, with a form of each accepted kind: both wildcards, a
         // fixed IPv4 address and a link-local IPv6 address with a numeric scope.
         c.udp_bind_addresses = {"0.0.0.0:0", "[::]:0", "192.0.2.7:9", "[fe80::1%2]:7"};
       },
       {}},
      {"second bind address unparsable",
       [](auto& c) { c.udp_bind_addresses = {"0.0.0.0:0", "localhost:5000"}; },
       WebRtcTransportError::invalid_bind_address("localhost:5000")},
      {"bind address without port", [](auto& c) { c.udp_bind_addresses = {"192.0.2.7"}; },
       WebRtcTransportError::invalid_bind_address("192.0.2.7")},
      {"bind address port out of range",
       [](auto& c) { c.udp_bind_addresses = {"192.0.2.7:65536"}; },
       WebRtcTransportError::invalid_bind_address("192.0.2.7:65536")},
      {"unbracketed ipv6", [](auto& c) { c.udp_bind_addresses = {"::1:5000"}; },
       WebRtcTransportError::invalid_bind_address("::1:5000")},
      {"sixty seconds", [](auto& c) { c.gathering_timeout = 60s; }, {}},
      {"sixty seconds and a nanosecond",
       [](auto& c) { c.gathering_timeout = 60s + 1ns; },
       WebRtcTransportError(Code::InvalidGatheringTimeout)},
      {"zero", [](auto& c) { c.gathering_timeout = 0s; },
       WebRtcTransportError(Code::InvalidGatheringTimeout)},
      {"negative", [](auto& c) { c.gathering_timeout = -1ms; },
       WebRtcTransportError(Code::InvalidGatheringTimeout)},
      {"one nanosecond", [](auto& c) { c.gathering_timeout = 1ns; }, {}},
      {"relay with stun only",
       [](auto& c) {
         // The stuns: scheme is still STUN, so two servers are present and the relay policy is
         // refused all the same.
         c.ice_policy = IcePolicy::Relay;
         c.ice_servers = {stun("stun:a"), stun("stuns:b")};
       },
       WebRtcTransportError(Code::RelayRequiresTurn)},
      {"relay without servers", [](auto& c) { c.ice_policy = IcePolicy::Relay; },
       WebRtcTransportError(Code::RelayRequiresTurn)},
      {"relay with upper-case TURN",
       [](auto& c) {
         // One TURN entry among others is enough for the relay policy, and its scheme is
         // recognised without regard to case.
         c.ice_policy = IcePolicy::Relay;
         c.ice_servers = {stun("stun:a"), turn("TURN:b")};
       },
       {}},
      {"all with stun only", [](auto& c) { c.ice_servers = {stun("stun:a")}; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt on each pass; an edit such as clear() would otherwise carry over into later cases.
    auto config = base();
    c.edit(config);
    auto r = validate_transport_config(config);
    // No expected error means the configuration must be accepted. In the other branch ASSERT_FALSE
    // has to come before r.error(), which may be read only on a failed result. It leaves the whole
    // test, so one wrongly accepted case also ends the loop.
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    }
  }
}

// Compares the complete text, so a new field, a changed order or a different quoting shows up
// here. Present secrets print as Some("<redacted>") and absent ones as None, which keeps the
// difference between set and unset readable without showing the value.
TEST(TransportConfig, DebugFormRedactsAndShowsDuration) {
  WebRtcTransportConfig c = base();
  c.ice_servers = {turn("turn:192.0.2.1"), stun("stun:192.0.2.1")};
  // Username and credential both contain the word "visible", so the single search further down
  // detects a leak of either one.
  c.ice_servers[0].username = "visible-user";
  c.ice_servers[0].credential = SecretString("visible-secret");
  c.ice_policy = IcePolicy::Relay;
  const std::string text = c.debug();
  EXPECT_EQ(text,
            "WebRtcTransportConfig { ice_servers: [IceServerConfig { urls: [\"turn:192.0.2.1\"], "
            "username: Some(\"<redacted>\"), credential: Some(\"<redacted>\") }, "
            "IceServerConfig { urls: [\"stun:192.0.2.1\"], username: None, credential: None }], "
            "ice_policy: Relay, udp_bind_addresses: [\"0.0.0.0:0\"], gathering_timeout: 10s }");
  EXPECT_EQ(text.find("visible"), std::string::npos);
  // An empty configuration must print too, although validation would refuse it. Its zero timeout
  // appears as 0ns, not 0s.
  EXPECT_EQ(WebRtcTransportConfig{}.debug(),
            "WebRtcTransportConfig { ice_servers: [], ice_policy: All, udp_bind_addresses: [], "
            "gathering_timeout: 0ns }");
}

// The unit is the largest one in which the value is at least 1, with the rest as a decimal
// fraction without trailing zeros. So 1500ms becomes 1.5s, 250ms stays in milliseconds, and 60s
// plus 1ns needs nine decimals: 60.000000001s. Zero falls through to ns, and a negative value
// keeps its sign in front.
TEST(TransportConfig, DurationForms) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {10s, "10s"},       {1500ms, "1.5s"},          {60s + 1ns, "60.000000001s"},
      {250ms, "250ms"},   {1ms + 500us, "1.5ms"},    {20us, "20µs"},
      {999ns, "999ns"},   {0ns, "0ns"},              {-2s, "-2s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(debug_duration(d), text);
}

// The copy must own its server list, strings and secret. A change at each depth (the policy, a URL
// inside a nested list, the credential) is made on the copy, and then the source is read back.
// Shared storage at one of these levels would show in the matching check.
TEST(TransportConfig, CloneIsIndependent) {
  WebRtcTransportConfig c = base();
  c.ice_servers = {turn("turn:a")};
  WebRtcTransportConfig copy = clone_webrtc_transport_config(c);
  copy.ice_policy = IcePolicy::Relay;
  copy.ice_servers[0].urls[0] = "turn:b";
  copy.ice_servers[0].credential = SecretString("other");
  EXPECT_EQ(c.ice_policy, IcePolicy::All);
  EXPECT_EQ(c.ice_servers[0].urls[0], "turn:a");
  EXPECT_EQ(c.ice_servers[0].credential->view(), "pw");
}

// Each error has two texts: debug() gives the variant name with its payload, quoted and escaped
// for strings, while display() gives the message with the payload inserted raw. The value stun:"x"
// shows the difference, with backslashes in the first form and none in the second.
TEST(TransportError, DebugDisplayAndSource) {
  struct Case {
    // The table fills this from a bare Code as well as from the factory functions, which relies on
    // the implicit conversion from Code for errors without a payload.
    WebRtcTransportError error;
    const char* debug;
    const char* display;
  };
  const std::vector<Case> cases = {
      {WebRtcTransportError::too_many_ice_servers(8), "TooManyIceServers(8)",
       "ICE Server 数量不能超过 8"},
      {Code::EmptyIceUrls, "EmptyIceUrls", "ICE Server 至少需要一个 URL"},
      {WebRtcTransportError::invalid_ice_url("stun:\"x\""), "InvalidIceUrl(\"stun:\\\"x\\\"\")",
       "ICE URL 无效: stun:\"x\""},
      {Code::MissingTurnCredentials, "MissingTurnCredentials",
       "TURN Server 必须同时提供用户名和凭据"},
      {Code::UnexpectedStunCredentials, "UnexpectedStunCredentials",
       "STUN Server 不应携带用户名或凭据"},
      {WebRtcTransportError::username_too_long(256), "UsernameTooLong(256)",
       "ICE 用户名超过 256 字节"},
      {WebRtcTransportError::credential_too_long(4096), "CredentialTooLong(4096)",
       "TURN 凭据超过 4096 字节"},
      {Code::RelayRequiresTurn, "RelayRequiresTurn",
       "Relay-only 模式至少需要一个 TURN/TURNS Server"},
      {WebRtcTransportError::invalid_bind_address("x:1"), "InvalidBindAddress(\"x:1\")",
       "本地 UDP 绑定地址无效: x:1"},
      {WebRtcTransportError::too_many_bind_addresses(4), "TooManyBindAddresses(4)",
       "本地 UDP 绑定地址数量不能超过 4"},
      {Code::LocalBindAddressUnavailable, "LocalBindAddressUnavailable",
       "无法确定可对外通信的本地 UDP 地址"},
      {Code::InvalidGatheringTimeout, "InvalidGatheringTimeout", "ICE 收集超时时间无效"},
      {WebRtcTransportError::webrtc("boom"), "WebRtc(\"boom\")", "WebRTC 操作失败: boom"},
      {WebRtcTransportError::video_track(VideoTrackError(VideoTrackError::EmptyFrame)),
       "VideoTrack(EmptyFrame)", "WebRTC H.264 视频轨道失败: H.264 视频帧不能为空"},
      {Code::GatheringTimeout, "GatheringTimeout", "等待 ICE 收集完成超时"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    // VideoTrack is the one variant here that wraps another error, so it alone must expose a
    // source. The ASSERT_NE guards the dereference after it.
    if (c.error.code == Code::VideoTrack) {
      ASSERT_NE(c.error.source(), nullptr);
      EXPECT_EQ(c.error.source()->debug(), "EmptyFrame");
    } else {
      EXPECT_EQ(c.error.source(), nullptr);
    }
  }
}

// The inner error type has the same two forms, but stands at the end of the chain: source() is
// null for each case, including those that carry a text from elsewhere.
TEST(TransportError, VideoTrackForms) {
  struct Case {
    VideoTrackError error;
    const char* debug;
    const char* display;
  };
  const std::vector<Case> cases = {
      {VideoTrackError::random("no entropy"), "Random(\"no entropy\")",
       "无法生成视频轨道 SSRC: no entropy"},
      {VideoTrackError::EmptyFrame, "EmptyFrame", "H.264 视频帧不能为空"},
      {VideoTrackError::invalid_frame_rate(0), "InvalidFrameRate(0)", "H.264 视频帧率无效: 0"},
      {VideoTrackError::unsupported_bitstream(H264Bitstream::Avcc), "UnsupportedBitstream(Avcc)",
       "WebRTC 视频轨道只接受 Annex B H.264，实际为 Avcc"},
      {VideoTrackError::InvalidAnnexB, "InvalidAnnexB", "Annex B H.264 缺少 NAL 起始码"},
      {VideoTrackError::webrtc("no payloader"), "WebRtc(\"no payloader\")",
       "WebRTC 视频轨道操作失败: no payloader"},
      {VideoTrackError::TrackStateUnavailable, "TrackStateUnavailable",
       "Host video track state is unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.source(), nullptr);
  }
  // Wrapping adds the outer message in front of the inner display text, so the cause "x" stays
  // visible through both layers.
  const auto wrapped = WebRtcTransportError::video_track(VideoTrackError::random("x"));
  EXPECT_EQ(wrapped.display(), "WebRTC H.264 视频轨道失败: 无法生成视频轨道 SSRC: x");
}

// Parsing is strict, and printing gives one standard form for equal addresses. IPv6 is lower-cased
// and its zeros are compressed, so [2001:DB8:0:0:0:0:0:1] prints as [2001:db8::1]. A leading zero
// is accepted in a port (080 gives 80) but not in an IPv4 part (07 is refused). A scope must be
// numeric, and spaces or an empty port are refused.
TEST(SocketAddress, TextsParseAndPrintInStandardForm) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"192.0.2.7:65535", "192.0.2.7:65535"},
      {"[::]:5001", "[::]:5001"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[fe80::1%3]:7", "[fe80::1%3]:7"},
      {"192.0.2.7:080", "192.0.2.7:80"},
      {"192.0.2.07:80", {}},
      {"192.0.2:80", {}},
      {"192.0.2.7:", {}},
      {"192.0.2.7:-1", {}},
      {"[::1]", {}},
      {"[::1]:", {}},
      {"[::1]x:80", {}},
      {"[fe80::1%eth0]:7", {}},
      {"localhost:80", {}},
      {" 192.0.2.7:80", {}},
      {"", {}},
      // The whole literal must be the address: nothing hides behind a zero byte.
      {std::string("127.0.0.1\0junk:80", 17), {}},
      {std::string("[::1\0junk]:80", 14), {}},
      {std::string("[::1\0]:80", 10), {}},
      {"127.0.0.1\x7f:80", {}},
      {std::string("1.2.3.4\0\x01:5", 11), {}},
      {std::string("[::1\0\0\xff\xff" "8]:2", 12), {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_socket_address(text);
    // Must be an ASSERT: once both sides agree on having a value, *expected can be read inside the
    // branch below.
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) {
      EXPECT_EQ(socket_address_text(*parsed), *expected);
    }
  }
}

// This machine's own interface addresses, read independently of the code
// under test.
std::set<ip::address> own_addresses() {
  std::set<ip::address> out;
  ifaddrs* list = nullptr;
  // If the list cannot be read, the set stays empty, and a later contains() check on a discovered
  // address then fails.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface entry may have no address, so the null test must precede sa_family. Loopback
    // interfaces are left out, which makes membership in the set also mean "not loopback".
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_LOOPBACK)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      ip::address_v4::bytes_type b;
      // sin_addr is already in network byte order, the order bytes_type expects, so the bytes are
      // copied without a swap.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.insert(ip::address_v4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id stays 0 here. Asio includes it when comparing IPv6 addresses, so it matters
      // for membership in the set.
      out.insert(ip::address_v6(b));
    }
  }
  // The entries point into this list, so it is freed only after the loop; the set holds copies of
  // the bytes and stays valid.
  freeifaddrs(list);
  return out;
}

// The outcome depends on the machine's routes, so both an address and no address are accepted. If
// there is one, it must be of the probe's family and belong to a non-loopback interface.
TEST(LocalAddresses, DiscoveryGivesAnOwnNonLoopbackAddressOrNone) {
  const auto own = own_addresses();
  for (const auto& probe : {default_local_address_probes().ipv4,
                            default_local_address_probes().ipv6}) {
    auto found = discover_local_address(probe);
    if (!found) continue;  // no route for the family on this machine
    EXPECT_FALSE(found->is_loopback());
    EXPECT_FALSE(found->is_unspecified());
    EXPECT_EQ(found->is_v4(), probe.address().is_v4());
    EXPECT_TRUE(own.contains(*found)) << found->to_string();
  }
  // A probe answered through the loopback interface counts as no address.
  EXPECT_FALSE(discover_local_address(ip::udp::endpoint(ip::make_address("127.0.0.1"), 3478)));
  EXPECT_FALSE(discover_local_address(ip::udp::endpoint(ip::make_address("::1"), 3478)));
}

TEST(LocalAddresses, WildcardsTakeTheOutboundAddressAndKeepTheirPorts) {
  const auto& probes = default_local_address_probes();
  // Discovery runs first to learn what this machine can offer, and the expectations below follow
  // from it.
  const auto v4 = discover_local_address(probes.ipv4);
  const auto v6 = discover_local_address(probes.ipv6);
  if (!v4) GTEST_SKIP() << "this machine has no IPv4 route beyond loopback";
  const auto own = own_addresses();

  // Two different ports let each result be matched to its input. The third entry is a fixed
  // address with port 0, which must not be treated as a wildcard.
  const std::vector<std::string> binds = {"0.0.0.0:5000", "[::]:5001", "192.0.2.7:0"};
  auto r = resolve_local_udp_addresses(binds);
  // Without an IPv6 route the second entry cannot be resolved, and the whole call fails even
  // though the first could be; no partial list comes back.
  if (!v6) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::LocalBindAddressUnavailable);
    return;
  }
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->size(), 3u);
  auto first = parse_socket_address((*r)[0]);
  auto second = parse_socket_address((*r)[1]);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->address().is_v4());
  EXPECT_TRUE(own.contains(first->address()));
  EXPECT_EQ(first->port(), 5000);
  // IPv6 results need their brackets, or the port could not be told from the address when the text
  // is parsed again.
  EXPECT_EQ((*r)[1].front(), '[');
  EXPECT_TRUE(second->address().is_v6());
  EXPECT_TRUE(own.contains(second->address()));
  EXPECT_EQ(second->port(), 5001);
  // The fixed entry keeps its text and is not compared with the machine's own addresses, as
  // resolution does not ask whether it belongs here.
  EXPECT_EQ((*r)[2], "192.0.2.7:0");
}

TEST(LocalAddresses, FailuresAndFixedAddresses) {
  // Probes that only loopback answers stand for a machine without a route.
  const LocalAddressProbes loopback_only{
      ip::udp::endpoint(ip::make_address("127.0.0.1"), 3478),
      ip::udp::endpoint(ip::make_address("::1"), 3478)};
  // Each case sets one of resolved and error. An absent resolved means failure, while an engaged
  // but empty vector means success with nothing to resolve, as in the last case with no binds.
  struct Case {
    std::vector<std::string> binds;
    std::optional<std::vector<std::string>> resolved;
    std::optional<WebRtcTransportError> error;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0:0"}, {}, WebRtcTransportError(Code::LocalBindAddressUnavailable)},
      {{"192.0.2.7:0", "[::]:9"}, {}, WebRtcTransportError(Code::LocalBindAddressUnavailable)},
      // Fixed addresses need no discovery and pass unaltered.
      {{"192.0.2.7:0", "[2001:db8::5]:6000", "127.0.0.1:7"},
       std::vector<std::string>{"192.0.2.7:0", "[2001:db8::5]:6000", "127.0.0.1:7"}, {}},
      {{"192.0.2.7:0", "nonsense"}, {}, WebRtcTransportError::invalid_bind_address("nonsense")},
      // The first failure in list order ends the operation.
      {{"nonsense", "0.0.0.0:0"}, {}, WebRtcTransportError::invalid_bind_address("nonsense")},
      {{}, std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    // Passing the probes explicitly replaces the default ones, so the result does not depend on
    // the routes of the machine running the test.
    auto r = resolve_local_udp_addresses(c.binds, loopback_only);
    if (c.resolved) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(*r, *c.resolved);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace crossprobe

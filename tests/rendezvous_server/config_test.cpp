// The server configuration's checks and the server's error kind.
#include "rendezvous_server/config.hpp"
#include "rendezvous_server/endpoint_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace crossprobe::rendezvous {
namespace {

using namespace std::chrono_literals;
using E = RendezvousServerError;

// Collapses the check's result into one comparable value: nullopt for an accepted endpoint,
// otherwise the code of its error. A single comparison can then tell an acceptance from a refusal,
// and one kind of refusal from the other.
std::optional<E::Code> endpoint_error(const std::string& endpoint) {
  auto r = check_signaling_endpoint(endpoint);
  if (r) return std::nullopt;
  return r.error().code();
}

TEST(SignalingEndpoint, AcceptsAndRefusesByHostAndScheme) {
  struct Case {
    std::string endpoint;
    // Empty means that the endpoint must be accepted.
    std::optional<E::Code> error;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4000/v1/signaling/ws", std::nullopt},
      {"ws://127.8.9.10/x", std::nullopt},
      {"ws://localhost:1/v1/signaling/ws", std::nullopt},
      {"ws://LOCALHOST/", std::nullopt},
      {"ws://[::1]:8080/ws", std::nullopt},
      {"WS://127.0.0.1/", std::nullopt},
      {"wss://192.168.1.5/v1/signaling/ws", std::nullopt},
      {"wss://example.com", std::nullopt},
      // A host that URL readers take as an IPv4 address in short form.
      {"ws://127.1/", std::nullopt},
      {"ws://192.168.1.5/v1/signaling/ws", E::InsecureSignalingEndpoint},
      {"ws://[::2]/", E::InsecureSignalingEndpoint},
      {"ws://128.0.0.1/", E::InsecureSignalingEndpoint},
      {"ws://localhost.example.com/", E::InsecureSignalingEndpoint},
      {"http://127.0.0.1/v1/signaling/ws", E::InvalidSignalingEndpoint},
      {"https://example.com/", E::InvalidSignalingEndpoint},
      {" ws://127.0.0.1/", E::InvalidSignalingEndpoint},
      {"ws://127.0.0.1/ ", E::InvalidSignalingEndpoint},
      {"", E::InvalidSignalingEndpoint},
      {"   ", E::InvalidSignalingEndpoint},
      {"ws://127.0.0.1/?a=b", E::InvalidSignalingEndpoint},
      {"ws://127.0.0.1/?", E::InvalidSignalingEndpoint},
      {"ws://127.0.0.1/#frag", E::InvalidSignalingEndpoint},
      {"ws://user@127.0.0.1/", E::InvalidSignalingEndpoint},
      {"ws://user:pass@127.0.0.1/", E::InvalidSignalingEndpoint},
      {"ws://:pass@127.0.0.1/", E::InvalidSignalingEndpoint},
      {"ws:///path", E::InvalidSignalingEndpoint},
      {"not a url", E::InvalidSignalingEndpoint},
      {"ws://127.0.0.1:99999/", E::InvalidSignalingEndpoint},
      {"ws://1.2.3.4.5/", E::InvalidSignalingEndpoint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_error(c.endpoint), c.error) << c.endpoint;
  }
}

TEST(SignalingEndpoint, LengthLimitIs2048Bytes) {
  const std::string head = "wss://example.com/";
  // The head is 18 bytes long, so 2030 letters are added to reach 2048.
  std::string at_limit = head + std::string(2048 - head.size(), 'a');
  std::string over = at_limit + "a";
  // Guards the padding arithmetic, since a string of another length would no longer test the limit
  // itself.
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_EQ(endpoint_error(at_limit), std::nullopt);
  EXPECT_EQ(endpoint_error(over), E::InvalidSignalingEndpoint);
}

// An empty ICE server list is valid, and the three settings come back unchanged.
TEST(ServerConfig, TheServerRoleConfigurationPasses) {
  auto c = rendezvous_server_config_new("ws://127.0.0.1:4567/v1/signaling/ws", {}, 120s, 12s);
  // Stops here on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->signaling_endpoint, "ws://127.0.0.1:4567/v1/signaling/ws");
  EXPECT_EQ(c->ticket_ttl, 120s);
  EXPECT_EQ(c->host_listen_wait, 12s);
}

TEST(RendezvousServerError, BoxesWithItsFaces) {
  BoxedError boxed = box_rendezvous_server_error(E::invalid_ice_server("a\u0085b"));
  EXPECT_EQ(boxed.debug(), R"(InvalidIceServer("a\u{85}b"))");
  EXPECT_EQ(boxed.display(), "ICE/TURN 配置无效: a\u0085b");
  EXPECT_EQ(boxed.source(), nullptr);
  // The box gives back the concrete error by type. The pointer must be checked before the next
  // line reads through it.
  ASSERT_NE(boxed.as<E>(), nullptr);
  EXPECT_EQ(boxed.as<E>()->code(), E::InvalidIceServer);
}

// Both ranges include their ends: 30 s to 300 s for the lifetime and 100 ms to 24 s for the wait.
// One nanosecond beyond an end is refused, so a check that first rounded to seconds or
// milliseconds would fail here.
TEST(ServerConfig, LifetimeAndWaitBounds) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds wait;
    std::optional<E::Code> error;
  };
  const Case cases[] = {
      {30s, 100ms, std::nullopt},
      {300s, 24s, std::nullopt},
      {30s - 1ns, 12s, E::InvalidTicketTtl},
      {300s + 1ns, 12s, E::InvalidTicketTtl},
      {120s, 100ms - 1ns, E::InvalidHostListenWait},
      {120s, 24s + 1ns, E::InvalidHostListenWait},
      // The lifetime is checked before the wait.
      {0s, 0s, E::InvalidTicketTtl},
  };
  for (const auto& c : cases) {
    auto r = rendezvous_server_config_new("ws://127.0.0.1/", {}, c.ttl, c.wait);
    // Stays empty when the configuration is accepted, which matches the nullopt rows.
    std::optional<E::Code> got;
    if (!r) got = r.error().code();
    EXPECT_EQ(got, c.error) << c.ttl.count() << " " << c.wait.count();
  }
  // The endpoint comes first of all.
  auto r = rendezvous_server_config_new("http://x/", {}, 0s, 0s);
  // Endpoint, lifetime and wait are all wrong in this call, so the code read next shows which
  // check ran first.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), E::InvalidSignalingEndpoint);
}

// An entry needs at least one URL with a stun, turn or turns scheme. TURN needs both a user name
// and a credential, plain STUN must have neither, and five URLs in one entry are too many.
TEST(ServerConfig, IceServerEntries) {
  auto server = [](std::vector<std::string> urls, std::optional<std::string> user,
                   std::optional<std::string> credential) {
    RendezvousIceServer s;
    s.urls = std::move(urls);
    s.username = std::move(user);
    // Assigned only when given, so a row without a credential leaves the entry's default in place
    // instead of wrapping an empty string.
    if (credential) s.credential = SecretString(*credential);
    return s;
  };
  struct Case {
    RendezvousIceServer entry;
    bool ok;
  };
  const Case cases[] = {
      {server({"stun:stun.example.com:3478"}, std::nullopt, std::nullopt), true},
      {server({"turn:127.0.0.1:3478?transport=udp"}, "u", "p"), true},
      {server({"turns:turn.example.com"}, "u", "p"), true},
      {server({}, std::nullopt, std::nullopt), false},
      {server({"   "}, std::nullopt, std::nullopt), false},
      {server({"http://x"}, std::nullopt, std::nullopt), false},
      {server({"turn:x"}, "u", std::nullopt), false},
      {server({"turn:x"}, std::nullopt, std::nullopt), false},
      {server({"stun:x"}, "u", "p"), false},
      {server({"stun:a", "stun:b", "stun:c", "stun:d", "stun:e"}, std::nullopt, std::nullopt),
       false},
  };
  for (const auto& c : cases) {
    auto r = rendezvous_server_config_new("ws://127.0.0.1/", {c.entry}, 120s, 12s);
    // The first URL labels the failing row; the entry with no URLs needs the guard, since indexing
    // an empty vector is undefined.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (c.entry.urls.empty() ? "" : c.entry.urls[0]);
    if (!r) {
      EXPECT_EQ(r.error().code(), E::InvalidIceServer);
    }
  }
}

// Debug gives the name of the kind and display the message for users. Kinds that carry a detail
// show it quoted in parentheses in debug, and after a colon in display.
TEST(ServerError, DebugAndDisplayForms) {
  EXPECT_EQ(E(E::InvalidTicketTtl).debug(), "InvalidTicketTtl");
  EXPECT_EQ(E(E::InvalidTicketTtl).display(), "票据有效期必须位于 30 秒到 5 分钟之间");
  EXPECT_EQ(E::listen("address in use").debug(), "Listen(\"address in use\")");
  EXPECT_EQ(E::listen("address in use").display(), "服务监听失败: address in use");
  EXPECT_EQ(E::invalid_ice_server("bad").debug(), "InvalidIceServer(\"bad\")");
  EXPECT_EQ(E::invalid_ice_server("bad").display(), "ICE/TURN 配置无效: bad");
  EXPECT_EQ(E(E::RandomSource).display(), "系统随机数生成失败");
  EXPECT_EQ(E(E::InvalidSystemTime).display(), "系统时间无效");
  EXPECT_EQ(E(E::InvalidHostListenWait).display(),
            "Host 长轮询等待时间必须位于 100 毫秒到 24 秒之间");
  EXPECT_EQ(E(E::InsecureSignalingEndpoint).display(), "非本机信令地址必须使用 wss");
  EXPECT_EQ(E(E::InvalidSignalingEndpoint).display(), "公开信令地址无效");
  EXPECT_EQ(E(E::InvalidSignalingEndpoint).source(), nullptr);
}

}  // namespace
}  // namespace crossprobe::rendezvous

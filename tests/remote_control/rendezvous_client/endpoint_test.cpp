// Endpoint texts and time-outs the client accepts, the error body rules and
// the forms of the client's error.
#include "remote_control/rendezvous_client/rendezvous_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;
using Code = RendezvousClientError::Code;

struct EndpointCase {
  std::string text;
  std::chrono::nanoseconds timeout;
  std::optional<Code> error;  // none: accepted
};

TEST(RendezvousEndpoint, TextsAndTimeouts) {
  const std::string route = "/v1/rendezvous/resolve";
  std::string long_url = "https://example.org/";
  std::string exact = long_url + std::string(2048 - long_url.size(), 'a');
  std::string over = exact + "a";
  const std::vector<EndpointCase> cases = {
      {"https://192.0.2.10" + route, 10s, {}},
      {"http://192.0.2.10" + route, 10s, Code::InsecureEndpoint},
      {"http://localhost" + route, 10s, {}},
      {"http://localhost:1" + route, 10s, {}},
      {"http://localhost:65535" + route, 10s, {}},
      {"http://LocalHost:8080" + route, 10s, {}},
      {"http://127.1.2.3" + route, 10s, {}},
      {"http://127.0.0.1:9999/", 10s, {}},
      {"http://[::1]:8080" + route, 10s, {}},
      {"HTTPS://rendezvous.example" + route, 10s, {}},
      {"http://[::ffff:127.0.0.1]/", 10s, Code::InsecureEndpoint},
      // a host that only begins like a loopback address
      {"http://127.0.0.1.example/", 10s, Code::InvalidEndpoint},
      {"http://127.0.0.1x:80/", 10s, Code::InvalidEndpoint},
      {"http://[::1]x/", 10s, Code::InvalidEndpoint},
      {"https://192.0.2.10.example/", 10s, Code::InvalidEndpoint},
      {"http://localhost.example/", 10s, Code::InsecureEndpoint},
      {"http://128.0.0.1/", 10s, Code::InsecureEndpoint},
      {"ftp://localhost" + route, 10s, Code::UnsupportedScheme},
      {"ws://localhost" + route, 10s, Code::UnsupportedScheme},
      {" http://localhost" + route, 10s, Code::InvalidEndpoint},
      {"http://localhost" + route + "\n", 10s, Code::InvalidEndpoint},
      {"", 10s, Code::InvalidEndpoint},
      {exact, 10s, {}},
      {over, 10s, Code::InvalidEndpoint},
      {"http://localhost" + route + "?device=1", 10s, Code::InvalidEndpoint},
      {"http://localhost" + route + "?", 10s, Code::InvalidEndpoint},
      {"http://localhost" + route + "#top", 10s, Code::InvalidEndpoint},
      {"http://user@localhost" + route, 10s, Code::InvalidEndpoint},
      {"https://user:secret@example.org" + route, 10s, Code::InvalidEndpoint},
      {"http://localhost:65536" + route, 10s, Code::InvalidEndpoint},
      {"http:///v1", 10s, Code::InvalidEndpoint},
      {"http:localhost", 10s, Code::InvalidEndpoint},
      {"localhost:8080", 10s, Code::InvalidEndpoint},
      {"/v1/rendezvous/resolve", 10s, Code::InvalidEndpoint},
      {"http://exa mple.org/", 10s, Code::InvalidEndpoint},
      // time-outs
      {"http://localhost/", 1s, {}},
      {"http://localhost/", 30s, {}},
      {"http://localhost/", 0s, Code::InvalidTimeout},
      {"http://localhost/", 999ms, Code::InvalidTimeout},
      {"http://localhost/", 500ms, Code::InvalidTimeout},
      {"http://localhost/", 30001ms, Code::InvalidTimeout},
      {"http://localhost/", 30s + 1ns, Code::InvalidTimeout},
      {"http://localhost/", 31s, Code::InvalidTimeout},
      // the text is checked before the time-out, the time-out before parsing
      {" http://localhost/", 0s, Code::InvalidEndpoint},
      {"::::", 0s, Code::InvalidTimeout},
      {"ftp://localhost/", 31s, Code::InvalidTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " / " + std::to_string(c.timeout.count()) + "ns");
    auto r = validate_rendezvous_endpoint(c.text, c.timeout);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->buffer(), c.text);  // used unchanged, no path added
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.error) << r.error().debug();
    }
  }
}

TEST(RendezvousEndpoint, ClientsBuildRepeatedlyInOneProcess) {
  for (int i = 0; i < 3; ++i) {
    auto c = rendezvous_client_new("https://rendezvous.example/v1/rendezvous/resolve", 10s);
    ASSERT_TRUE(c) << c.error().debug();
    EXPECT_EQ(c->http.timeout, 10s);
    EXPECT_NE(c->http.tls, nullptr);
  }
  auto bad = rendezvous_client_new("http://192.0.2.10/", 10s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::InsecureEndpoint);
}

struct BodyCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  std::optional<std::pair<std::string, std::string>> rejected;  // code, message; none: unexpected
};

std::string body_of(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}";
}

TEST(RendezvousErrorBody, AcceptanceRules) {
  const std::string code64(64, 'A');
  const std::string msg512(512, 'm');
  const std::vector<BodyCase> cases = {
      {"offline", 404, body_of("HOST_OFFLINE", "目标设备当前不在线"),
       std::pair<std::string, std::string>{"HOST_OFFLINE", "目标设备当前不在线"}},
      {"digits and underscore", 503, body_of("E_2", "x"),
       std::pair<std::string, std::string>{"E_2", "x"}},
      {"64-byte code", 400, body_of(code64, "m"),
       std::pair<std::string, std::string>{code64, "m"}},
      {"512-byte message", 400, body_of("X", msg512),
       std::pair<std::string, std::string>{"X", msg512}},
      {"inner blank", 400, body_of("X", "a b"), std::pair<std::string, std::string>{"X", "a b"}},
      {"unknown key and any order", 429,
       "{\"message\":\"慢一点\",\"extra\":{\"a\":[1,2]},\"code\":\"RATE_LIMITED\"}",
       std::pair<std::string, std::string>{"RATE_LIMITED", "慢一点"}},
      {"lower-case code", 404, body_of("host_offline", "m"), {}},
      {"hyphen in code", 404, body_of("HOST-OFFLINE", "m"), {}},
      {"empty code", 404, body_of("", "m"), {}},
      {"65-byte code", 404, body_of(code64 + "A", "m"), {}},
      {"empty message", 404, body_of("X", ""), {}},
      {"513-byte message", 404, body_of("X", msg512 + "m"), {}},
      {"leading blank", 404, body_of("X", " m"), {}},
      {"trailing ideographic space", 404, body_of("X", "m\u3000"), {}},
      {"line feed", 404, body_of("X", "a\\nb"), {}},
      {"C1 control", 404, body_of("X", "a\u0085b"), {}},
      {"plain text", 502, "Bad Gateway", {}},
      {"empty body", 500, "", {}},
      {"missing message", 404, "{\"code\":\"X\"}", {}},
      {"repeated code", 404, "{\"code\":\"X\",\"code\":\"Y\",\"message\":\"m\"}", {}},
      {"trailing text", 404, body_of("X", "m") + "x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_api_error_body(c.status, c.body);
    if (c.rejected) {
      EXPECT_EQ(e, RendezvousClientError::service_rejected(c.status, c.rejected->first,
                                                           c.rejected->second));
    } else {
      EXPECT_EQ(e, RendezvousClientError::unexpected_status(c.status));
    }
  }
}

TEST(RendezvousClientError, Forms) {
  struct Case {
    RendezvousClientError error;
    std::string debug;
    std::string display;
  };
  const std::vector<Case> cases = {
      {Code::InvalidEndpoint, "InvalidEndpoint", "rendezvous 地址无效"},
      {Code::UnsupportedScheme, "UnsupportedScheme", "rendezvous 地址必须使用 http 或 https"},
      {Code::InsecureEndpoint, "InsecureEndpoint", "非本机 rendezvous 地址必须使用 https"},
      {Code::InvalidTimeout, "InvalidTimeout", "rendezvous 请求超时必须在 1 到 30 秒之间"},
      {RendezvousClientError::client_build("no store"), "ClientBuild(\"no store\")",
       "无法创建 rendezvous HTTP 客户端: no store"},
      {Code::CryptoProvider, "CryptoProvider", "无法初始化 rendezvous TLS 加密提供器"},
      {RendezvousClientError::request("tcp connect error"), "Request(\"tcp connect error\")",
       "rendezvous 请求失败: tcp connect error"},
      {Code::HostListenIdle, "HostListenIdle", "Host rendezvous 长轮询等待到期"},
      {RendezvousClientError::service_rejected(404, "HOST_OFFLINE", "目标设备当前不在线"),
       "ServiceRejected { status: 404, code: \"HOST_OFFLINE\", message: \"目标设备当前不在线\" }",
       "目标设备当前不在线（rendezvous: HOST_OFFLINE, HTTP 404）"},
      {RendezvousClientError::service_rejected(400, "X", "a {} b"),
       "ServiceRejected { status: 400, code: \"X\", message: \"a {} b\" }",
       "a {} b（rendezvous: X, HTTP 400）"},
      {RendezvousClientError::unexpected_status(404), "UnexpectedStatus(404)",
       "rendezvous 服务返回 HTTP 404"},
      {Code::ResponseTooLarge, "ResponseTooLarge", "rendezvous 响应超过 64 KiB"},
      {Code::InvalidSystemTime, "InvalidSystemTime", "系统时间早于 Unix epoch"},
      {RendezvousClientError::invalid_ticket(RendezvousPayloadError::Expired),
       "InvalidTicket(Expired)", "rendezvous 票据校验失败: rendezvous 票据已过期"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    if (c.error.code == Code::InvalidTicket) {
      ASSERT_NE(c.error.source(), nullptr);
      EXPECT_EQ(c.error.source()->debug(), "Expired");
    } else {
      EXPECT_EQ(c.error.source(), nullptr);
    }
  }
}

TEST(RendezvousClientError, BoxesWithItsFacesAndItsSource) {
  BoxedError boxed = box_rendezvous_client_error(
      RendezvousClientError::invalid_ticket(RendezvousPayloadError::Expired));
  EXPECT_EQ(boxed.debug(), "InvalidTicket(Expired)");
  EXPECT_EQ(boxed.display(), "rendezvous 票据校验失败: rendezvous 票据已过期");
  ASSERT_NE(boxed.source(), nullptr);
  EXPECT_EQ(boxed.source()->debug(), "Expired");
  ASSERT_NE(boxed.as<RendezvousClientError>(), nullptr);
  EXPECT_EQ(boxed.as<RendezvousClientError>()->code, RendezvousClientError::InvalidTicket);
}

TEST(RendezvousClientError, OnlyTheThreeCodesAreRetried) {
  for (const char* code : {"HOST_OFFLINE", "HOST_LISTENER_UNAVAILABLE", "TICKET_UNAVAILABLE"}) {
    EXPECT_TRUE(is_retryable_resolve_error(RendezvousClientError::service_rejected(409, code, "m")));
  }
  for (const char* code : {"RATE_LIMITED", "host_offline", "HOST_OFFLINE_", "INVALID_REQUEST"}) {
    EXPECT_FALSE(is_retryable_resolve_error(RendezvousClientError::service_rejected(404, code, "m")));
  }
  EXPECT_FALSE(is_retryable_resolve_error(RendezvousClientError::unexpected_status(503)));
  EXPECT_FALSE(is_retryable_resolve_error(RendezvousClientError::request("HOST_OFFLINE")));
}

TEST(RendezvousClock, WholeSecondsOfTheWallClock) {
  auto now = client_unix_time_secs();
  ASSERT_TRUE(now);
  const auto reference = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(*now, reference);
  EXPECT_GE(*now + 2, reference);
}

}  // namespace
}  // namespace crossprobe

// Configuration checks, the request URL, the close-reason rule and the
// error forms of the signaling client.
#include "remote_control/signaling_client/signaling_config.hpp"
#include "remote_control/signaling_client/signaling_socket.hpp"
#include "remote_control/signaling_client/transport_steps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;

// Alters a passing signaling configuration and checks which error, or which request URL, comes out
// of build_signaling_url, which validates and builds in one call. Each test starts from its own
// good_config, so edits do not carry over. The remaining tests pin text that other code or users
// see: the normalised close reason, the authorization header, and the debug, display and source
// forms of the error types, including errors nested in one another.
SignalingClientConfig good_config() {
  WebRtcTransportConfig transport;
  transport.udp_bind_addresses = {"0.0.0.0:0"};
  transport.gathering_timeout = 10s;
  return signaling_client_config_new("ws://127.0.0.1:4000/v1/signaling/ws", "session-1",
                                     SignalingRole::Host, SecretString("token-abc"),
                                     std::move(transport));
}

// The two waits are not arguments of signaling_client_config_new; it fills them in. Both defaults
// lie inside the ranges accepted further down, 1 to 20 s for the heartbeat and 1 to 30 s for the
// direct wait.
TEST(SignalingClientConfig, NewSetsTheDefaultWaits) {
  auto config = good_config();
  EXPECT_EQ(config.heartbeat_interval, 10s);
  EXPECT_EQ(config.direct_connection_timeout, 6s);
  EXPECT_EQ(config.role, SignalingRole::Host);
  EXPECT_EQ(config.bearer_token.view(), "token-abc");
}

TEST(SignalingClientConfig, HostUrlCarriesSessionAndRoleInOrder) {
  auto config = good_config();
  // Holds characters that query encoding has to change: the blank becomes +, the real + becomes
  // %2B so that it is not read back as a blank, the slash becomes %2F, and é becomes its two UTF-8
  // bytes, %C3%A9.
  config.session_id = "a b+c/é";
  auto url = build_signaling_url(config);
  ASSERT_TRUE(url) << url.error().debug();
  EXPECT_EQ(url->buffer(),
            "ws://127.0.0.1:4000/v1/signaling/ws?sessionId=a+b%2Bc%2F%C3%A9&role=host");
  // The same configuration is reused with another role, showing that the URL is worked out anew
  // from the current fields on each call.
  config.role = SignalingRole::Controller;
  config.session_id = "s";
  EXPECT_EQ(build_signaling_url(config)->buffer(),
            "ws://127.0.0.1:4000/v1/signaling/ws?sessionId=s&role=controller");
}

struct Case {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing. Their auto& parameter
  // is deduced as SignalingClientConfig& in the conversion, and a lambda with a capture would not
  // compile here.
  void (*edit)(SignalingClientConfig&);
  std::optional<SignalingClientError::Code> expected;  // none: passes
};

const Case kCases[] = {
    {"endpoint of 2049 bytes", [](auto& c) { c.endpoint = "ws://h/" + std::string(2042, 'a'); },
     SignalingClientError::InvalidEndpointLength},
    // 2,048 bytes are parsed; the path itself is fine.
    {"endpoint of 2048 bytes", [](auto& c) { c.endpoint = "ws://h/" + std::string(2041, 'a'); },
     std::nullopt},
    {"blank endpoint", [](auto& c) { c.endpoint = " \t\u3000"; },
     SignalingClientError::InvalidEndpointLength},
    {"blank session id", [](auto& c) { c.session_id = "  "; }, SignalingClientError::InvalidSessionId},
    {"session id of 129 bytes", [](auto& c) { c.session_id = std::string(129, 's'); },
     SignalingClientError::InvalidSessionId},
    {"session id of 128 bytes", [](auto& c) { c.session_id = std::string(128, 's'); }, std::nullopt},
    {"token with a trailing space", [](auto& c) { c.bearer_token = SecretString("token-abc "); },
     SignalingClientError::InvalidBearerToken},
    {"token with a leading no-break space",
     [](auto& c) { c.bearer_token = SecretString("\u00a0token"); },
     SignalingClientError::InvalidBearerToken},
    {"token of 8193 bytes", [](auto& c) { c.bearer_token = SecretString(std::string(8193, 't')); },
     SignalingClientError::InvalidBearerToken},
    {"token of 8192 bytes", [](auto& c) { c.bearer_token = SecretString(std::string(8192, 't')); },
     std::nullopt},
    {"heartbeat 20 s", [](auto& c) { c.heartbeat_interval = 20s; }, std::nullopt},
    {"heartbeat 1 s", [](auto& c) { c.heartbeat_interval = 1s; }, std::nullopt},
    {"heartbeat 20.5 s", [](auto& c) { c.heartbeat_interval = 20500ms; },
     SignalingClientError::InvalidHeartbeatInterval},
    {"heartbeat 20.001 s", [](auto& c) { c.heartbeat_interval = 20001ms; },
     SignalingClientError::InvalidHeartbeatInterval},
    {"heartbeat 0.5 s", [](auto& c) { c.heartbeat_interval = 500ms; },
     SignalingClientError::InvalidHeartbeatInterval},
    {"direct wait 30 s", [](auto& c) { c.direct_connection_timeout = 30s; }, std::nullopt},
    {"direct wait 31 s", [](auto& c) { c.direct_connection_timeout = 31s; },
     SignalingClientError::InvalidDirectConnectionTimeout},
    {"direct wait 999 ms", [](auto& c) { c.direct_connection_timeout = 999ms; },
     SignalingClientError::InvalidDirectConnectionTimeout},
    {"no absolute URL", [](auto& c) { c.endpoint = "not a url"; }, SignalingClientError::InvalidUrl},
    {"port out of range", [](auto& c) { c.endpoint = "ws://h:65536/x"; },
     SignalingClientError::InvalidUrl},
    {"scheme http", [](auto& c) { c.endpoint = "http://127.0.0.1/v1/signaling/ws"; },
     SignalingClientError::UnsupportedScheme},
    {"scheme wss", [](auto& c) { c.endpoint = "wss://example.test/v1/signaling/ws"; }, std::nullopt},
    {"upper-case scheme", [](auto& c) { c.endpoint = "WS://127.0.0.1/v1"; }, std::nullopt},
    {"no host", [](auto& c) { c.endpoint = "ws:///v1/signaling/ws"; },
     SignalingClientError::MissingHost},
    {"no authority", [](auto& c) { c.endpoint = "ws:v1"; }, SignalingClientError::MissingHost},
    {"query", [](auto& c) { c.endpoint = "ws://h/v1?x=1"; },
     SignalingClientError::EndpointContainsQueryOrFragment},
    {"empty query", [](auto& c) { c.endpoint = "ws://h/v1?"; },
     SignalingClientError::EndpointContainsQueryOrFragment},
    {"fragment", [](auto& c) { c.endpoint = "ws://h/v1#f"; },
     SignalingClientError::EndpointContainsQueryOrFragment},
    // The first failing check decides.
    {"bad token and bad endpoint", [](auto& c) {
       // The http scheme alone would give UnsupportedScheme. The token error wins, so the token is
       // checked before the endpoint's scheme.
       c.endpoint = "http://h/";
       c.bearer_token = SecretString(" t");
     },
     SignalingClientError::InvalidBearerToken},
};

TEST(SignalingClientConfig, ChecksInOrder) {
  // There is no scoped trace in this loop, which is why each message carries the case name itself.
  for (const auto& tc : kCases) {
    auto config = good_config();
    tc.edit(config);
    auto url = build_signaling_url(config);
    if (!tc.expected) {
      EXPECT_TRUE(url) << tc.name << ": " << url.error().debug();
    } else {
      // Stops the test at the first case that wrongly passes, since the next line needs an error
      // to read.
      ASSERT_FALSE(url) << tc.name;
      EXPECT_EQ(url.error().code(), *tc.expected) << tc.name << ": " << url.error().debug();
    }
  }
}

TEST(SignalingClientConfig, InvalidUrlWrapsTheParserError) {
  auto config = good_config();
  config.endpoint = "not a url";
  auto url = build_signaling_url(config);
  ASSERT_FALSE(url);
  // Guards the two lines below, which dereference the source.
  ASSERT_NE(url.error().source(), nullptr);
  // The expected text is composed from the parser error itself, so the test fixes how the error is
  // wrapped without fixing the parser's own wording.
  EXPECT_EQ(url.error().display(), "信令地址无效: " + url.error().source()->display());
  EXPECT_EQ(url.error().debug(), "InvalidUrl(" + url.error().source()->debug() + ")");
}

TEST(CloseReasonMessage, Normalises) {
  // An empty reason and one made of white space alone both fall back to the same default, so the
  // result is not empty.
  EXPECT_EQ(close_reason_message(""), "client_shutdown");
  EXPECT_EQ(close_reason_message("   \t\n"), "client_shutdown");
  // Trimming covers both ends and Unicode spaces, while the blank between the words stays.
  EXPECT_EQ(close_reason_message("  e2e complete \u3000"), "e2e complete");
  // 300 bytes of three-byte characters keep 85 characters (255 bytes).
  std::string wide;
  // The limit is 256 bytes, but a character is not split: 85 characters take 255 bytes, and an
  // 86th would need 258. Cutting at exactly 256 would leave broken UTF-8. One-byte characters,
  // tested last, fill the limit completely.
  for (int i = 0; i < 100; ++i) wide += "中";
  auto cut = close_reason_message(wide);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut, wide.substr(0, 255));
  EXPECT_EQ(close_reason_message(std::string(300, 'x')), std::string(256, 'x'));
}

TEST(AuthorizationHeader, BearerValueOrNone) {
  auto value = signaling::authorization_header_value("abc-_.");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->view(), "Bearer abc-_.");
  // A carriage return and line feed inside a token would end the header line and start another, so
  // no value is produced; the token is not stripped and used.
  EXPECT_FALSE(signaling::authorization_header_value("a\r\nX-Injected: 1"));
  // The length of 3 is given explicitly because a string built from the bare literal would stop at
  // the zero byte and lose the character under test.
  EXPECT_FALSE(signaling::authorization_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(signaling::authorization_header_value("a\x7f"));
}

TEST(SignalingClientError, Forms) {
  struct Form {
    SignalingClientError error;
    const char* debug;
    const char* display;
  };
  // Bare codes convert to an error without arguments, and the factory functions attach text. Debug
  // quotes that text, whereas display appends it after a readable prefix.
  const Form forms[] = {
      {SignalingClientError::InvalidEndpointLength, "InvalidEndpointLength",
       "信令 WebSocket 地址长度无效"},
      {SignalingClientError::WrongRole, "WrongRole", "服务端返回的信令角色与当前客户端不一致"},
      {SignalingClientError::websocket("boom"), "WebSocket(\"boom\")", "WebSocket 连接失败: boom"},
      {SignalingClientError::server("INVALID_STATE", "对端尚未加入信令会话"),
       "Server { code: \"INVALID_STATE\", message: \"对端尚未加入信令会话\" }",
       "服务端拒绝信令会话: INVALID_STATE: 对端尚未加入信令会话"},
      {SignalingClientError::task_join("x"), "TaskJoin(\"x\")", "信令后台任务执行失败: x"},
      {SignalingClientError::data_channels_unavailable("数据通道已被获取"),
       "DataChannelsUnavailable(\"数据通道已被获取\")", "远控数据通道不可用: 数据通道已被获取"},
      {SignalingClientError::video_track_unavailable("Host video track state is unavailable"),
       "VideoTrackUnavailable(\"Host video track state is unavailable\")",
       "remote video track unavailable: Host video track state is unavailable"},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(f.error.debug(), f.debug);
    EXPECT_EQ(f.error.display(), f.display);
    // Text passed to a factory is a detail of the error and not a wrapped error, so there is no
    // source to follow.
    EXPECT_EQ(f.error.source(), nullptr);
  }
  // Three levels deep: a transport error inside a signaling error inside the client error. Debug
  // nests the names, and display puts one prefix per level before the innermost message.
  auto bridge = SignalingClientError::bridge(
      TransportSignalingError::transport(WebRtcTransportError::RelayRequiresTurn));
  EXPECT_EQ(bridge.debug(), "Bridge(Transport(RelayRequiresTurn))");
  // The inner error can be reached by its type, so a caller need not parse the text.
  ASSERT_NE(bridge.wrapped<TransportSignalingError>(), nullptr);
  EXPECT_EQ(bridge.display(),
            "WebRTC 信令桥接失败: WebRTC 传输失败: Relay-only 模式至少需要一个 TURN/TURNS Server");
}

TEST(TransportSignalingError, Forms) {
  struct Form {
    TransportSignalingError error;
    const char* debug;
    const char* display;
    // True for the two rows that wrap a state machine error. The others carry at most labels and
    // have nothing beneath them.
    bool has_source;
  };
  const Form forms[] = {
      {TransportSignalingError::signaling(SignalingStateError::HeartbeatTimeout),
       "Signaling(HeartbeatTimeout)", "信令状态机失败: 信令会话心跳超时", true},
      {TransportSignalingError::signaling(SignalingStateError::invalid_transition(
           TransportSignalingState::AnswerSent, "receive_offer")),
       "Signaling(InvalidTransition { state: AnswerSent, event: \"receive_offer\" })",
       "信令状态机失败: 信令状态不允许处理事件: AnswerSent -> receive_offer", true},
      {TransportSignalingError::OfferRequiresHost, "OfferRequiresHost", "Host 才能处理 Offer", false},
      {TransportSignalingError::missing_data_channel("remote-control"),
       "MissingDataChannel(\"remote-control\")", "远控数据通道不存在: remote-control", false},
      {TransportSignalingError::invalid_data_channel_label("remote-control", "Remote-Control"),
       "InvalidDataChannelLabel { expected: \"remote-control\", actual: \"Remote-Control\" }",
       "远控数据通道标签无效，期望 remote-control，实际 Remote-Control", false},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(f.error.debug(), f.debug);
    EXPECT_EQ(f.error.display(), f.display);
    // Compares presence alone; the streamed debug text tells which row failed, as the loop has no
    // trace.
    EXPECT_EQ(f.error.source() != nullptr, f.has_source) << f.debug;
  }
}

// A default-made error already has its full text, so both forms are constants.
TEST(ElapsedError, Forms) {
  EXPECT_EQ(ElapsedError{}.debug(), "Elapsed(())");
  EXPECT_EQ(ElapsedError{}.display(), "deadline has elapsed");
}

}  // namespace
}  // namespace crossprobe

/*
 * Builds the signaling client's errors and renders them as text. The factories store a code plus
 * the payload it needs: a text, a server code and message, or a shared pointer to a wrapped error.
 * debug() and display() later switch on that code to choose which payload to read, so a factory
 * and both switches must agree on where a value is kept. A code set through the bare constructor
 * carries no payload, and both renderers accept that.
 */
#include "remote_control/signaling_client/signaling_client_error.hpp"

namespace crossprobe {

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new code that has no name here.
std::string_view debug_name(SignalingClientError::Code code) {
  using C = SignalingClientError::Code;
  switch (code) {
    case C::InvalidEndpointLength: return "InvalidEndpointLength";
    case C::InvalidSessionId: return "InvalidSessionId";
    case C::InvalidBearerToken: return "InvalidBearerToken";
    case C::InvalidHeartbeatInterval: return "InvalidHeartbeatInterval";
    case C::InvalidDirectConnectionTimeout: return "InvalidDirectConnectionTimeout";
    case C::UnsupportedScheme: return "UnsupportedScheme";
    case C::MissingHost: return "MissingHost";
    case C::EndpointContainsQueryOrFragment: return "EndpointContainsQueryOrFragment";
    case C::InvalidUrl: return "InvalidUrl";
    case C::InvalidAuthorizationHeader: return "InvalidAuthorizationHeader";
    case C::WebSocket: return "WebSocket";
    case C::Bridge: return "Bridge";
    case C::Serialization: return "Serialization";
    case C::WrongSession: return "WrongSession";
    case C::WrongRole: return "WrongRole";
    case C::InvalidServerMessage: return "InvalidServerMessage";
    case C::Server: return "Server";
    case C::TaskJoin: return "TaskJoin";
    case C::DataChannelsUnavailable: return "DataChannelsUnavailable";
    case C::VideoTrackUnavailable: return "VideoTrackUnavailable";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Code>(200); display()
  // falls back to the same error's message.
  return "InvalidServerMessage";
}

SignalingClientError SignalingClientError::invalid_url(UrlParseError e) {
  SignalingClientError out(InvalidUrl);
  out.inner_ = std::make_shared<UrlParseError>(std::move(e));
  return out;
}

SignalingClientError SignalingClientError::websocket(std::string text) {
  return with_text(WebSocket, std::move(text));
}

// The argument is known only by its base class, so it is cloned rather than copied, which would
// not keep its own kind for wrapped() to find. Copies of the resulting error share the one
// immutable clone.
SignalingClientError SignalingClientError::bridge(const Error& e) {
  SignalingClientError out(Bridge);
  out.inner_ = std::shared_ptr<const Error>(e.clone());
  return out;
}

SignalingClientError SignalingClientError::serialization(const Error& e) {
  SignalingClientError out(Serialization);
  out.inner_ = std::shared_ptr<const Error>(e.clone());
  return out;
}

// The server's code goes into text_, so text() returns the code for this error, not the message.
SignalingClientError SignalingClientError::server(std::string code, std::string message) {
  SignalingClientError out(Server);
  out.text_ = std::move(code);
  out.message_ = std::move(message);
  return out;
}

SignalingClientError SignalingClientError::task_join(std::string text) {
  return with_text(TaskJoin, std::move(text));
}

SignalingClientError SignalingClientError::data_channels_unavailable(std::string text) {
  return with_text(DataChannelsUnavailable, std::move(text));
}

SignalingClientError SignalingClientError::video_track_unavailable(std::string text) {
  return with_text(VideoTrackUnavailable, std::move(text));
}

// Equality of two errors compares the debug() text of their wrapped errors, so changing how a
// wrapped kind prints here also changes which errors count as equal.
std::string SignalingClientError::debug() const {
  std::string_view name = debug_name(code_);
  switch (code_) {
    case InvalidUrl:
    case Bridge:
    case Serialization:
      // inner_ is null when the error was made from the bare code, for example
      // SignalingClientError(Bridge); "()" then stands in for the field.
      return DebugTuple(name).field(inner_ ? inner_->debug() : std::string("()")).str();
    case WebSocket:
    case TaskJoin:
    case DataChannelsUnavailable:
    case VideoTrackUnavailable:
      return DebugTuple(name).text(text_).str();
    case Server:
      return DebugStruct(name).text("code", text_).text("message", message_).str();
    // Codes without a payload print as their bare name.
    default:
      return std::string(name);
  }
}

std::string SignalingClientError::display() const {
  // Called only in the cases that wrap an error; a null inner_ gives an empty string, so the
  // message keeps its prefix with no detail.
  auto inner = [&] { return inner_ ? inner_->display() : std::string(); };
  switch (code_) {
    case InvalidEndpointLength: return "信令 WebSocket 地址长度无效";
    case InvalidSessionId: return "信令会话 ID 无效";
    case InvalidBearerToken: return "Bearer Token 无效";
    case InvalidHeartbeatInterval: return "信令心跳间隔必须在 1 到 20 秒之间";
    case InvalidDirectConnectionTimeout: return "WebRTC 直连等待时间必须在 1 到 30 秒之间";
    case UnsupportedScheme: return "信令地址必须使用 ws 或 wss 协议";
    case MissingHost: return "信令地址缺少主机名";
    case EndpointContainsQueryOrFragment: return "信令地址不能预带查询参数或片段";
    case InvalidUrl: return fill_message("信令地址无效: {}", inner());
    case InvalidAuthorizationHeader: return "Bearer Token 不能转换为 HTTP Header";
    case WebSocket: return fill_message("WebSocket 连接失败: {}", text_);
    case Bridge: return fill_message("WebRTC 信令桥接失败: {}", inner());
    case Serialization: return fill_message("信令消息序列化失败: {}", inner());
    case WrongSession: return "服务端信令消息不属于当前会话";
    case WrongRole: return "服务端返回的信令角色与当前客户端不一致";
    case InvalidServerMessage: return "服务端信令消息格式无效";
    case Server:
      // Two values are joined here: code "E1" with message "full" ends the text in "E1: full".
      return "服务端拒绝信令会话: " + text_ + ": " + message_;
    case TaskJoin: return fill_message("信令后台任务执行失败: {}", text_);
    case DataChannelsUnavailable: return fill_message("远控数据通道不可用: {}", text_);
    case VideoTrackUnavailable: return fill_message("remote video track unavailable: {}", text_);
  }
  return "服务端信令消息格式无效";
}

}  // namespace crossprobe

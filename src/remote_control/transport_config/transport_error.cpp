/*
 * Builds the transport's errors and renders them as text. A factory sets the code plus the one
 * payload field that code uses, and leaves the other fields at their defaults; variants without a
 * payload are made straight from their code. The debug and display forms both switch on the code
 * and read only the field that belongs to it, so code and payload have to be set together. A
 * wrapped video track error renders itself and is also reachable through the source pointer.
 */
#include "remote_control/transport_config/transport_error.hpp"

namespace crossprobe {
namespace {
// Shared by the factories whose variant carries a limit. The limit is only recorded for the
// message; nothing is compared with it here.
WebRtcTransportError with_maximum(WebRtcTransportError::Code code, std::uint64_t maximum) {
  WebRtcTransportError e(code);
  e.maximum = maximum;
  return e;
}
// Takes the text by value so that a caller's temporary can be moved all the way into the error
// without a copy.
WebRtcTransportError with_text(WebRtcTransportError::Code code, std::string text) {
  WebRtcTransportError e(code);
  e.text = std::move(text);
  return e;
}
}  // namespace

WebRtcTransportError WebRtcTransportError::too_many_ice_servers(std::uint64_t maximum) {
  return with_maximum(TooManyIceServers, maximum);
}
WebRtcTransportError WebRtcTransportError::invalid_ice_url(std::string text) {
  return with_text(InvalidIceUrl, std::move(text));
}
WebRtcTransportError WebRtcTransportError::username_too_long(std::uint64_t maximum) {
  return with_maximum(UsernameTooLong, maximum);
}
WebRtcTransportError WebRtcTransportError::credential_too_long(std::uint64_t maximum) {
  return with_maximum(CredentialTooLong, maximum);
}
WebRtcTransportError WebRtcTransportError::invalid_bind_address(std::string text) {
  return with_text(InvalidBindAddress, std::move(text));
}
WebRtcTransportError WebRtcTransportError::too_many_bind_addresses(std::uint64_t maximum) {
  return with_maximum(TooManyBindAddresses, maximum);
}
WebRtcTransportError WebRtcTransportError::webrtc(std::string text) {
  return with_text(WebRtc, std::move(text));
}
// Keeps the whole video error rather than its text, so its code and payload can still be inspected
// and compared later.
WebRtcTransportError WebRtcTransportError::video_track(VideoTrackError error) {
  WebRtcTransportError e(VideoTrack);
  e.video = std::move(error);
  return e;
}

// The switch has no default case, which lets a compiler warn when a new variant lacks a form here.
// The return after it covers a code value that matches no enumerator.
std::string WebRtcTransportError::debug() const {
  switch (code) {
    case TooManyIceServers: return DebugTuple("TooManyIceServers").number(maximum).str();
    case EmptyIceUrls: return "EmptyIceUrls";
    case InvalidIceUrl: return DebugTuple("InvalidIceUrl").text(text).str();
    case MissingTurnCredentials: return "MissingTurnCredentials";
    case UnexpectedStunCredentials: return "UnexpectedStunCredentials";
    case UsernameTooLong: return DebugTuple("UsernameTooLong").number(maximum).str();
    case CredentialTooLong: return DebugTuple("CredentialTooLong").number(maximum).str();
    case RelayRequiresTurn: return "RelayRequiresTurn";
    case InvalidBindAddress: return DebugTuple("InvalidBindAddress").text(text).str();
    case TooManyBindAddresses: return DebugTuple("TooManyBindAddresses").number(maximum).str();
    case LocalBindAddressUnavailable: return "LocalBindAddressUnavailable";
    case InvalidGatheringTimeout: return "InvalidGatheringTimeout";
    case WebRtc: return DebugTuple("WebRtc").text(text).str();
    case VideoTrack: return DebugTuple("VideoTrack").field(video.debug()).str();
    case GatheringTimeout: return "GatheringTimeout";
  }
  return "WebRtc";
}

std::string WebRtcTransportError::display() const {
  // Converted once, ahead of the switch, for the four messages that state a limit. For other
  // variants it is normally "0" and goes unused.
  const std::string max = std::to_string(maximum);
  switch (code) {
    case TooManyIceServers: return fill_message("ICE Server 数量不能超过 {}", max);
    case EmptyIceUrls: return "ICE Server 至少需要一个 URL";
    case InvalidIceUrl: return fill_message("ICE URL 无效: {}", text);
    case MissingTurnCredentials: return "TURN Server 必须同时提供用户名和凭据";
    case UnexpectedStunCredentials: return "STUN Server 不应携带用户名或凭据";
    case UsernameTooLong: return fill_message("ICE 用户名超过 {} 字节", max);
    case CredentialTooLong: return fill_message("TURN 凭据超过 {} 字节", max);
    case RelayRequiresTurn: return "Relay-only 模式至少需要一个 TURN/TURNS Server";
    case InvalidBindAddress: return fill_message("本地 UDP 绑定地址无效: {}", text);
    case TooManyBindAddresses: return fill_message("本地 UDP 绑定地址数量不能超过 {}", max);
    case LocalBindAddressUnavailable: return "无法确定可对外通信的本地 UDP 地址";
    case InvalidGatheringTimeout: return "ICE 收集超时时间无效";
    case WebRtc: return fill_message("WebRTC 操作失败: {}", text);
    // The inner display text becomes the tail of this message, so the reader sees both which layer
    // failed and why.
    case VideoTrack: return fill_message("WebRTC H.264 视频轨道失败: {}", video.display());
    case GatheringTimeout: return "等待 ICE 收集完成超时";
  }
  return "WebRTC 操作失败";
}

// The pointer refers to a member of this object, so it is valid only as long as this error lives
// and is not assigned over. Other variants have no cause and give null.
const Error* WebRtcTransportError::source() const {
  return code == VideoTrack ? &video : nullptr;
}

}  // namespace crossprobe

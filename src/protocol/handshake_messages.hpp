// The frames of the session handshake that runs over the control data
// channel: one JSON object per data-channel message.
//
// Frames carry nonces and the presented secret, so those fields are secret
// texts and a written frame is a wiping byte buffer.
#pragma once

#include "protocol/json.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace crossprobe {

// The kind of credential a PROVE presents.
enum class HandshakeAuthentication : std::uint8_t { Password, ManualApproval };

std::string_view to_wire(HandshakeAuthentication v);
std::optional<HandshakeAuthentication> handshake_authentication_from_wire(std::string_view s);
std::string_view debug_name(HandshakeAuthentication v);

// A serialized frame is 1 to this many bytes, each way.
inline constexpr std::size_t kMaxHandshakeFrameBytes = 8192;

// The reason codes a REJECT carries.
namespace reject_reason {
inline constexpr std::string_view kInvalidOneTimePassword = "invalid_one_time_password";
inline constexpr std::string_view kAuthenticationUnavailable = "authentication_unavailable";
inline constexpr std::string_view kApprovalUnavailable = "approval_unavailable";
inline constexpr std::string_view kHostRejected = "host_rejected";
inline constexpr std::string_view kProtocolVersionMismatch = "protocol_version_mismatch";
inline constexpr std::string_view kAuthenticationFailed = "authentication_failed";
}  // namespace reject_reason

class SessionHandshakeMessage {
 public:
  // Controller, first frame.
  struct Hello {
    std::uint16_t protocol_version = kProtocolVersion;
    std::string session_id;
    std::uint64_t seq = 0;
    SecretString nonce;  // unpadded base64url
    std::string device_fingerprint;
  };
  // Controller, second frame, sent right after HELLO.
  struct Prove {
    std::string session_id;
    std::uint64_t seq = 0;
    SecretString one_time_secret;  // unpadded base64url
    HandshakeAuthentication authentication = HandshakeAuthentication::Password;
    SessionMode requested_mode = SessionMode::View;
    std::vector<RemoteCapability> requested_capabilities;  // as sent, repeats kept
    std::string controller_public_key;
    std::string controller_fingerprint;
    std::string signature;
  };
  // Host, signed acceptance.
  struct Challenge {
    std::string session_id;
    std::uint64_t seq = 0;
    SecretString host_nonce;  // unpadded base64url
    std::string host_public_key;
    std::string host_fingerprint;
    std::string signature;
  };
  // Host, refusal.
  struct Reject {
    std::string session_id;
    std::uint64_t seq = 0;
    std::string reason_code;
  };
  // Part of the format only: no side builds or accepts one.
  struct Decision {
    std::string session_id;
    std::uint64_t seq = 0;
    bool approved = false;
    std::vector<RemoteCapability> granted_capabilities;
    std::uint64_t grant_version = 0;
    std::uint64_t expires_in_seconds = 0;
    std::optional<std::string> reason_code;  // written as null when absent
    std::string signature;
  };

  using Variant = std::variant<Hello, Prove, Challenge, Reject, Decision>;

  SessionHandshakeMessage() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SessionHandshakeMessage> &&
             std::is_constructible_v<Variant, T &&>)
  SessionHandshakeMessage(T&& frame)  // NOLINT: a frame is its message
      : value(std::forward<T>(frame)) {}

  // "HELLO", "PROVE", "CHALLENGE", "REJECT" or "DECISION".
  std::string_view tag() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  Variant value;
};

// Compact JSON, "type" first, then the frame's keys in order. Cannot fail.
SecretBytes session_message_to_vec(const SessionHandshakeMessage& message);
void write_session_message(json::Writer& w, const SessionHandshakeMessage& message);

// One received frame; any reading failure is one JSON error and nothing of
// the frame survives. No length or content rule is applied to the texts.
json::JsonResult<SessionHandshakeMessage> session_message_from_slice(std::string_view bytes);
inline json::JsonResult<SessionHandshakeMessage> session_message_from_slice(
    std::span<const std::uint8_t> bytes) {
  return session_message_from_slice(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace crossprobe

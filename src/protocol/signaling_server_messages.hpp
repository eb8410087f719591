// Frames from the signaling server to a client: the server writes them as
// SignalingOutbound, the client reads the same JSON as SignalingServerMessage.
#pragma once

#include "protocol/json.hpp"
#include "protocol/signaling_messages.hpp"
#include "protocol/vocabulary.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace crossprobe {

// Sent to both members once both roles have joined; `role` is the receiver's.
struct SignalingSessionReady {
  std::string session_id;
  SignalingRole role = SignalingRole::Controller;
  SignalingRole peer_role = SignalingRole::Host;
};

// The session's state after a client's transport report.
struct SignalingSessionState {
  std::string session_id;
  TransportSignalingState state = TransportSignalingState::New;
  std::optional<TransportPath> path;  // written as null when absent
};

// An error of the server for its own client.
struct SignalingErrorFrame {
  std::string session_id;
  std::string code;
  std::string message;
};

// What the server writes: a relayed peer message, or one of its own frames.
class SignalingOutbound {
 public:
  using SessionReady = SignalingSessionReady;
  using SessionState = SignalingSessionState;
  using Error = SignalingErrorFrame;
  using Variant = std::variant<SignalingMessage, SessionReady, SessionState, Error>;

  SignalingOutbound() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SignalingOutbound> &&
             std::is_constructible_v<Variant, T &&>)
  SignalingOutbound(T&& form)  // NOLINT: a form is its frame
      : value(std::forward<T>(form)) {}

  static SignalingOutbound relayed(SignalingMessage message);
  static SignalingOutbound session_ready(std::string session_id, SignalingRole role,
                                         SignalingRole peer_role);
  static SignalingOutbound session_state(std::string session_id, TransportSignalingState state,
                                         std::optional<TransportPath> path);
  static SignalingOutbound error(std::string session_id, std::string code, std::string message);

  std::string_view tag() const;
  const std::string& session_id() const;
  // The relayed peer message, or null for the server's own frames.
  const SignalingMessage* relayed_message() const { return std::get_if<SignalingMessage>(&value); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  Variant value;
};

// What the client reads.
class SignalingServerMessage {
 public:
  using Offer = SignalingOffer;
  using Answer = SignalingAnswer;
  using IceCandidate = SignalingIceCandidate;
  using Heartbeat = SignalingHeartbeat;
  using Close = SignalingClose;
  using SessionReady = SignalingSessionReady;
  using SessionState = SignalingSessionState;
  using Error = SignalingErrorFrame;
  using Variant = std::variant<Offer, Answer, IceCandidate, Heartbeat, Close, SessionReady,
                               SessionState, Error>;

  SignalingServerMessage() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SignalingServerMessage> &&
             std::is_constructible_v<Variant, T &&>)
  SignalingServerMessage(T&& form)  // NOLINT: a form is its frame
      : value(std::forward<T>(form)) {}

  std::string_view tag() const;
  const std::string& session_id() const;
  // A message the peer sent (the first five variants).
  bool is_relayed() const { return value.index() < 5; }
  // That message as the peer's SignalingMessage; nothing for the server's
  // own frames.
  std::optional<SignalingMessage> to_signaling_message() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  Variant value;
};

// Compact JSON: a relayed message exactly as serialize_signaling_message
// writes it, the server's own frames with "type" first. Cannot fail.
std::string serialize_signaling_outbound(const SignalingOutbound& frame);
void write_signaling_outbound(json::Writer& w, const SignalingOutbound& frame);

json::JsonResult<SignalingServerMessage> deserialize_signaling_server_message(
    std::string_view text);

}  // namespace crossprobe

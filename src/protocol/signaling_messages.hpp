// Frames from a signaling client to the server: the messages meant for the
// peer (SignalingMessage, which the server also writes again when it relays
// them), the reports on the client's own peer connection
// (TransportStatusMessage), the server's one reader of both
// (SignalingInbound), and the query of the WebSocket request (SignalingQuery).
#pragma once

#include "protocol/json.hpp"
#include "protocol/vocabulary.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace crossprobe {

// A signaling text message is at most this many bytes, either way.
inline constexpr std::size_t kMaxSignalingMessageBytes = 262144;

struct SignalingOffer {
  std::string session_id;
  std::string sdp;
  std::uint64_t sent_at_ms = 0;
};
struct SignalingAnswer {
  std::string session_id;
  std::string sdp;
  std::uint64_t sent_at_ms = 0;
};
struct SignalingIceCandidate {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;             // written as null when absent
  std::optional<std::uint16_t> sdp_mline_index;   // written as null when absent
};
struct SignalingHeartbeat {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::uint64_t sent_at_ms = 0;
};
struct SignalingClose {
  std::string session_id;
  std::string reason;
};

// A message meant for the peer; "OFFER", "ANSWER", "ICE_CANDIDATE",
// "HEARTBEAT" or "CLOSE".
class SignalingMessage {
 public:
  using Offer = SignalingOffer;
  using Answer = SignalingAnswer;
  using IceCandidate = SignalingIceCandidate;
  using Heartbeat = SignalingHeartbeat;
  using Close = SignalingClose;
  using Variant = std::variant<Offer, Answer, IceCandidate, Heartbeat, Close>;

  SignalingMessage() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SignalingMessage> &&
             std::is_constructible_v<Variant, T &&>)
  SignalingMessage(T&& form)  // NOLINT: a form is its message
      : value(std::forward<T>(form)) {}

  static SignalingMessage offer(std::string session_id, std::string sdp, std::uint64_t sent_at_ms);
  static SignalingMessage answer(std::string session_id, std::string sdp, std::uint64_t sent_at_ms);
  static SignalingMessage ice_candidate(std::string session_id, std::string candidate,
                                        std::optional<std::string> sdp_mid,
                                        std::optional<std::uint16_t> sdp_mline_index);
  static SignalingMessage heartbeat(std::string session_id, std::uint64_t sequence,
                                    std::uint64_t sent_at_ms);
  static SignalingMessage close(std::string session_id, std::string reason);

  std::string_view tag() const;
  const std::string& session_id() const;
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

// A client's report on its own peer connection.
enum class TransportStatus : std::uint8_t { DirectConnected, DirectFailed, RelayConnected };

std::string_view to_wire(TransportStatus v);  // "DIRECT_CONNECTED", ...
std::optional<TransportStatus> transport_status_from_wire(std::string_view s);
std::string_view debug_name(TransportStatus v);

struct TransportStatusMessage {
  TransportStatus status = TransportStatus::DirectConnected;
  std::string session_id;
};

// A transport status as the server reads it; one type per status so that a
// variant can tell them apart.
template <TransportStatus S>
struct SignalingStatusReport {
  static constexpr TransportStatus status = S;
  std::string session_id;
};

// Every client frame as the server reads it.
class SignalingInbound {
 public:
  using Offer = SignalingOffer;
  using Answer = SignalingAnswer;
  using IceCandidate = SignalingIceCandidate;
  using Heartbeat = SignalingHeartbeat;
  using Close = SignalingClose;
  using DirectConnected = SignalingStatusReport<TransportStatus::DirectConnected>;
  using DirectFailed = SignalingStatusReport<TransportStatus::DirectFailed>;
  using RelayConnected = SignalingStatusReport<TransportStatus::RelayConnected>;
  using Variant = std::variant<Offer, Answer, IceCandidate, Heartbeat, Close, DirectConnected,
                               DirectFailed, RelayConnected>;

  SignalingInbound() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SignalingInbound> &&
             std::is_constructible_v<Variant, T &&>)
  SignalingInbound(T&& form)  // NOLINT: a form is its frame
      : value(std::forward<T>(form)) {}

  std::string_view tag() const;
  const std::string& session_id() const;
  // The peer message of the same tag and values (the first five variants).
  std::optional<SignalingMessage> to_signaling_message() const;
  // The transport status (the last three variants).
  std::optional<TransportStatusMessage> to_transport_status() const;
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

// The query of the signaling WebSocket request.
struct SignalingQuery {
  std::string session_id;  // as decoded, not trimmed
  SignalingRole role = SignalingRole::Controller;
};

// ---- writers: compact JSON, "type" first; they do not fail ----

json::JsonResult<void> serialize_signaling_message(const SignalingMessage& message,
                                                   json::Writer& writer);
json::JsonResult<void> serialize_transport_status(const TransportStatusMessage& message,
                                                  json::Writer& writer);
// The same into a fresh text.
std::string signaling_message_to_string(const SignalingMessage& message);
std::string transport_status_to_string(const TransportStatusMessage& message);

// ---- readers ----

json::JsonResult<SignalingInbound> deserialize_signaling_inbound(std::string_view text);

// Reads the query of a request target (path and query). A failure names the
// missing or repeated key, or quotes a refused role.
json::JsonResult<SignalingQuery> decode_signaling_query(std::string_view target);
// The plain-text body that refuses a query that does not decode.
std::string signaling_query_rejection_body(const json::JsonError& error);

namespace detail {
// Reads one of the five peer forms by its tag; nothing when the tag is not one
// of them. Shared with the reader of the server's frames.
std::optional<json::JsonResult<SignalingMessage>> read_peer_form(std::string_view tag,
                                                                 const json::ObjectReader& r);
void write_peer_form_members(json::Writer& w, const SignalingMessage& message);
std::string unknown_variant_message(std::string_view value,
                                    std::initializer_list<std::string_view> expected);
}  // namespace detail

}  // namespace crossprobe

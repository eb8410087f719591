// Vocabularies shared by several message families, and the field rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe {

inline constexpr std::uint16_t kProtocolVersion = 1;

enum class SessionMode : std::uint8_t { View, RequestControl, Collaboration, FullControl };
enum class RemoteCapability : std::uint8_t {
  ViewScreen,
  KeyboardMouse,
  ClipboardRead,
  ClipboardWrite,
  DisplaySelect
};
enum class SignalingRole : std::uint8_t { Controller, Host };
enum class TransportPath : std::uint8_t { Direct, Relay };
enum class TransportSignalingState : std::uint8_t {
  New,
  OfferSent,
  OfferReceived,
  AnswerSent,
  AnswerReceived,
  RelayPending,
  Connected,
  Closed
};

std::string_view to_wire(SessionMode v);
std::string_view to_wire(RemoteCapability v);
std::string_view to_wire(SignalingRole v);
std::string_view to_wire(TransportPath v);
std::string_view to_wire(TransportSignalingState v);

std::optional<SessionMode> session_mode_from_wire(std::string_view s);
std::optional<RemoteCapability> capability_from_wire(std::string_view s);
std::optional<SignalingRole> signaling_role_from_wire(std::string_view s);
std::optional<TransportPath> transport_path_from_wire(std::string_view s);
std::optional<TransportSignalingState> transport_state_from_wire(std::string_view s);

// Debug forms: the bare variant names.
std::string_view debug_name(SessionMode v);
std::string_view debug_name(RemoteCapability v);
std::string_view debug_name(SignalingRole v);
std::string_view debug_name(TransportPath v);
std::string_view debug_name(TransportSignalingState v);

std::vector<RemoteCapability> capabilities_for_mode(SessionMode mode, bool clipboard);

// Same members, any order, duplicates ignored.
bool same_capability_set(const std::vector<RemoteCapability>& a,
                         const std::vector<RemoteCapability>& b);

bool is_invalid_identifier(std::string_view text);
bool is_invalid_ticket_id(std::string_view text);
bool is_invalid_text_field(std::string_view text, std::size_t max_bytes);
bool contains_control_char(std::string_view text);

// Returns the caller's error when the text breaks the identifier rule.
template <class E>
std::optional<E> validate_identifier(std::string_view text, E error) {
  if (is_invalid_identifier(text)) return error;
  return std::nullopt;
}

// Trimming by the Unicode White_Space property (text assumed valid UTF-8).
std::string_view trim_unicode_space(std::string_view text);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

}  // namespace crossprobe

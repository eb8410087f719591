// What the readers of the signaling frames share about the variants they
// read: every form carries a session id, and the five peer forms convert
// back to the peer's SignalingMessage. Private to the protocol sources.
#pragma once

#include "protocol/signaling_messages.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace crossprobe::detail {

template <class Variant>
const std::string& form_session_id(const Variant& value) {
  return std::visit([](const auto& form) -> const std::string& { return form.session_id; }, value);
}

// The peer message of the same tag and values; nothing for any other form.
template <class Variant>
std::optional<SignalingMessage> peer_form_message(const Variant& value) {
  return std::visit(
      [](const auto& form) -> std::optional<SignalingMessage> {
        using F = std::remove_cvref_t<decltype(form)>;
        if constexpr (std::is_constructible_v<SignalingMessage::Variant, const F&>) {
          return SignalingMessage(form);
        } else {
          return std::nullopt;
        }
      },
      value);
}

}  // namespace crossprobe::detail

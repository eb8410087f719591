// The one error kind that every check of a rendezvous body or ticket raises,
// on the server and on the client side alike.
#pragma once

#include "protocol/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace crossprobe {

class RendezvousPayloadError final : public ErrorKind<RendezvousPayloadError> {
 public:
  enum class Code : std::uint8_t {
    InvalidDeviceCode,
    InvalidControllerDeviceId,
    UnsupportedMode,
    InvalidPayload,
    ProtocolVersionMismatch,
    InvalidTicketId,
    InvalidSessionId,
    ControllerBindingMismatch,
    InvalidHostDevice,
    InvalidHostPublicKey,
    InvalidHostProof,
    InvalidHostMetadata,
    ModeMismatch,
    CapabilityMismatch,
    InvalidNonce,
    Expired,
    LifetimeTooLong,
    InvalidSignalingEndpoint,
    InsecureSignalingEndpoint,
    InvalidBearerToken,
    InvalidIceConfiguration,
  };
  using enum Code;
  static constexpr std::size_t kCount = 21;

  RendezvousPayloadError() = default;
  RendezvousPayloadError(Code c) : code(c) {}  // NOLINT: a variant is its error

  Code code{};

  std::string debug() const override;
  std::string display() const override;
  // The variant name alone and the message alone, without building a string.
  static std::string_view name_of(Code c);
  static std::string_view message_of(Code c);

  bool operator==(const RendezvousPayloadError&) const = default;
  bool operator==(Code c) const { return code == c; }
};

inline BoxedError box_rendezvous_payload_error(RendezvousPayloadError e) {
  return BoxedError(std::move(e));
}

}  // namespace crossprobe

// The error of the WebRTC transport: its configuration checks, local-address
// discovery, the peer connection and the screen track.
#pragma once

#include "protocol/error.hpp"
#include "remote_control/transport_config/video_track_error.hpp"

#include <cstdint>
#include <string>

namespace crossprobe {

// One value type holds all variants: the code tells which payload field is meaningful, and the
// rest stay at their defaults.
class WebRtcTransportError final : public ErrorKind<WebRtcTransportError> {
 public:
  enum class Code : std::uint8_t {
    TooManyIceServers,
    EmptyIceUrls,
    InvalidIceUrl,
    MissingTurnCredentials,
    UnexpectedStunCredentials,
    UsernameTooLong,
    CredentialTooLong,
    RelayRequiresTurn,
    InvalidBindAddress,
    TooManyBindAddresses,
    LocalBindAddressUnavailable,
    InvalidGatheringTimeout,
    WebRtc,
    VideoTrack,
    GatheringTimeout
  };
  using enum Code;

  // Leaves the code at its first enumerator with a zero limit, which is not equal to
  // too_many_ice_servers(), whose limit is 8.
  WebRtcTransportError() = default;
  // Implicit on purpose of use: a function returning this error can return a bare code. A variant
  // with a payload made this way has an empty or zero one.
  WebRtcTransportError(Code c) : code(c) {}  // NOLINT: fieldless variants

  // The default limits only feed the message. A check that enforces another limit has to pass its
  // own number, or the text will state the wrong one.
  static WebRtcTransportError too_many_ice_servers(std::uint64_t maximum = 8);
  static WebRtcTransportError invalid_ice_url(std::string text);
  static WebRtcTransportError username_too_long(std::uint64_t maximum = 256);
  static WebRtcTransportError credential_too_long(std::uint64_t maximum = 4096);
  static WebRtcTransportError invalid_bind_address(std::string text);
  static WebRtcTransportError too_many_bind_addresses(std::uint64_t maximum = 4);
  static WebRtcTransportError webrtc(std::string text);
  static WebRtcTransportError video_track(VideoTrackError error);

  Code code{};
  std::uint64_t maximum{};     // TooManyIceServers, UsernameTooLong, CredentialTooLong,
                               // TooManyBindAddresses
  std::string text;            // InvalidIceUrl, InvalidBindAddress, WebRtc
  VideoTrackError video;       // VideoTrack

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override;
  // Compares every payload field whatever the code is, so a stray value in an unused field makes
  // two otherwise equal errors differ.
  bool operator==(const WebRtcTransportError& o) const {
    return code == o.code && maximum == o.maximum && text == o.text && video == o.video;
  }
};

}  // namespace crossprobe

// The configuration of one signaling session, its checks and the URL of the
// WebSocket request; the close-reason rule.
#pragma once

#include "protocol/error.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/signaling_client/signaling_client_error.hpp"
#include "remote_control/transport_config/transport_config.hpp"

#include <boost/url/url.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace crossprobe {

struct SignalingClientConfig {
  std::string endpoint;
  std::string session_id;
  SecretString bearer_token;
  WebRtcTransportConfig transport;
  std::chrono::nanoseconds heartbeat_interval{};
  std::chrono::nanoseconds direct_connection_timeout{};
  SignalingRole role{};
};

inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{10};
inline constexpr std::chrono::seconds kDefaultDirectConnectionTimeout{6};
inline constexpr std::chrono::seconds kSessionReadyTimeout{10};

// Copies the texts, takes the transport configuration, sets the heartbeat
// to 10 s and the direct-connection wait to 6 s. Checks nothing.
SignalingClientConfig signaling_client_config_new(std::string endpoint, std::string session_id,
                                                  SignalingRole role, SecretString bearer_token,
                                                  WebRtcTransportConfig transport);

// The checks of a configuration and the URL of its WebSocket request.
Result<boost::urls::url, SignalingClientError> build_signaling_url(
    const SignalingClientConfig& config);

// The normalised close reason: trimmed, "client_shutdown" when empty, at
// most 256 bytes, never cut inside a character.
std::string close_reason_message(std::string_view reason);

}  // namespace crossprobe

// The client's checks of a session ticket, and the ticket that passed them.
#pragma once

#include "protocol/error.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "protocol/rendezvous_payload_error.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/transport_config/transport_config.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace crossprobe {

inline constexpr std::uint64_t kMaxTicketLifetimeSecs = 300;
inline constexpr std::size_t kMaxTicketSignalingEndpointBytes = 2048;
inline constexpr std::size_t kMinTicketBearerTokenBytes = 32;
inline constexpr std::size_t kMaxTicketBearerTokenBytes = 8192;
inline constexpr std::size_t kMaxTicketNonceTextBytes = 512;
inline constexpr std::size_t kMinTicketNonceBytes = 16;
inline constexpr std::size_t kMaxTicketNonceBytes = 256;

// A ticket after every client check, with the transport configuration made
// from its ICE servers. The bearer token and the nonce wipe themselves.
struct ValidatedTicket {
  std::string ticket_id;
  std::string session_id;
  std::string controller_device_id;
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  std::vector<RemoteCapability> capabilities;
  SecretBytes nonce;
  std::string signaling_endpoint;
  SecretString bearer_token;
  WebRtcTransportConfig transport;
  std::uint64_t expires_at = 0;
  SessionMode mode = SessionMode::View;

  // Every field but the nonce and the bearer token, which show as
  // "<redacted>"; TURN credentials are redacted by the transport's own form.
  std::string debug() const;
};

// The ticket on its own: version, ids, host identity and metadata, mode,
// expiry window, signaling endpoint and bearer token. The first failure is
// returned.
Result<void, RendezvousPayloadError> check_rendezvous_ticket(const RendezvousTicketPayload& ticket,
                                                             std::uint64_t now_secs);

// The capabilities against those the caller expects (as sets, repeats in the
// ticket refused), the nonce, and the ICE servers and transport
// configuration. Takes the ticket; on failure it is released.
Result<ValidatedTicket, RendezvousPayloadError> validate_rendezvous_ticket(
    RendezvousTicketPayload ticket, std::span<const RemoteCapability> expected);

// The transport configuration of a ticket with the given ICE servers.
WebRtcTransportConfig ticket_transport_config(std::vector<IceServerConfig> ice_servers);

}  // namespace crossprobe

/*
 * Decides whether a decoded session ticket may be used, in two stages that callers run in order.
 * check_rendezvous_ticket only reads the ticket and needs nothing but the current time;
 * validate_rendezvous_ticket then consumes it, compares capabilities, decodes the nonce and builds
 * the transport configuration. The second stage does not repeat the first one's checks, so a
 * ValidatedTicket is fully checked only if both ran. Each stops at the first failure and returns
 * it as a RendezvousPayloadError.
 */
#include "remote_control/rendezvous_client/ticket_validation.hpp"

#include "identity/device_code.hpp"
#include "protocol/base64url.hpp"
#include "remote_control/rendezvous_client/endpoint.hpp"

#include <boost/url/scheme.hpp>

#include <algorithm>
#include <chrono>

namespace crossprobe {
namespace {

using E = RendezvousPayloadError;

// An empty optional means the endpoint is acceptable; a value is the reason for refusal. wss may
// name any host, ws only a loopback one, and other schemes, https included, are invalid.
std::optional<E> check_signaling_endpoint(std::string_view endpoint) {
  if (trim_unicode_space(endpoint).size() != endpoint.size() || endpoint.empty() ||
      endpoint.size() > kMaxTicketSignalingEndpointBytes) {
    return E::InvalidSignalingEndpoint;
  }
  auto url = parse_service_url(endpoint);
  if (!url) return E::InvalidSignalingEndpoint;
  switch (url->scheme_id()) {
    case boost::urls::scheme::wss:
      return std::nullopt;
    case boost::urls::scheme::ws:
      if (is_loopback_host(*url)) return std::nullopt;
      return E::InsecureSignalingEndpoint;
    default:
      return E::InvalidSignalingEndpoint;
  }
}

// Allows visible ASCII only, 0x21 to 0x7e, so spaces, line breaks, DEL and non-ASCII bytes are
// refused. Both length limits are inclusive.
bool is_valid_bearer_token(std::string_view token) {
  if (token.size() < kMinTicketBearerTokenBytes || token.size() > kMaxTicketBearerTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e;
  });
}

std::string debug_list(const std::vector<RemoteCapability>& caps) {
  std::string out = "[";
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_name(caps[i]);
  }
  return out + "]";
}

}  // namespace

std::string ValidatedTicket::debug() const {
  // One fixed text stands for both secrets, so not even their length shows. A secret field added
  // to the ticket needs the same treatment here.
  const std::string redacted = debug_quote("<redacted>");
  return DebugStruct("ValidatedTicket")
      .text("ticket_id", ticket_id)
      .text("session_id", session_id)
      .text("controller_device_id", controller_device_id)
      .text("host_device_id", host_device_id)
      .text("host_public_key", host_public_key)
      .text("host_display_name", host_display_name)
      .text("host_platform", host_platform)
      .field("capabilities", debug_list(capabilities))
      .field("nonce", redacted)
      .text("signaling_endpoint", signaling_endpoint)
      .field("bearer_token", redacted)
      .field("transport", transport.debug())
      .number("expires_at", expires_at)
      .field("mode", debug_name(mode))
      .str();
}

Result<void, RendezvousPayloadError> check_rendezvous_ticket(const RendezvousTicketPayload& ticket,
                                                             std::uint64_t now_secs) {
  if (ticket.protocol_version != kProtocolVersion) return E::ProtocolVersionMismatch;
  if (is_invalid_ticket_id(ticket.ticket_id)) return E::InvalidTicketId;
  if (is_invalid_ticket_id(ticket.session_id)) return E::InvalidSessionId;
  if (is_invalid_identifier(ticket.controller_device_id)) return E::InvalidControllerDeviceId;
  if (is_invalid_identifier(ticket.host_device_id)) return E::InvalidHostDevice;
  // A device cannot be both ends of a session.
  if (ticket.host_device_id == ticket.controller_device_id) return E::InvalidHostDevice;
  // Ties the key to the device id, which lets resolve_ticket establish the host from the id alone.
  if (!check_host_public_key(ticket.host_public_key, ticket.host_device_id)) {
    return E::InvalidHostPublicKey;
  }
  if (is_invalid_text_field(ticket.host_display_name, 256)) return E::InvalidHostMetadata;
  if (is_invalid_text_field(ticket.host_platform, 64)) return E::InvalidHostMetadata;
  if (ticket.mode != SessionMode::View && ticket.mode != SessionMode::RequestControl) {
    return E::UnsupportedMode;
  }
  // This must precede the lifetime test, whose unsigned subtraction would wrap for a past expiry.
  // With now at 1000, a ticket expiring at 1000 is Expired, 1300 passes and 1301 is
  // LifetimeTooLong.
  if (ticket.expires_at <= now_secs) return E::Expired;
  if (ticket.expires_at - now_secs > kMaxTicketLifetimeSecs) return E::LifetimeTooLong;
  if (auto bad = check_signaling_endpoint(ticket.signaling.endpoint)) return *bad;
  if (!is_valid_bearer_token(ticket.signaling.bearer_token.view())) return E::InvalidBearerToken;
  return {};
}

WebRtcTransportConfig ticket_transport_config(std::vector<IceServerConfig> ice_servers) {
  WebRtcTransportConfig config;
  config.ice_servers = std::move(ice_servers);
  config.ice_policy = IcePolicy::All;
  // The IPv4 wildcard address with port 0 lets the system pick a free port.
  config.udp_bind_addresses = {"0.0.0.0:0"};
  config.gathering_timeout = std::chrono::seconds(10);
  return config;
}

Result<ValidatedTicket, RendezvousPayloadError> validate_rendezvous_ticket(
    RendezvousTicketPayload ticket, std::span<const RemoteCapability> expected) {
  // Repeats are refused first, so equal sizes plus every expected entry being found means equal
  // sets, in any order. This relies on expected having no repeats itself. For expected {A, B}, the
  // ticket [B, A] passes, [A] fails on size and [A, C] fails on B.
  std::vector<RemoteCapability> collected;
  for (RemoteCapability c : ticket.requested_capabilities) {
    if (std::find(collected.begin(), collected.end(), c) != collected.end()) {
      return E::CapabilityMismatch;
    }
    collected.push_back(c);
  }
  if (collected.size() != expected.size()) return E::CapabilityMismatch;
  for (RemoteCapability c : expected) {
    if (std::find(collected.begin(), collected.end(), c) == collected.end()) {
      return E::CapabilityMismatch;
    }
  }

  const std::string_view nonce_text = ticket.nonce.view();
  // The text limit bounds the decoding work; the byte limits below are the tighter ones. 16 to 256
  // bytes take 22 to 342 unpadded base64url characters, while 512 characters would decode to 384
  // bytes and be refused.
  if (nonce_text.empty() || nonce_text.size() > kMaxTicketNonceTextBytes) return E::InvalidNonce;
  auto nonce = base64url::decode_canonical(nonce_text);
  if (!nonce || nonce->size() < kMinTicketNonceBytes || nonce->size() > kMaxTicketNonceBytes) {
    return E::InvalidNonce;
  }

  std::vector<IceServerConfig> servers;
  servers.reserve(ticket.ice_servers.size());
  for (const auto& entry : ticket.ice_servers) {
    // Kept optional so that a missing username or credential stays distinct from an empty one. The
    // views point into the ticket, which is left untouched until the checks are over.
    std::optional<std::string_view> username;
    std::optional<std::string_view> credential;
    if (entry.username) username = *entry.username;
    if (entry.credential) credential = entry.credential->view();
    auto server = validate_ice_server(entry.urls, username, credential);
    // One bad server refuses the whole ticket; it is not skipped in favour of the others.
    if (!server) return E::InvalidIceConfiguration;
    servers.push_back(std::move(*server));
  }
  WebRtcTransportConfig transport = ticket_transport_config(std::move(servers));
  if (!validate_transport_config(transport)) return E::InvalidIceConfiguration;

  // Fields are moved out only now, after the last check. The nonce is stored as decoded bytes, not
  // as the ticket's text, and the capabilities keep the ticket's order.
  ValidatedTicket out;
  out.ticket_id = std::move(ticket.ticket_id);
  out.session_id = std::move(ticket.session_id);
  out.controller_device_id = std::move(ticket.controller_device_id);
  out.host_device_id = std::move(ticket.host_device_id);
  out.host_public_key = std::move(ticket.host_public_key);
  out.host_display_name = std::move(ticket.host_display_name);
  out.host_platform = std::move(ticket.host_platform);
  out.capabilities = std::move(collected);
  out.nonce = std::move(*nonce);
  out.signaling_endpoint = std::move(ticket.signaling.endpoint);
  out.bearer_token = std::move(ticket.signaling.bearer_token);
  out.transport = std::move(transport);
  out.expires_at = ticket.expires_at;
  out.mode = ticket.mode;
  return out;
}

}  // namespace crossprobe

// The JSON bodies of the rendezvous HTTP API: the resolve and host-listen
// requests, the session ticket, the error body and the ping answer.
//
// Client and server each name a body in their own terms; both names refer to
// one record here, so the two sides cannot drift apart.
#pragma once

#include "protocol/json.hpp"
#include "protocol/rendezvous_payload_error.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe {

// POST /v1/rendezvous/resolve, controller to server.
struct RendezvousResolveRequest {
  std::string device_code;
  std::string controller_device_id;
  SessionMode mode = SessionMode::View;
  std::vector<RemoteCapability> requested_capabilities;
  std::uint16_t protocol_version = kProtocolVersion;
};
using ResolveRequestPayload = RendezvousResolveRequest;

// POST /v1/rendezvous/host/listen and /v1/rendezvous/host/heartbeat, host to
// server.
struct RendezvousHostListenRequest {
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  std::uint64_t issued_at = 0;
  std::string signature;
  std::uint16_t protocol_version = kProtocolVersion;
};
using HostListenRequestPayload = RendezvousHostListenRequest;

// The signaling part of a ticket.
struct RendezvousSignalingPayload {
  std::string endpoint;
  SecretString bearer_token;
};
using SignalingTicketPayload = RendezvousSignalingPayload;

// One ICE server of a ticket; the TURN credential is kept as a secret.
struct RendezvousIceServerPayload {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<SecretString> credential;
};
using RendezvousIceServer = RendezvousIceServerPayload;

// The session ticket that answers a resolve and a host listen.
struct RendezvousTicketPayload {
  std::uint16_t protocol_version = kProtocolVersion;
  std::string ticket_id;
  std::string session_id;
  std::string controller_device_id;
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  SessionMode mode = SessionMode::View;
  std::vector<RemoteCapability> requested_capabilities;
  SecretString nonce;
  std::uint64_t expires_at = 0;
  RendezvousSignalingPayload signaling;
  std::vector<RendezvousIceServerPayload> ice_servers;
};

// The body of every error answer of the API.
struct ApiErrorPayload {
  std::string code;
  std::string message;
  bool operator==(const ApiErrorPayload&) const = default;
};
using ErrorPayload = ApiErrorPayload;

// ---- writers (compact JSON, keys in declaration order; they cannot fail) ----

std::string serialize_resolve_request(const RendezvousResolveRequest& request);
std::string serialize_host_listen_request(const RendezvousHostListenRequest& request);
// The ticket carries the bearer token, the nonce and TURN credentials.
SecretString serialize_rendezvous_ticket(const RendezvousTicketPayload& ticket);
std::string serialize_error_payload(const ErrorPayload& error);
// {"ok":true,"protocolVersion":1,"service":"remote-rendezvous"}
std::string serialize_ping_payload();

void write_resolve_request(json::Writer& w, const RendezvousResolveRequest& request);
void write_host_listen_request(json::Writer& w, const RendezvousHostListenRequest& request);
void write_rendezvous_ticket(json::Writer& w, const RendezvousTicketPayload& ticket);
void write_error_payload(json::Writer& w, const ErrorPayload& error);

// ---- readers ----

// Server side: the request bodies. Every key is required.
json::JsonResult<ResolveRequestPayload> decode_resolve_request(std::string_view body);
json::JsonResult<HostListenRequestPayload> decode_host_listen_request(std::string_view body);

// Client side: any failure of the JSON form is InvalidPayload; the values are
// not checked here.
Result<RendezvousTicketPayload, RendezvousPayloadError> deserialize_rendezvous_ticket(
    std::string_view body);
inline Result<RendezvousTicketPayload, RendezvousPayloadError> deserialize_rendezvous_ticket(
    std::span<const std::uint8_t> body) {
  return deserialize_rendezvous_ticket(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Client side: both keys required; the reading failure is returned as is.
json::JsonResult<ApiErrorPayload> deserialize_api_error_payload(std::string_view body);
inline json::JsonResult<ApiErrorPayload> deserialize_api_error_payload(
    std::span<const std::uint8_t> body) {
  return deserialize_api_error_payload(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace crossprobe

/*
 * Converts rendezvous requests, tickets and error bodies between their structs and JSON. Each
 * decoder parses the body into a tree, opens an ObjectReader on it and copies field after field
 * into a local result, returning at the first failure so that no partly filled struct gets out. In
 * the other direction the write_ functions append one object to a Writer supplied by the caller,
 * and the serialize_ functions give them a fresh Writer and return its text. Members appear in the
 * order of the calls, while the decoders find them by name in any order.
 */
#include "protocol/rendezvous_messages.hpp"

#include <utility>

namespace crossprobe {

namespace {

using json::JsonError;
using json::JsonResult;
using json::ObjectReader;
using json::Value;
using json::Writer;

// Keeps the order and any repeats of the list; an empty one is written as [].
void write_capabilities(Writer& w, std::string_view key,
                        const std::vector<RemoteCapability>& caps) {
  w.key(key).begin_array();
  for (auto c : caps) w.string(to_wire(c));
  w.end_array();
}

void write_ice_server(Writer& w, const RendezvousIceServerPayload& server) {
  w.begin_object();
  w.key("urls").begin_array();
  for (const auto& url : server.urls) w.string(url);
  w.end_array();
  // An absent username or credential is left out rather than written as null. read_ice_server
  // accepts either form.
  if (server.username) w.field("username", *server.username);
  if (server.credential) w.field("credential", server.credential->view());
  w.end_object();
}

JsonResult<RendezvousSignalingPayload> read_signaling(const Value& v) {
  auto r = ObjectReader::open(v, "signaling");
  if (!r) return r.error();
  RendezvousSignalingPayload out;
  auto endpoint = r->required_string("endpoint");
  if (!endpoint) return endpoint.error();
  out.endpoint = std::move(*endpoint);
  // Read as a secret string so that the token is not copied through an ordinary std::string.
  auto token = r->required_secret_string("bearerToken");
  if (!token) return token.error();
  out.bearer_token = std::move(*token);
  return out;
}

JsonResult<RendezvousIceServerPayload> read_ice_server(const Value& v) {
  auto r = ObjectReader::open(v, "ICE server");
  if (!r) return r.error();
  RendezvousIceServerPayload out;
  auto urls = r->required_string_list("urls");
  if (!urls) return urls.error();
  out.urls = std::move(*urls);
  // The true argument lets null count as absent, so a server without login data may omit these
  // members or set them to null.
  auto username = r->optional_string("username", true);
  if (!username) return username.error();
  out.username = std::move(*username);
  auto credential = r->optional_secret_string("credential", true);
  if (!credential) return credential.error();
  out.credential = std::move(*credential);
  return out;
}

// Checks presence, type and range, not meaning: any protocolVersion from 0 to 65535 is accepted
// and expiresAt is not compared with a clock. The order of the reads decides which error is
// reported when several fields are bad.
JsonResult<RendezvousTicketPayload> read_ticket(const Value& v) {
  auto r = ObjectReader::open(v, "ticket");
  if (!r) return r.error();
  RendezvousTicketPayload t;
  auto version = r->required_u16("protocolVersion");
  if (!version) return version.error();
  t.protocol_version = *version;

  // Pairs each key with the address of its target in t, so t must not move before required_strings
  // has run. The first bad entry in table order is the one reported.
  const ObjectReader::StringField texts[] = {
      {"ticketId", &t.ticket_id},
      {"sessionId", &t.session_id},
      {"controllerDeviceId", &t.controller_device_id},
      {"hostDeviceId", &t.host_device_id},
      {"hostPublicKey", &t.host_public_key},
      {"hostDisplayName", &t.host_display_name},
      {"hostPlatform", &t.host_platform},
  };
  if (auto read = r->required_strings(texts); !read) return read.error();

  // A text that session_mode_from_wire does not know fails the whole ticket; no default mode is
  // put in its place. The capabilities below follow the same rule for each element.
  auto mode = r->required_enum<SessionMode>("mode", session_mode_from_wire);
  if (!mode) return mode.error();
  t.mode = *mode;
  auto caps =
      r->required_enum_list<RemoteCapability>("requestedCapabilities", capability_from_wire);
  if (!caps) return caps.error();
  t.requested_capabilities = std::move(*caps);
  auto nonce = r->required_secret_string("nonce");
  if (!nonce) return nonce.error();
  t.nonce = std::move(*nonce);
  auto expires = r->required_u64("expiresAt");
  if (!expires) return expires.error();
  t.expires_at = *expires;

  // This pointer leads into the tree behind v, which the caller keeps alive; read_signaling copies
  // what it needs.
  auto signaling = r->required_object("signaling");
  if (!signaling) return signaling.error();
  auto sig = read_signaling(**signaling);
  if (!sig) return sig.error();
  t.signaling = std::move(*sig);

  // A missing list means no ICE servers; null is not a list.
  auto servers = r->find("iceServers");
  // Two separate tests: this one catches a repeated key, the next one tells a missing key from a
  // present one.
  if (!servers) return servers.error();
  if (*servers) {
    if (!(*servers)->is_array()) return JsonError::with("expected an array for `iceServers`");
    for (const auto& item : (*servers)->items()) {
      auto server = read_ice_server(item);
      // One malformed server fails the ticket, rather than being left out of the list.
      if (!server) return server.error();
      t.ice_servers.push_back(std::move(*server));
    }
  }
  return t;
}

}  // namespace

// Uses the same keys as decode_resolve_request. Each of them is required there, so a key renamed
// on one side alone makes the request unreadable.
void write_resolve_request(Writer& w, const RendezvousResolveRequest& request) {
  w.begin_object();
  w.field("deviceCode", request.device_code);
  w.field("controllerDeviceId", request.controller_device_id);
  w.field("mode", to_wire(request.mode));
  write_capabilities(w, "requestedCapabilities", request.requested_capabilities);
  w.field("protocolVersion", request.protocol_version);
  w.end_object();
}

// The signature is written as it stands in the request; nothing is signed here, so it has to be
// filled in beforehand.
void write_host_listen_request(Writer& w, const RendezvousHostListenRequest& request) {
  w.begin_object();
  w.field("hostDeviceId", request.host_device_id);
  w.field("hostPublicKey", request.host_public_key);
  w.field("hostDisplayName", request.host_display_name);
  w.field("hostPlatform", request.host_platform);
  w.field("issuedAt", request.issued_at);
  w.field("signature", request.signature);
  w.field("protocolVersion", request.protocol_version);
  w.end_object();
}

// The counterpart of read_ticket, and the keys of the two must stay in step. The nonce, the bearer
// token and any credentials go into the writer's buffer, which is wiped on release.
void write_rendezvous_ticket(Writer& w, const RendezvousTicketPayload& t) {
  w.begin_object();
  w.field("protocolVersion", t.protocol_version);
  w.field("ticketId", t.ticket_id);
  w.field("sessionId", t.session_id);
  w.field("controllerDeviceId", t.controller_device_id);
  w.field("hostDeviceId", t.host_device_id);
  w.field("hostPublicKey", t.host_public_key);
  w.field("hostDisplayName", t.host_display_name);
  w.field("hostPlatform", t.host_platform);
  w.field("mode", to_wire(t.mode));
  write_capabilities(w, "requestedCapabilities", t.requested_capabilities);
  w.field("nonce", t.nonce.view());
  w.field("expiresAt", t.expires_at);
  // key() leaves the writer waiting for a value, and the nested object is that value, so no comma
  // comes between them.
  w.key("signaling").begin_object();
  w.field("endpoint", t.signaling.endpoint);
  w.field("bearerToken", t.signaling.bearer_token.view());
  w.end_object();
  // Always written, as [] when there are none.
  w.key("iceServers").begin_array();
  for (const auto& server : t.ice_servers) write_ice_server(w, server);
  w.end_array();
  w.end_object();
}

void write_error_payload(Writer& w, const ErrorPayload& error) {
  w.begin_object();
  w.field("code", error.code);
  w.field("message", error.message);
  w.end_object();
}

// Returned as plain text, unlike the ticket below, whose text contains secrets.
std::string serialize_resolve_request(const RendezvousResolveRequest& request) {
  Writer w;
  write_resolve_request(w, request);
  return w.str();
}

std::string serialize_host_listen_request(const RendezvousHostListenRequest& request) {
  Writer w;
  write_host_listen_request(w, request);
  return w.str();
}

// Returns secret text, because str() would leave the nonce and tokens in an ordinary string. 512
// is the space reserved at the start, not a limit.
SecretString serialize_rendezvous_ticket(const RendezvousTicketPayload& ticket) {
  Writer w(512);
  write_rendezvous_ticket(w, ticket);
  return w.secret();
}

std::string serialize_error_payload(const ErrorPayload& error) {
  Writer w(128);
  write_error_payload(w, error);
  return w.str();
}

std::string serialize_ping_payload() {
  // Built from a key/value map, so the keys stand in ascending byte order.
  Writer w(64);
  // The writer does not sort, so the order is kept by hand: "ok", "protocolVersion", "service". A
  // new key has to be inserted at its sorted place.
  w.begin_object();
  w.field("ok", true);
  w.field("protocolVersion", kProtocolVersion);
  w.field("service", "remote-rendezvous");
  w.end_object();
  return w.str();
}

// doc owns the parsed tree and r points into it, so doc has to stay in scope until the last field
// is read. out holds its own copies and can be returned after both are gone.
JsonResult<ResolveRequestPayload> decode_resolve_request(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  auto r = ObjectReader::open(*doc, "resolve request");
  if (!r) return r.error();
  ResolveRequestPayload out;
  auto code = r->required_string("deviceCode");
  if (!code) return code.error();
  out.device_code = std::move(*code);
  auto controller = r->required_string("controllerDeviceId");
  if (!controller) return controller.error();
  out.controller_device_id = std::move(*controller);
  auto mode = r->required_enum<SessionMode>("mode", session_mode_from_wire);
  if (!mode) return mode.error();
  out.mode = *mode;
  auto caps =
      r->required_enum_list<RemoteCapability>("requestedCapabilities", capability_from_wire);
  if (!caps) return caps.error();
  out.requested_capabilities = std::move(*caps);
  auto version = r->required_u16("protocolVersion");
  if (!version) return version.error();
  out.protocol_version = *version;
  return out;
}

// Works like decode_resolve_request, with the leading texts read as one table. The signature is
// handed on as text and is not verified here.
JsonResult<HostListenRequestPayload> decode_host_listen_request(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  auto r = ObjectReader::open(*doc, "host listen request");
  if (!r) return r.error();
  HostListenRequestPayload out;
  const ObjectReader::StringField texts[] = {
      {"hostDeviceId", &out.host_device_id},
      {"hostPublicKey", &out.host_public_key},
      {"hostDisplayName", &out.host_display_name},
      {"hostPlatform", &out.host_platform},
  };
  if (auto read = r->required_strings(texts); !read) return read.error();
  auto issued = r->required_u64("issuedAt");
  if (!issued) return issued.error();
  out.issued_at = *issued;
  auto signature = r->required_string("signature");
  if (!signature) return signature.error();
  out.signature = std::move(*signature);
  auto version = r->required_u16("protocolVersion");
  if (!version) return version.error();
  out.protocol_version = *version;
  return out;
}

// Broken JSON and a well-formed body with a missing or mistyped field both become InvalidPayload,
// and the JsonError text that tells them apart is dropped.
Result<RendezvousTicketPayload, RendezvousPayloadError> deserialize_rendezvous_ticket(
    std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return RendezvousPayloadError::InvalidPayload;
  auto ticket = read_ticket(*doc);
  if (!ticket) return RendezvousPayloadError::InvalidPayload;
  // The ticket sits inside a local result of another type, so without the explicit move it would
  // be copied, secrets included.
  return std::move(*ticket);
}

// Both members are required, even if empty. Other members are ignored, as the reader looks at just
// the names it is asked for.
JsonResult<ApiErrorPayload> deserialize_api_error_payload(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  auto r = ObjectReader::open(*doc, "error body");
  if (!r) return r.error();
  ApiErrorPayload out;
  auto code = r->required_string("code");
  if (!code) return code.error();
  out.code = std::move(*code);
  auto message = r->required_string("message");
  if (!message) return message.error();
  out.message = std::move(*message);
  return out;
}

}  // namespace crossprobe

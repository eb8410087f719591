/*
 * Writes the server's frames to a client as JSON and reads them back. On the way out, a relayed
 * peer message goes whole to its own serializer, while a server frame gets an object, its tag and
 * then the members from a write_own overload. On the way in, the text is parsed, its tag is read,
 * the peer forms are tried first, and only then one of the three readers here fills a struct,
 * stopping at the first error. Writing and naming both depend on the variant index, so the tag
 * table and the two variants must keep the same order.
 */
#include "protocol/signaling_server_messages.hpp"

#include "protocol/signaling_forms.hpp"

#include <array>

namespace crossprobe {

namespace {

using json::JsonError;
using json::JsonResult;
using json::ObjectReader;
using json::Writer;

// Entry i is the tag of alternative i of SignalingServerMessage::Variant. Entries 5 to 7 also
// serve the server's own forms in SignalingOutbound, so a new form needs its tag at the matching
// position; the compiler does not check this.
constexpr std::array<std::string_view, 8> kServerTags{
    "OFFER", "ANSWER", "ICE_CANDIDATE", "HEARTBEAT", "CLOSE", "SESSION_READY", "SESSION_STATE",
    "ERROR"};

void write_own(Writer& w, const SignalingSessionReady& f) {
  w.field("sessionId", f.session_id);
  w.field("role", to_wire(f.role));
  w.field("peerRole", to_wire(f.peer_role));
}
void write_own(Writer& w, const SignalingSessionState& f) {
  w.field("sessionId", f.session_id);
  w.field("state", to_wire(f.state));
  if (f.path) {
    w.field("path", to_wire(*f.path));
  } else {
    w.field_null("path");
  }
}
void write_own(Writer& w, const SignalingErrorFrame& f) {
  w.field("sessionId", f.session_id);
  w.field("code", f.code);
  w.field("message", f.message);
}

// Members are read one after another, so a frame that fails on both sessionId and role reports
// only sessionId.
JsonResult<SignalingServerMessage> read_session_ready(const ObjectReader& r) {
  SignalingSessionReady f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto role = r.required_enum<SignalingRole>("role", signaling_role_from_wire);
  if (!role) return role.error();
  f.role = *role;
  auto peer = r.required_enum<SignalingRole>("peerRole", signaling_role_from_wire);
  if (!peer) return peer.error();
  f.peer_role = *peer;
  return SignalingServerMessage(std::move(f));
}

JsonResult<SignalingServerMessage> read_session_state(const ObjectReader& r) {
  SignalingSessionState f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto state = r.required_enum<TransportSignalingState>("state", transport_state_from_wire);
  if (!state) return state.error();
  f.state = *state;
  auto path = r.optional_enum<TransportPath>("path", true, transport_path_from_wire);
  if (!path) return path.error();
  f.path = *path;
  return SignalingServerMessage(std::move(f));
}

JsonResult<SignalingServerMessage> read_error(const ObjectReader& r) {
  SignalingErrorFrame f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  // The code is kept as plain text, not mapped to an enum, so a code this client does not know
  // still reads.
  auto code = r.required_string("code");
  if (!code) return code.error();
  f.code = std::move(*code);
  auto message = r.required_string("message");
  if (!message) return message.error();
  f.message = std::move(*message);
  return SignalingServerMessage(std::move(f));
}

}  // namespace

// ---- SignalingOutbound ----

SignalingOutbound SignalingOutbound::relayed(SignalingMessage message) {
  return SignalingOutbound(std::move(message));
}
SignalingOutbound SignalingOutbound::session_ready(std::string session_id, SignalingRole role,
                                                   SignalingRole peer_role) {
  // The aggregate becomes a SignalingOutbound through the converting constructor. Its values go by
  // position, and swapping the two roles would still compile because they share a type.
  return SignalingSessionReady{std::move(session_id), role, peer_role};
}
SignalingOutbound SignalingOutbound::session_state(std::string session_id,
                                                   TransportSignalingState state,
                                                   std::optional<TransportPath> path) {
  return SignalingSessionState{std::move(session_id), state, path};
}
SignalingOutbound SignalingOutbound::error(std::string session_id, std::string code,
                                           std::string message) {
  return SignalingErrorFrame{std::move(session_id), std::move(code), std::move(message)};
}

std::string_view SignalingOutbound::tag() const {
  if (const auto* m = relayed_message()) return m->tag();
  // The own forms have indexes 1 to 3 here but 5 to 7 in the table: SessionState at 2 gives entry
  // 6, "SESSION_STATE". A relayed message must have returned above, since its index 0 would give
  // "CLOSE".
  return kServerTags[value.index() + 4];
}

const std::string& SignalingOutbound::session_id() const {
  if (const auto* m = relayed_message()) return m->session_id();
  return std::visit(
      [](const auto& form) -> const std::string& {
        using F = std::remove_cvref_t<decltype(form)>;
        // The lambda is compiled for every alternative, and SignalingMessage has session_id as a
        // method, not a field. The explicit reference return type avoids handing back a reference
        // to a copy.
        if constexpr (std::is_same_v<F, SignalingMessage>) {
          return form.session_id();
        } else {
          return form.session_id;
        }
      },
      value);
}

void write_signaling_outbound(Writer& w, const SignalingOutbound& frame) {
  if (const auto* m = frame.relayed_message()) {
    (void)serialize_signaling_message(*m, w);
    return;
  }
  w.begin_object();
  json::write_tag_entry(w, frame.tag());
  std::visit(
      [&w](const auto& form) {
        using F = std::remove_cvref_t<decltype(form)>;
        // There is no write_own for SignalingMessage, so its instantiation has to be empty; at run
        // time that case has already returned.
        if constexpr (!std::is_same_v<F, SignalingMessage>) write_own(w, form);
      },
      frame.value);
  w.end_object();
}

std::string serialize_signaling_outbound(const SignalingOutbound& frame) {
  // Room for a typical candidate or answer, so that a relayed frame is
  // written without growing the buffer.
  Writer w(1024);
  write_signaling_outbound(w, frame);
  return w.str();
}

// ---- SignalingServerMessage ----

std::string_view SignalingServerMessage::tag() const { return kServerTags[value.index()]; }

const std::string& SignalingServerMessage::session_id() const { return detail::form_session_id(value); }

std::optional<SignalingMessage> SignalingServerMessage::to_signaling_message() const {
  return detail::peer_form_message(value);
}

JsonResult<SignalingServerMessage> deserialize_signaling_server_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  auto tag = json::read_tag(*doc);
  if (!tag) return tag.error();
  auto r = ObjectReader::open(*doc, "signaling frame");
  if (!r) return r.error();
  // An empty optional means the tag is not a peer form, and the server tags come next. A present
  // result with an error means the tag matched but its members did not read, so it is returned at
  // once.
  if (auto peer = detail::read_peer_form(*tag, *r)) {
    if (!*peer) return peer->error();
    // Unpacks the peer message into the flat variant: an offer ends up at index 0 itself, not
    // nested in a SignalingMessage, which is what is_relayed() counts on.
    return std::visit([](auto&& form) { return SignalingServerMessage(std::move(form)); },
                      std::move((*peer)->value));
  }
  if (*tag == "SESSION_READY") return read_session_ready(*r);
  if (*tag == "SESSION_STATE") return read_session_state(*r);
  if (*tag == "ERROR") return read_error(*r);
  return JsonError::with(detail::unknown_variant_message(
      *tag, {"OFFER", "ANSWER", "ICE_CANDIDATE", "HEARTBEAT", "CLOSE", "SESSION_READY",
             "SESSION_STATE", "ERROR"}));
}

}  // namespace crossprobe

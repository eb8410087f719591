/*
 * Converts signaling frames between JSON text and tagged variants, and decodes the query string of
 * a signaling request. On writing, the tag goes first and an overload picked by the held form adds
 * the members. On reading, the tag is taken from the parsed document and selects one reader for
 * the other members; peer forms are tried before status reports. Tag lookups use the variant index
 * as a table position, so alternatives and tables must stay in the same order. The first failure
 * ends a read and is returned to the caller.
 */
#include "protocol/signaling_messages.hpp"

#include "protocol/form_query.hpp"
#include "protocol/signaling_forms.hpp"

#include <array>

namespace crossprobe {

namespace {

using json::JsonError;
using json::JsonResult;
using json::ObjectReader;
using json::Writer;

// Indexed by the position of the held alternative, in SignalingMessage as well as in the first
// five places of SignalingInbound.
constexpr std::array<std::string_view, 5> kPeerTags{"OFFER", "ANSWER", "ICE_CANDIDATE",
                                                    "HEARTBEAT", "CLOSE"};
// Indexed by the numeric value of TransportStatus, and by the place of a report after the five
// peer forms in SignalingInbound. Both orders must match this one.
constexpr std::array<std::string_view, 3> kStatusWire{"DIRECT_CONNECTED", "DIRECT_FAILED",
                                                      "RELAY_CONNECTED"};
constexpr std::array<std::string_view, 3> kStatusDebug{"DirectConnected", "DirectFailed",
                                                       "RelayConnected"};

void write_members(Writer& w, const SignalingOffer& m) {
  w.field("sessionId", m.session_id);
  w.field("sdp", m.sdp);
  w.field("sentAtMs", m.sent_at_ms);
}
void write_members(Writer& w, const SignalingAnswer& m) {
  w.field("sessionId", m.session_id);
  w.field("sdp", m.sdp);
  w.field("sentAtMs", m.sent_at_ms);
}
// An unset optional is written as an explicit null, so both keys appear in every candidate frame.
void write_members(Writer& w, const SignalingIceCandidate& m) {
  w.field("sessionId", m.session_id);
  w.field("candidate", m.candidate);
  if (m.sdp_mid) {
    w.field("sdpMid", *m.sdp_mid);
  } else {
    w.field_null("sdpMid");
  }
  if (m.sdp_mline_index) {
    w.field("sdpMlineIndex", *m.sdp_mline_index);
  } else {
    w.field_null("sdpMlineIndex");
  }
}
void write_members(Writer& w, const SignalingHeartbeat& m) {
  w.field("sessionId", m.session_id);
  w.field("sequence", m.sequence);
  w.field("sentAtMs", m.sent_at_ms);
}
void write_members(Writer& w, const SignalingClose& m) {
  w.field("sessionId", m.session_id);
  w.field("reason", m.reason);
}

// Serves offer and answer, which have the same three members. Members are read one at a time, so a
// frame with several faults reports the earliest in this order: a bad sessionId hides a bad sdp.
template <class F>
JsonResult<F> read_description(const ObjectReader& r) {
  F f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto sdp = r.required_string("sdp");
  if (!sdp) return sdp.error();
  f.sdp = std::move(*sdp);
  auto sent = r.required_u64("sentAtMs");
  if (!sent) return sent.error();
  f.sent_at_ms = *sent;
  return f;
}

JsonResult<SignalingIceCandidate> read_candidate(const ObjectReader& r) {
  SignalingIceCandidate f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto candidate = r.required_string("candidate");
  if (!candidate) return candidate.error();
  f.candidate = std::move(*candidate);
  // A false result here means that the read failed, not that the value is absent; absence travels
  // on inside the result and ends up in the optional field.
  auto mid = r.optional_string("sdpMid", true);
  if (!mid) return mid.error();
  f.sdp_mid = std::move(*mid);
  auto index = r.optional_u16("sdpMlineIndex", true);
  if (!index) return index.error();
  f.sdp_mline_index = *index;
  return f;
}

JsonResult<SignalingHeartbeat> read_heartbeat(const ObjectReader& r) {
  SignalingHeartbeat f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto sequence = r.required_u64("sequence");
  if (!sequence) return sequence.error();
  f.sequence = *sequence;
  auto sent = r.required_u64("sentAtMs");
  if (!sent) return sent.error();
  f.sent_at_ms = *sent;
  return f;
}

JsonResult<SignalingClose> read_close(const ObjectReader& r) {
  SignalingClose f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto reason = r.required_string("reason");
  if (!reason) return reason.error();
  f.reason = std::move(*reason);
  return f;
}

// Widens the result of one form reader to the common message type, so that the branches of
// read_peer_form can share a return type. An error passes through with its content intact.
template <class F>
JsonResult<SignalingMessage> as_message(JsonResult<F> form) {
  if (!form) return form.error();
  return SignalingMessage(std::move(*form));
}

// A report carries nothing but the session id on the wire; its status is fixed by the type given
// as Report, which the caller picks from the tag.
template <class Report>
JsonResult<SignalingInbound> read_report(const ObjectReader& r) {
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  return SignalingInbound(Report{std::move(*session)});
}

}  // namespace

namespace detail {

// Two layers of outcome: an empty optional means the tag is not a peer tag and the caller may try
// others, while an error inside the optional means the tag matched but a member could not be read.
std::optional<JsonResult<SignalingMessage>> read_peer_form(std::string_view tag,
                                                           const ObjectReader& r) {
  if (tag == "OFFER") return as_message(read_description<SignalingOffer>(r));
  if (tag == "ANSWER") return as_message(read_description<SignalingAnswer>(r));
  if (tag == "ICE_CANDIDATE") return as_message(read_candidate(r));
  if (tag == "HEARTBEAT") return as_message(read_heartbeat(r));
  if (tag == "CLOSE") return as_message(read_close(r));
  return std::nullopt;
}

// Adds members only; the caller must already have opened the object and written the tag. A new
// alternative without its own write_members overload does not compile.
void write_peer_form_members(Writer& w, const SignalingMessage& message) {
  std::visit([&w](const auto& form) { write_members(w, form); }, message.value);
}

// Two names give "expected `controller` or `host`"; any other count gives "expected one of `A`,
// `B`, `C`", with commas throughout.
std::string unknown_variant_message(std::string_view value,
                                    std::initializer_list<std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(value).append("`, expected ");
  if (expected.size() != 2) out.append("one of ");
  std::size_t i = 0;
  for (auto name : expected) {
    if (i) out.append(expected.size() == 2 ? " or " : ", ");
    out.append("`").append(name).append("`");
    ++i;
  }
  return out;
}

}  // namespace detail

// ---- SignalingMessage ----

SignalingMessage SignalingMessage::offer(std::string session_id, std::string sdp,
                                         std::uint64_t sent_at_ms) {
  return SignalingOffer{std::move(session_id), std::move(sdp), sent_at_ms};
}
SignalingMessage SignalingMessage::answer(std::string session_id, std::string sdp,
                                          std::uint64_t sent_at_ms) {
  return SignalingAnswer{std::move(session_id), std::move(sdp), sent_at_ms};
}
SignalingMessage SignalingMessage::ice_candidate(std::string session_id, std::string candidate,
                                                 std::optional<std::string> sdp_mid,
                                                 std::optional<std::uint16_t> sdp_mline_index) {
  return SignalingIceCandidate{std::move(session_id), std::move(candidate), std::move(sdp_mid),
                               sdp_mline_index};
}
SignalingMessage SignalingMessage::heartbeat(std::string session_id, std::uint64_t sequence,
                                             std::uint64_t sent_at_ms) {
  return SignalingHeartbeat{std::move(session_id), sequence, sent_at_ms};
}
SignalingMessage SignalingMessage::close(std::string session_id, std::string reason) {
  return SignalingClose{std::move(session_id), std::move(reason)};
}

std::string_view SignalingMessage::tag() const { return kPeerTags[value.index()]; }

// The reference points into the held form, so it is valid only while this message lives and keeps
// that form.
const std::string& SignalingMessage::session_id() const { return detail::form_session_id(value); }

// ---- TransportStatus ----

std::string_view to_wire(TransportStatus v) { return kStatusWire[static_cast<int>(v)]; }
std::string_view debug_name(TransportStatus v) { return kStatusDebug[static_cast<int>(v)]; }
// Exact, case-sensitive match. The position found is cast back to the enum, which makes this the
// inverse of to_wire as long as the table follows the enumerator order.
std::optional<TransportStatus> transport_status_from_wire(std::string_view s) {
  for (std::size_t i = 0; i < kStatusWire.size(); ++i) {
    if (kStatusWire[i] == s) return static_cast<TransportStatus>(i);
  }
  return std::nullopt;
}

// ---- SignalingInbound ----

std::string_view SignalingInbound::tag() const {
  // Indexes 0 to 4 are peer forms; from 5 on, the count of peer tags is subtracted. Index 6 gives
  // kStatusWire[1], "DIRECT_FAILED".
  std::size_t i = value.index();
  return i < kPeerTags.size() ? kPeerTags[i] : kStatusWire[i - kPeerTags.size()];
}

const std::string& SignalingInbound::session_id() const { return detail::form_session_id(value); }

// Copies the form and leaves this frame unchanged; a status report gives an empty optional.
std::optional<SignalingMessage> SignalingInbound::to_signaling_message() const {
  return detail::peer_form_message(value);
}

std::optional<TransportStatusMessage> SignalingInbound::to_transport_status() const {
  return std::visit(
      [](const auto& form) -> std::optional<TransportStatusMessage> {
        using F = std::remove_cvref_t<decltype(form)>;
        // Reports are recognised at compile time by a `status` member named through the type. A
        // peer form that gained a member of that name would enter this branch too.
        if constexpr (requires { F::status; }) {
          return TransportStatusMessage{F::status, form.session_id};
        } else {
          return std::nullopt;
        }
      },
      value);
}

// ---- writers ----

JsonResult<void> serialize_signaling_message(const SignalingMessage& message, Writer& writer) {
  // Appends one complete object to the caller's writer. There is no failing path, which is why
  // signaling_message_to_string can drop the result.
  writer.begin_object();
  json::write_tag_entry(writer, message.tag());
  detail::write_peer_form_members(writer, message);
  writer.end_object();
  return {};
}

JsonResult<void> serialize_transport_status(const TransportStatusMessage& message,
                                            Writer& writer) {
  writer.begin_object();
  json::write_tag_entry(writer, to_wire(message.status));
  writer.field("sessionId", message.session_id);
  writer.end_object();
  return {};
}

std::string signaling_message_to_string(const SignalingMessage& message) {
  Writer w(128);
  (void)serialize_signaling_message(message, w);
  return w.str();
}

std::string transport_status_to_string(const TransportStatusMessage& message) {
  Writer w(64);
  (void)serialize_transport_status(message, w);
  return w.str();
}

// ---- readers ----

JsonResult<SignalingInbound> deserialize_signaling_inbound(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  auto tag = json::read_tag(*doc);
  if (!tag) return tag.error();
  auto r = ObjectReader::open(*doc, "signaling frame");
  if (!r) return r.error();
  // The condition tests whether the tag belongs to a peer form; the check inside tests whether
  // that form could be read.
  if (auto peer = detail::read_peer_form(*tag, *r)) {
    if (!*peer) return peer->error();
    // Moves the held form from one variant type into the other, so a long sdp is not copied.
    return std::visit([](auto&& form) { return SignalingInbound(std::move(form)); },
                      std::move((*peer)->value));
  }
  if (*tag == "DIRECT_CONNECTED") return read_report<SignalingInbound::DirectConnected>(*r);
  if (*tag == "DIRECT_FAILED") return read_report<SignalingInbound::DirectFailed>(*r);
  if (*tag == "RELAY_CONNECTED") return read_report<SignalingInbound::RelayConnected>(*r);
  // Reached only when no branch above took the tag. This list is separate from those branches and
  // must be extended together with them, or the message will omit an accepted tag.
  return JsonError::with(detail::unknown_variant_message(
      *tag, {"OFFER", "ANSWER", "ICE_CANDIDATE", "HEARTBEAT", "CLOSE", "DIRECT_CONNECTED",
             "DIRECT_FAILED", "RELAY_CONNECTED"}));
}

// Pairs with other names are skipped. A repeated sessionId or role is refused rather than letting
// the last one win: role=host followed by role=controller fails with "duplicate field `role`".
JsonResult<SignalingQuery> decode_signaling_query(std::string_view target) {
  std::optional<std::string> session_id;
  std::optional<SignalingRole> role;
  for (auto& [name, value] : parse_form_pairs(query_of_target(target))) {
    if (name == "sessionId") {
      if (session_id) return JsonError::with("duplicate field `sessionId`");
      session_id = std::move(value);
    } else if (name == "role") {
      if (role) return JsonError::with("duplicate field `role`");
      // The optional doubles as the "already seen" mark, so an unknown role has to return at once;
      // left empty, it would later be reported as missing.
      role = signaling_role_from_wire(value);
      if (!role) {
        return JsonError::with(detail::unknown_variant_message(value, {"controller", "host"}));
      }
    }
  }
  // Checked after the loop because the pairs may come in either order. When both are absent,
  // sessionId is the one reported. The test is on presence, so an empty session id passes.
  if (!session_id) return JsonError::with("missing field `sessionId`");
  if (!role) return JsonError::with("missing field `role`");
  return SignalingQuery{std::move(*session_id), *role};
}

// For an error whose message is "missing field `role`", the body reads "Failed to deserialize
// query string: missing field `role`".
std::string signaling_query_rejection_body(const json::JsonError& error) {
  return "Failed to deserialize query string: " + error.message();
}

}  // namespace crossprobe

/*
 * Writes and reads the five session handshake frames as tagged JSON objects. On the way out,
 * write_session_message writes the tag and std::visit picks the write_frame overload for the held
 * frame. On the way in, session_message_from_slice parses the text, reads the tag and hands the
 * object to the reader of that tag. Each reader returns the error of the first member that fails,
 * so a caller never gets a half-filled message. Member names stand separately in writer and reader
 * and must be changed together.
 */
#include "protocol/handshake_messages.hpp"

#include <array>

namespace crossprobe {

namespace {
// Indexed by the enumerator's numeric value in to_wire and turned back into it by position when
// reading, so the order here must match the enum in both tables.
constexpr std::array<std::string_view, 2> kAuthWire{"password", "manual_approval"};
constexpr std::array<std::string_view, 2> kAuthDebug{"Password", "ManualApproval"};
// Indexed by the position of the variant's alternative, so the order must follow the variant. The
// reader compares with literals of its own; a new tag has to be added there as well.
constexpr std::array<std::string_view, 5> kTags{"HELLO", "PROVE", "CHALLENGE", "REJECT",
                                                "DECISION"};

using json::JsonError;
using json::JsonResult;
using json::ObjectReader;
using json::Writer;
using Msg = SessionHandshakeMessage;

// An empty list is written as [] and not left out, because the readers ask for both capability
// lists as required members.
void write_capabilities(Writer& w, std::string_view key,
                        const std::vector<RemoteCapability>& caps) {
  w.key(key).begin_array();
  for (auto c : caps) w.string(to_wire(c));
  w.end_array();
}

void write_frame(Writer& w, const Msg::Hello& f) {
  w.field("protocolVersion", f.protocol_version);
  w.field("sessionId", f.session_id);
  w.field("seq", f.seq);
  w.field("nonce", f.nonce.view());
  w.field("deviceFingerprint", f.device_fingerprint);
}
void write_frame(Writer& w, const Msg::Prove& f) {
  w.field("sessionId", f.session_id);
  w.field("seq", f.seq);
  w.field("oneTimeSecret", f.one_time_secret.view());
  w.field("authentication", to_wire(f.authentication));
  w.field("requestedMode", to_wire(f.requested_mode));
  write_capabilities(w, "requestedCapabilities", f.requested_capabilities);
  w.field("controllerPublicKey", f.controller_public_key);
  w.field("controllerFingerprint", f.controller_fingerprint);
  w.field("signature", f.signature);
}
void write_frame(Writer& w, const Msg::Challenge& f) {
  w.field("sessionId", f.session_id);
  w.field("seq", f.seq);
  w.field("hostNonce", f.host_nonce.view());
  w.field("hostPublicKey", f.host_public_key);
  w.field("hostFingerprint", f.host_fingerprint);
  w.field("signature", f.signature);
}
void write_frame(Writer& w, const Msg::Reject& f) {
  w.field("sessionId", f.session_id);
  w.field("seq", f.seq);
  w.field("reasonCode", f.reason_code);
}
void write_frame(Writer& w, const Msg::Decision& f) {
  w.field("sessionId", f.session_id);
  w.field("seq", f.seq);
  w.field("approved", f.approved);
  write_capabilities(w, "grantedCapabilities", f.granted_capabilities);
  w.field("grantVersion", f.grant_version);
  w.field("expiresInSeconds", f.expires_in_seconds);
  // The member is written in either case, with an explicit null when there is no reason, so the
  // object keeps the same set of members.
  if (f.reason_code) {
    w.field("reasonCode", *f.reason_code);
  } else {
    w.field_null("reasonCode");
  }
  w.field("signature", f.signature);
}

// Reads the two members every frame begins with.
template <class F>
JsonResult<F> read_session_and_seq(const ObjectReader& r) {
  F f;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto seq = r.required_u64("seq");
  if (!seq) return seq.error();
  f.seq = *seq;
  return f;
}

// Reads sessionId and seq itself, not through read_session_and_seq, because protocolVersion comes
// first: when several members are bad, the version's error is the one reported.
JsonResult<Msg> read_hello(const ObjectReader& r) {
  Msg::Hello f;
  auto version = r.required_u16("protocolVersion");
  if (!version) return version.error();
  f.protocol_version = *version;
  auto session = r.required_string("sessionId");
  if (!session) return session.error();
  f.session_id = std::move(*session);
  auto seq = r.required_u64("seq");
  if (!seq) return seq.error();
  f.seq = *seq;
  // Read as a secret string and moved, so this function makes no plain std::string of the nonce.
  auto nonce = r.required_secret_string("nonce");
  if (!nonce) return nonce.error();
  f.nonce = std::move(*nonce);
  auto fingerprint = r.required_string("deviceFingerprint");
  if (!fingerprint) return fingerprint.error();
  f.device_fingerprint = std::move(*fingerprint);
  return Msg(std::move(f));
}

JsonResult<Msg> read_prove(const ObjectReader& r) {
  auto f = read_session_and_seq<Msg::Prove>(r);
  if (!f) return f.error();
  auto secret = r.required_secret_string("oneTimeSecret");
  if (!secret) return secret.error();
  f->one_time_secret = std::move(*secret);
  auto auth = r.required_enum<HandshakeAuthentication>("authentication",
                                                       handshake_authentication_from_wire);
  if (!auth) return auth.error();
  f->authentication = *auth;
  auto mode = r.required_enum<SessionMode>("requestedMode", session_mode_from_wire);
  if (!mode) return mode.error();
  f->requested_mode = *mode;
  auto caps =
      r.required_enum_list<RemoteCapability>("requestedCapabilities", capability_from_wire);
  if (!caps) return caps.error();
  f->requested_capabilities = std::move(*caps);
  // The table holds pointers into the frame inside f, so f must not be moved or replaced until
  // required_strings has filled them.
  const ObjectReader::StringField texts[] = {
      {"controllerPublicKey", &f->controller_public_key},
      {"controllerFingerprint", &f->controller_fingerprint},
      {"signature", &f->signature},
  };
  if (auto read = r.required_strings(texts); !read) return read.error();
  return Msg(std::move(*f));
}

JsonResult<Msg> read_challenge(const ObjectReader& r) {
  auto f = read_session_and_seq<Msg::Challenge>(r);
  if (!f) return f.error();
  auto nonce = r.required_secret_string("hostNonce");
  if (!nonce) return nonce.error();
  f->host_nonce = std::move(*nonce);
  const ObjectReader::StringField texts[] = {
      {"hostPublicKey", &f->host_public_key},
      {"hostFingerprint", &f->host_fingerprint},
      {"signature", &f->signature},
  };
  if (auto read = r.required_strings(texts); !read) return read.error();
  return Msg(std::move(*f));
}

JsonResult<Msg> read_reject(const ObjectReader& r) {
  auto f = read_session_and_seq<Msg::Reject>(r);
  if (!f) return f.error();
  auto reason = r.required_string("reasonCode");
  if (!reason) return reason.error();
  f->reason_code = std::move(*reason);
  return Msg(std::move(*f));
}

JsonResult<Msg> read_decision(const ObjectReader& r) {
  auto f = read_session_and_seq<Msg::Decision>(r);
  if (!f) return f.error();
  auto approved = r.required_bool("approved");
  if (!approved) return approved.error();
  f->approved = *approved;
  auto caps =
      r.required_enum_list<RemoteCapability>("grantedCapabilities", capability_from_wire);
  if (!caps) return caps.error();
  f->granted_capabilities = std::move(*caps);
  auto grant = r.required_u64("grantVersion");
  if (!grant) return grant.error();
  f->grant_version = *grant;
  auto expires = r.required_u64("expiresInSeconds");
  if (!expires) return expires.error();
  f->expires_in_seconds = *expires;
  // The result wraps an optional: the test below catches a read error only, and a reason without a
  // value passes on as an empty optional.
  auto reason = r.optional_string("reasonCode", true);
  if (!reason) return reason.error();
  f->reason_code = std::move(*reason);
  auto signature = r.required_string("signature");
  if (!signature) return signature.error();
  f->signature = std::move(*signature);
  return Msg(std::move(*f));
}

// Lists the known tags in table order, with a comma before each but the first: "PING" gives
// "unknown variant `PING`, expected one of `HELLO`, `PROVE`" and so on to `DECISION`.
std::string unknown_tag_message(std::string_view tag) {
  std::string out = "unknown variant `";
  out.append(tag).append("`, expected one of ");
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (i) out.append(", ");
    out.append("`").append(kTags[i]).append("`");
  }
  return out;
}
}  // namespace

// The index is not range-checked, so the value must be one of the enumerators the table covers; a
// number cast in from elsewhere could read past the end.
std::string_view to_wire(HandshakeAuthentication v) { return kAuthWire[static_cast<int>(v)]; }
std::string_view debug_name(HandshakeAuthentication v) {
  return kAuthDebug[static_cast<int>(v)];
}
// Compares exactly, case included: "password" gives position 0, while "Password", the debug name,
// gives nullopt.
std::optional<HandshakeAuthentication> handshake_authentication_from_wire(std::string_view s) {
  for (std::size_t i = 0; i < kAuthWire.size(); ++i) {
    if (kAuthWire[i] == s) return static_cast<HandshakeAuthentication>(i);
  }
  return std::nullopt;
}

std::string_view SessionHandshakeMessage::tag() const { return kTags[value.index()]; }

void write_session_message(Writer& w, const SessionHandshakeMessage& message) {
  w.begin_object();
  // The tag goes inside the same object as the frame's members and ahead of them, so it must
  // follow begin_object and no write_frame overload writes it.
  json::write_tag_entry(w, message.tag());
  std::visit([&w](const auto& frame) { write_frame(w, frame); }, message.value);
  w.end_object();
}

// Returns secret bytes because the text of some frames holds a nonce or the one-time secret in the
// clear.
SecretBytes session_message_to_vec(const SessionHandshakeMessage& message) {
  Writer w(128);
  write_session_message(w, message);
  return SecretBytes::from_text(w.view());
}

JsonResult<SessionHandshakeMessage> session_message_from_slice(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return doc.error();
  // Read before the object is opened, so a tag error is reported ahead of one from
  // ObjectReader::open.
  auto tag = json::read_tag(*doc);
  if (!tag) return tag.error();
  auto r = ObjectReader::open(*doc, "handshake frame");
  if (!r) return r.error();
  if (*tag == "HELLO") return read_hello(*r);
  if (*tag == "PROVE") return read_prove(*r);
  if (*tag == "CHALLENGE") return read_challenge(*r);
  if (*tag == "REJECT") return read_reject(*r);
  if (*tag == "DECISION") return read_decision(*r);
  // Reached when a tag was read but matches none of the five; the comparison is exact, so "hello"
  // ends here too.
  return JsonError::with(unknown_tag_message(*tag));
}

}  // namespace crossprobe

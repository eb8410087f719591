/*
 * Pins the JSON text of the handshake messages in both directions: the exact bytes that
 * session_message_to_vec writes and the texts that session_message_from_slice takes or refuses.
 * Expected frames are spelled out in full, so a change of key order, key name or enum spelling
 * shows up as a failed comparison. Valid frames go through writer, reader and writer again, and
 * the second text must equal the first. Refused frames come mostly from a valid frame with one
 * edit, so that a single rule decides the outcome. The tests share the helpers text_of and
 * sample_prove and no mutable state.
 */
#include "protocol/handshake_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crossprobe {
namespace {

using Msg = SessionHandshakeMessage;
using Cap = RemoteCapability;

// Copies the text into an owned string, because the result of session_message_to_vec is a
// temporary that ends with this statement and a view into it must not be handed out.
std::string text_of(const Msg& m) { return std::string(session_message_to_vec(m).view()); }

// Builds the PROVE message used by the byte, value and refusal tests. ReaderRefusals edits its
// written text by searching for fragments such as "display_select", so a value changed here must
// be changed there too.
Msg::Prove sample_prove() {
  Msg::Prove p;
  p.session_id = "ses_1";
  p.seq = 2;
  p.one_time_secret = SecretString("c2VjcmV0");
  p.authentication = HandshakeAuthentication::ManualApproval;
  p.requested_mode = SessionMode::RequestControl;
  // ViewScreen is listed twice on purpose: a writer or reader that sorted the list or dropped
  // repeats would fail the comparisons below.
  p.requested_capabilities = {Cap::ViewScreen, Cap::DisplaySelect, Cap::KeyboardMouse,
                              Cap::ViewScreen};
  p.controller_public_key = "PK";
  p.controller_fingerprint = "ed25519-sha256:c";
  p.signature = "SIG";
  return p;
}

TEST(HandshakeFrames, WritersAreByteExact) {
  struct Case {
    Msg message;
    const char* text;
  };
  // With no reason code the frame must still carry "reasonCode":null; the key is not left out.
  Msg::Decision without_reason{"s", 5, true, {Cap::ViewScreen}, 7, 60, std::nullopt, "D"};
  Msg::Decision with_reason = without_reason;
  // The capability list stays filled although approved is now false, and the expected text still
  // shows it: the writer puts out the fields as they are and does not tie one to the other.
  with_reason.approved = false;
  with_reason.reason_code = "host_rejected";
  // Neighbouring raw literals are joined into one string, so the line breaks between them are not
  // part of the expected frame.
  const Case cases[] = {
      {Msg::Hello{1, "ses_1", 1, SecretString("bm9uY2U"), "ed25519-sha256:c"},
       R"({"type":"HELLO","protocolVersion":1,"sessionId":"ses_1","seq":1,"nonce":"bm9uY2U",)"
       R"("deviceFingerprint":"ed25519-sha256:c"})"},
      {sample_prove(),
       R"({"type":"PROVE","sessionId":"ses_1","seq":2,"oneTimeSecret":"c2VjcmV0",)"
       R"("authentication":"manual_approval","requestedMode":"request_control",)"
       R"("requestedCapabilities":["view_screen","display_select","keyboard_mouse",)"
       R"("view_screen"],"controllerPublicKey":"PK","controllerFingerprint":"ed25519-sha256:c",)"
       R"("signature":"SIG"})"},
      {Msg::Challenge{"ses_1", 3, SecretString("aG4"), "HPK", "ed25519-sha256:h", "CSIG"},
       R"({"type":"CHALLENGE","sessionId":"ses_1","seq":3,"hostNonce":"aG4",)"
       R"("hostPublicKey":"HPK","hostFingerprint":"ed25519-sha256:h","signature":"CSIG"})"},
      {Msg::Reject{"ses_1", 4, std::string(reject_reason::kProtocolVersionMismatch)},
       R"({"type":"REJECT","sessionId":"ses_1","seq":4,"reasonCode":"protocol_version_mismatch"})"},
      {without_reason,
       R"({"type":"DECISION","sessionId":"s","seq":5,"approved":true,)"
       R"("grantedCapabilities":["view_screen"],"grantVersion":7,"expiresInSeconds":60,)"
       R"("reasonCode":null,"signature":"D"})"},
      {with_reason,
       R"({"type":"DECISION","sessionId":"s","seq":5,"approved":false,)"
       R"("grantedCapabilities":["view_screen"],"grantVersion":7,"expiresInSeconds":60,)"
       R"("reasonCode":"host_rejected","signature":"D"})"},
  };
  for (const auto& c : cases) {
    std::string text = text_of(c.message);
    EXPECT_EQ(text, c.text);
    // Read back, every frame writes the same bytes again.
    auto back = session_message_from_slice(text);
    // ASSERT rather than EXPECT, since the lines after it dereference back.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->tag(), c.message.tag());
    EXPECT_EQ(text_of(*back), text);
  }
}

TEST(HandshakeFrames, ReadProveKeepsEveryValue) {
  auto m = session_message_from_slice(text_of(sample_prove()));
  ASSERT_TRUE(m);
  // The pointer refers into the message held by m, so m has to stay alive while p is used.
  const auto* p = m->get_if<Msg::Prove>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->one_time_secret, "c2VjcmV0");
  EXPECT_EQ(p->authentication, HandshakeAuthentication::ManualApproval);
  EXPECT_EQ(p->requested_mode, SessionMode::RequestControl);
  EXPECT_EQ(p->requested_capabilities, sample_prove().requested_capabilities);  // repeat kept
  EXPECT_EQ(p->controller_fingerprint, "ed25519-sha256:c");
}

TEST(HandshakeFrames, ReaderAcceptsAnyKeyOrderUnknownKeysAndOptionalReason) {
  // The last form is an ordinary literal because it needs a real newline and tab after the object;
  // in a raw literal \n would stay a backslash and a letter.
  const char* hello_forms[] = {
      R"({"type":"HELLO","protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f"})",
      R"({"deviceFingerprint":"f","nonce":"n","seq":1,"sessionId":"s","protocolVersion":1,"type":"HELLO"})",
      R"({"type":"HELLO","extra":[1,2],"protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f","more":{"x":null}})",
      " {\"type\":\"HELLO\",\"protocolVersion\":1,\"sessionId\":\"s\",\"seq\":1,\"nonce\":\"n\",\"deviceFingerprint\":\"f\"}\n\t ",
  };
  for (const char* text : hello_forms) {
    auto m = session_message_from_slice(std::string_view(text));
    ASSERT_TRUE(m) << text;
    const auto* h = m->get_if<Msg::Hello>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->protocol_version, 1);
    EXPECT_EQ(h->session_id, "s");
    EXPECT_EQ(h->nonce, "n");
    EXPECT_EQ(h->device_fingerprint, "f");
  }

  // A version other than 1 is read and left to the host.
  auto v2 = session_message_from_slice(std::string_view(
      R"({"type":"HELLO","protocolVersion":2,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f"})"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->get_if<Msg::Hello>()->protocol_version, 2);

  // A missing reasonCode and an explicit null must both end as an empty optional. The writer only
  // produces the null form.
  const char* decisions[] = {
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":true,"grantedCapabilities":[],"grantVersion":1,"expiresInSeconds":2,"signature":"x"})",
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":true,"grantedCapabilities":[],"grantVersion":1,"expiresInSeconds":2,"reasonCode":null,"signature":"x"})",
  };
  for (const char* text : decisions) {
    auto m = session_message_from_slice(std::string_view(text));
    ASSERT_TRUE(m) << text;
    EXPECT_FALSE(m->get_if<Msg::Decision>()->reason_code) << text;
  }
}

TEST(HandshakeFrames, ReaderRefusals) {
  const std::string hello =
      R"({"type":"HELLO","protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f"})";
  // Returns the valid HELLO with the first occurrence of from replaced. The fragment must be
  // present: otherwise find yields npos and replace throws std::out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string out = hello;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string prove = text_of(sample_prove());
  // Does the same on the PROVE text. "view_screen" occurs twice there, so the case that edits the
  // list includes the opening bracket to pin down the first one.
  auto prove_with = [&](const std::string& from, const std::string& to) {
    std::string out = prove;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Repeated keys are refused even when both values agree. The numeric cases sit just past a limit
  // or use a non-integer spelling: 65536 is one above the 16-bit maximum, 18446744073709551616 is
  // one above the 64-bit maximum, and 1e0 and 1.0 are refused although they equal 1.
  const std::string cases[] = {
      with(R"("sessionId":"s")", R"("sessionId":"s","sessionId":"s")"),
      with(R"("type":"HELLO")", R"("type":"HELLO","type":"HELLO")"),
      with(R"("type":"HELLO",)", ""),
      with(R"("HELLO")", R"("hello")"),
      with(R"("HELLO")", R"("GOODBYE")"),
      with(R"("HELLO")", "1"),
      hello + "x",
      hello + "{}",
      with(R"("seq":1)", R"("seq":-1)"),
      with(R"("seq":1)", R"("seq":1.5)"),
      with(R"("seq":1)", R"("seq":1e0)"),
      with(R"("seq":1)", R"("seq":18446744073709551616)"),
      with(R"("seq":1)", R"("seq":"1")"),
      with(R"("protocolVersion":1)", R"("protocolVersion":65536)"),
      with(R"("protocolVersion":1)", R"("protocolVersion":-1)"),
      with(R"("protocolVersion":1)", R"("protocolVersion":1.0)"),
      with(R"("nonce":"n",)", ""),
      with(R"("nonce":"n")", R"("nonce":null)"),
      prove_with(R"("manual_approval")", R"("Password")"),
      prove_with(R"("display_select")", R"("screen")"),
      prove_with(R"("request_control")", R"("Request_Control")"),
      prove_with(R"(["view_screen")", R"([1,"view_screen")"),
      prove_with(R"("signature":"SIG")", R"("signature":"SIG","signature":"SIG")"),
      R"({"type":"REJECT","sessionId":"s","seq":1})",
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":"yes","grantedCapabilities":[],"grantVersion":1,"expiresInSeconds":2,"signature":"x"})",
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":true,"grantedCapabilities":[],"grantVersion":1,"expiresInSeconds":2,"reasonCode":7,"signature":"x"})",
      R"(["HELLO",1,"s",1,"n","f"])",
      "",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(session_message_from_slice(text)) << text;
  }
}

// The wire spelling and the debug name are separate vocabularies: ManualApproval is
// "manual_approval" on the wire. Reading back is an exact match, so a capital letter or a hyphen
// in place of the underscore gives no value.
TEST(HandshakeFrames, AuthenticationVocabulary) {
  EXPECT_EQ(to_wire(HandshakeAuthentication::Password), "password");
  EXPECT_EQ(to_wire(HandshakeAuthentication::ManualApproval), "manual_approval");
  EXPECT_EQ(debug_name(HandshakeAuthentication::ManualApproval), "ManualApproval");
  EXPECT_EQ(handshake_authentication_from_wire("manual_approval"),
            HandshakeAuthentication::ManualApproval);
  EXPECT_FALSE(handshake_authentication_from_wire("Password"));
  EXPECT_FALSE(handshake_authentication_from_wire("manual-approval"));
}

}  // namespace
}  // namespace crossprobe

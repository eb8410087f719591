/*
 * Pins the JSON bodies of the rendezvous exchange: the ticket, the resolve and host listen
 * requests, the error body and the ping body. Writers are compared byte for byte with spelled-out
 * texts, and for tickets and requests the text is read back and written again. Reader tests start
 * from a valid text and change one fragment through replaced, so each outcome can be put down to
 * that edit. Ticket reading checks form only: values such as protocolVersion 2 pass here, whereas
 * any fault of form gives the one error InvalidPayload.
 */
#include "protocol/rendezvous_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crossprobe {
namespace {

using Cap = RemoteCapability;

// A ticket as the server writes it; the tests below edit its text.
RendezvousTicketPayload sample_ticket() {
  // These values and the text in kSampleTicket describe the same ticket and have to be changed
  // together. ice_servers is left empty, which the text shows as "iceServers":[].
  RendezvousTicketPayload t;
  t.protocol_version = 1;
  t.ticket_id = "tkt_AAAA";
  t.session_id = "ses_BBBB";
  t.controller_device_id = "ed25519-sha256:ctrl";
  t.host_device_id = "ed25519-sha256:host";
  t.host_public_key = "PUBKEY";
  t.host_display_name = "办公室电脑";
  t.host_platform = "macos";
  t.mode = SessionMode::RequestControl;
  t.requested_capabilities = {Cap::ViewScreen, Cap::DisplaySelect, Cap::KeyboardMouse};
  t.nonce = SecretString("bm9uY2U");
  t.expires_at = 1700000120;
  t.signaling.endpoint = "ws://127.0.0.1:4000/v1/signaling/ws";
  t.signaling.bearer_token = SecretString("tok");
  return t;
}

// Besides being the expected output, this is the base for nearly all edits below, which search it
// for literal fragments. Changing its spacing, key order or values can leave those searches
// without a match.
const std::string kSampleTicket =
    R"({"protocolVersion":1,"ticketId":"tkt_AAAA","sessionId":"ses_BBBB",)"
    R"("controllerDeviceId":"ed25519-sha256:ctrl","hostDeviceId":"ed25519-sha256:host",)"
    R"("hostPublicKey":"PUBKEY","hostDisplayName":"办公室电脑","hostPlatform":"macos",)"
    R"("mode":"request_control","requestedCapabilities":["view_screen","display_select",)"
    R"("keyboard_mouse"],"nonce":"bm9uY2U","expiresAt":1700000120,"signaling":{"endpoint":)"
    R"("ws://127.0.0.1:4000/v1/signaling/ws","bearerToken":"tok"},"iceServers":[]})";

// Replaces the first occurrence of from. A fragment that is not found is reported as a failure and
// the text comes back unchanged; without that check, an edit in the table of accepted tickets
// could do nothing and still pass. EXPECT is used because the ASSERT macros cannot be used in a
// function that returns a value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RendezvousTicket, WriterIsByteExactWithEmptyIceList) {
  EXPECT_EQ(serialize_rendezvous_ticket(sample_ticket()).view(), kSampleTicket);
}

TEST(RendezvousTicket, IceEntriesWriteOnlyTheCredentialsTheyHave) {
  auto t = sample_ticket();
  // An absent username or credential must drop its key altogether, so this entry is written with
  // urls alone. This differs from reasonCode in the DECISION frame, which is written as null.
  t.ice_servers.push_back({{"stun:stun.example.org:3478"}, std::nullopt, std::nullopt});
  // The quote inside the credential checks that secrets are escaped like other text: pa"ss is
  // written as pa\"ss and must read back unescaped.
  t.ice_servers.push_back({{"turn:198.51.100.7:3478?transport=udp", "turn:[2001:db8::1]:3478"},
                           "user",
                           SecretString("pa\"ss")});
  std::string text(serialize_rendezvous_ticket(t).view());
  // Only the iceServers part may differ from the sample; everything before it must stay byte for
  // byte the same.
  EXPECT_EQ(text, replaced(kSampleTicket, R"("iceServers":[])",
                           R"("iceServers":[{"urls":["stun:stun.example.org:3478"]},)"
                           R"({"urls":["turn:198.51.100.7:3478?transport=udp",)"
                           R"("turn:[2001:db8::1]:3478"],"username":"user",)"
                           R"("credential":"pa\"ss"}])"));

  // Written and read back, the ticket writes the same bytes again.
  auto back = deserialize_rendezvous_ticket(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_rendezvous_ticket(*back).view(), text);
  // The size is asserted first because the following lines index both entries.
  ASSERT_EQ(back->ice_servers.size(), 2u);
  EXPECT_FALSE(back->ice_servers[0].username);
  EXPECT_FALSE(back->ice_servers[0].credential);
  EXPECT_EQ(*back->ice_servers[1].credential, "pa\"ss");
  EXPECT_EQ(back->signaling.bearer_token, "tok");
  EXPECT_EQ(back->nonce, "bm9uY2U");
  EXPECT_EQ(back->mode, SessionMode::RequestControl);
  EXPECT_EQ(back->requested_capabilities, sample_ticket().requested_capabilities);
  EXPECT_EQ(back->expires_at, 1700000120u);
}

TEST(RendezvousTicket, ReaderAcceptsWhatOnlyTheTicketCheckRefuses) {
  struct Case {
    const char* what;
    std::string body;
  };
  // Some rows are checked again by index after the loop (0, 1, 4 and 5), so new rows belong at the
  // end. The row for another key order takes protocolVersion from the front and puts it back as
  // the last key. The white space row changes only the first colon, giving "protocolVersion"
  // :<tab>1, and adds blanks around the whole body.
  const Case cases[] = {
      {"no iceServers", replaced(kSampleTicket, R"(,"iceServers":[])", "")},
      {"username null",
       replaced(kSampleTicket, R"("iceServers":[])",
                R"("iceServers":[{"urls":["stun:a"],"username":null,"credential":null}])")},
      {"unknown top-level key", replaced(kSampleTicket, R"("ticketId")",
                                         R"("extra":{"a":[1,{"b":null}]},"ticketId")")},
      {"unknown key in signaling", replaced(kSampleTicket, R"("bearerToken")",
                                            R"("region":"eu","bearerToken")")},
      {"mode full_control", replaced(kSampleTicket, R"("request_control")", R"("full_control")")},
      {"protocolVersion 2",
       replaced(kSampleTicket, R"("protocolVersion":1)", R"("protocolVersion":2)")},
      {"keys in another order", replaced(replaced(kSampleTicket, R"({"protocolVersion":1,)", "{"),
                                         R"(,"iceServers":[]})",
                                         R"(,"iceServers":[],"protocolVersion":1})")},
      {"white space around tokens", " \n" + replaced(kSampleTicket, R"(":)", "\" :\t") + " \r\n"},
  };
  for (const auto& c : cases) {
    auto t = deserialize_rendezvous_ticket(c.body);
    ASSERT_TRUE(t) << c.what;
    // One early field and one nested field show that the edit did not disturb the values around
    // it.
    EXPECT_EQ(t->ticket_id, "tkt_AAAA") << c.what;
    EXPECT_EQ(t->signaling.bearer_token, "tok") << c.what;
  }
  // A ticket without the iceServers key reads as an empty list. An explicit null in that place is
  // refused in the next test, so the two are not interchangeable.
  auto no_list = deserialize_rendezvous_ticket(cases[0].body);
  EXPECT_TRUE(no_list->ice_servers.empty());
  auto null_user = deserialize_rendezvous_ticket(cases[1].body);
  ASSERT_EQ(null_user->ice_servers.size(), 1u);
  // A null credential or username reads like a missing one. Writing such a ticket again would
  // therefore drop both keys.
  EXPECT_FALSE(null_user->ice_servers[0].username);
  EXPECT_FALSE(null_user->ice_servers[0].credential);
  // The mode and version are kept as read and not corrected to the sample's values.
  EXPECT_EQ(deserialize_rendezvous_ticket(cases[4].body)->mode, SessionMode::FullControl);
  EXPECT_EQ(deserialize_rendezvous_ticket(cases[5].body)->protocol_version, 2);
}

TEST(RendezvousTicket, EveryFormFailureIsInvalidPayload) {
  struct Case {
    const char* what;
    std::string body;
  };
  // Each row breaks the form in one place. 17e8 is the whole number 1700000000 but is refused for
  // its exponent, and 70000 does not fit the 16 bits of protocolVersion. The second nonce is put
  // in front of expiresAt, so the key occurs twice with different values.
  const Case cases[] = {
      {"iceServers null", replaced(kSampleTicket, R"("iceServers":[])", R"("iceServers":null)")},
      {"iceServers an object", replaced(kSampleTicket, R"("iceServers":[])", R"("iceServers":{})")},
      {"ICE entry without urls",
       replaced(kSampleTicket, R"("iceServers":[])", R"("iceServers":[{"username":"u"}])")},
      {"ICE credential a number",
       replaced(kSampleTicket, R"("iceServers":[])",
                R"("iceServers":[{"urls":["turn:a"],"credential":5}])")},
      {"negative expiresAt", replaced(kSampleTicket, "1700000120", "-1700000120")},
      {"fractional expiresAt", replaced(kSampleTicket, "1700000120", "1700000120.5")},
      {"exponent expiresAt", replaced(kSampleTicket, "1700000120", "17e8")},
      {"expiresAt as text", replaced(kSampleTicket, "1700000120", "\"1700000120\"")},
      {"protocolVersion 70000",
       replaced(kSampleTicket, R"("protocolVersion":1)", R"("protocolVersion":70000)")},
      {"mode in capitals", replaced(kSampleTicket, R"("request_control")", R"("COLLABORATION")")},
      {"unknown capability", replaced(kSampleTicket, R"("keyboard_mouse")", R"("screen")")},
      {"second nonce", replaced(kSampleTicket, R"("expiresAt")", R"("nonce":"x","expiresAt")")},
      {"no signaling",
       replaced(kSampleTicket,
                R"("signaling":{"endpoint":"ws://127.0.0.1:4000/v1/signaling/ws","bearerToken":"tok"},)",
                "")},
      {"signaling without bearerToken", replaced(kSampleTicket, R"(,"bearerToken":"tok")", "")},
      {"signaling a string",
       replaced(kSampleTicket,
                R"({"endpoint":"ws://127.0.0.1:4000/v1/signaling/ws","bearerToken":"tok"})",
                R"("ws://x")")},
      {"second JSON value", kSampleTicket + "{}"},
      {"trailing letter", kSampleTicket + "x"},
      {"array in place of the object", "[" + kSampleTicket + "]"},
      {"empty body", ""},
      {"not JSON", "<html>"},
  };
  for (const auto& c : cases) {
    auto t = deserialize_rendezvous_ticket(c.body);
    // Must be an ASSERT: the next line asks for the error, which exists only if reading failed.
    ASSERT_FALSE(t) << c.what;
    // Broken JSON, a missing key and a wrong type all give the same error, so a caller cannot tell
    // them apart by its value.
    EXPECT_EQ(t.error(), RendezvousPayloadError::InvalidPayload) << c.what;
  }
}

TEST(RendezvousRequests, WritersAreByteExactAndReadBack) {
  // The capability list comes from capabilities_for_mode, so the expected text also pins what that
  // function returns for View with true as its second argument: viewing, display selection and
  // both clipboard directions, in that order.
  RendezvousResolveRequest resolve{"123456789", "ed25519-sha256:abc", SessionMode::View,
                                   capabilities_for_mode(SessionMode::View, true), 1};
  const std::string resolve_text =
      R"({"deviceCode":"123456789","controllerDeviceId":"ed25519-sha256:abc","mode":"view",)"
      R"("requestedCapabilities":["view_screen","display_select","clipboard_read",)"
      R"("clipboard_write"],"protocolVersion":1})";
  EXPECT_EQ(serialize_resolve_request(resolve), resolve_text);
  auto r = decode_resolve_request(resolve_text);
  ASSERT_TRUE(r);
  EXPECT_EQ(serialize_resolve_request(*r), resolve_text);

  // issuedAt is the largest 64-bit value, 2^64 - 1. A double has only 53 bits of precision and
  // would round it to 2^64, so the exact match shows that the number stays an integer in both
  // directions.
  RendezvousHostListenRequest listen{"ed25519-sha256:h", "KEY", "Mac mini", "macos",
                                     18446744073709551615ull, "SIG", 1};
  const std::string listen_text =
      R"({"hostDeviceId":"ed25519-sha256:h","hostPublicKey":"KEY","hostDisplayName":"Mac mini",)"
      R"("hostPlatform":"macos","issuedAt":18446744073709551615,"signature":"SIG",)"
      R"("protocolVersion":1})";
  EXPECT_EQ(serialize_host_listen_request(listen), listen_text);
  auto l = decode_host_listen_request(listen_text);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->issued_at, 18446744073709551615ull);
  EXPECT_EQ(serialize_host_listen_request(*l), listen_text);
}

TEST(RendezvousRequests, ReadersRefuseMissingRepeatedAndMistypedKeys) {
  const std::string resolve_text =
      R"({"deviceCode":"123456789","controllerDeviceId":"c","mode":"view",)"
      R"("requestedCapabilities":["view_screen"],"protocolVersion":1})";
  // The unedited text must be accepted first; otherwise the refusals below could have a cause
  // other than the edit.
  ASSERT_TRUE(decode_resolve_request(resolve_text));
  // The last row strips the quotes from the device code: a number is not taken for a string, even
  // with the same digits. Mode and capability names are matched with their case, so "View" fails.
  const std::string resolve_bad[] = {
      replaced(resolve_text, R"("deviceCode":"123456789",)", ""),
      replaced(resolve_text, R"(,"protocolVersion":1)", ""),
      replaced(resolve_text, R"("mode":"view")", R"("mode":"view","mode":"view")"),
      replaced(resolve_text, R"("mode":"view")", R"("mode":"View")"),
      replaced(resolve_text, R"(["view_screen"])", R"(["View_Screen"])"),
      replaced(resolve_text, R"(["view_screen"])", R"("view_screen")"),
      replaced(resolve_text, R"("protocolVersion":1)", R"("protocolVersion":65536)"),
      replaced(resolve_text, R"("123456789")", "123456789"),
  };
  for (const auto& body : resolve_bad) EXPECT_FALSE(decode_resolve_request(body)) << body;

  const std::string listen_text =
      R"({"hostDeviceId":"h","hostPublicKey":"k","hostDisplayName":"d","hostPlatform":"p",)"
      R"("issuedAt":5,"signature":"s","protocolVersion":1})";
  ASSERT_TRUE(decode_host_listen_request(listen_text));
  // 5.0 is refused although it equals 5, and the comma after the closing brace counts as trailing
  // text.
  const std::string listen_bad[] = {
      replaced(listen_text, R"("signature":"s",)", ""),
      replaced(listen_text, R"("issuedAt":5)", R"("issuedAt":-5)"),
      replaced(listen_text, R"("issuedAt":5)", R"("issuedAt":5.0)"),
      replaced(listen_text, R"("hostPlatform":"p")", R"("hostPlatform":"p","hostPlatform":"q")"),
      replaced(listen_text, R"("hostDisplayName":"d")", R"("hostDisplayName":null)"),
      listen_text + ",",
  };
  for (const auto& body : listen_bad) EXPECT_FALSE(decode_host_listen_request(body)) << body;
}

TEST(ErrorBody, WriterIsByteExact) {
  EXPECT_EQ(serialize_error_payload({"HOST_OFFLINE", "目标设备当前不在线"}),
            R"({"code":"HOST_OFFLINE","message":"目标设备当前不在线"})");
}

TEST(ErrorBody, ReaderFollowsTheReadingRules) {
  struct Case {
    const char* body;
    bool ok;
  };
  // An empty message is a valid string, while null is not. Unknown keys are skipped however deep
  // their value is, but a second code is refused, even though the first one alone would do.
  const Case cases[] = {
      {R"({"code":"A","message":"m"})", true},
      {R"({"message":"m","extra":{"deep":[1,{"x":[]}]},"code":"A"})", true},
      {"{\"code\":\"A\",\"message\":\"m\"}  \n", true},
      {R"({"code":"A","message":""})", true},
      {R"({"code":"A","code":"B","message":"m"})", false},
      {R"({"code":"A"})", false},
      {R"({"code":"A","message":"m"}x)", false},
      {R"({"code":"A","message":null})", false},
      {R"(["A","m"])", false},
  };
  for (const auto& c : cases) {
    auto e = deserialize_api_error_payload(std::string_view(c.body));
    EXPECT_EQ(bool(e), c.ok) << c.body;
    // A refused body has no payload to look at, so the code is compared only for accepted rows.
    if (e) {
      EXPECT_EQ(e->code, "A") << c.body;
    }
  }
  // Row 1 has message before code and an unknown key between them; its message must still land in
  // the right field.
  auto ordered = deserialize_api_error_payload(std::string_view(cases[1].body));
  EXPECT_EQ(ordered->message, "m");
}

// The function takes no arguments, so the whole body is a constant, including the version number
// and the service name.
TEST(PingBody, IsTheFixedText) {
  EXPECT_EQ(serialize_ping_payload(),
            R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})");
}

}  // namespace
}  // namespace crossprobe

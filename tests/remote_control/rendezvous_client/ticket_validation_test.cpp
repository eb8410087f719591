// Each ticket check with one mutated ticket and the first error it must
// give, and what a validated ticket carries.
#include "remote_control/rendezvous_client/fixtures.hpp"
#include "remote_control/rendezvous_client/ticket_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using testing::TicketParties;
using P = RendezvousPayloadError::Code;
using Caps = std::vector<RemoteCapability>;

// Runs rendezvous tickets with one or a few changed fields through two validation functions and
// compares the first error each reports. The fixture makes the parties and a passing ticket; table
// rows mutate a fresh ticket and name the expected code, or none. check_rendezvous_ticket is given
// the time and judges version, ids, key, metadata, mode, lifetime, endpoint and token, while
// validate_rendezvous_ticket is given the wanted capabilities, judges nonce and ICE servers too,
// and consumes the ticket to build a ValidatedTicket. Times are seconds counted from kNow, so no
// result depends on the real clock.
constexpr std::uint64_t kNow = 1'000;

// One row for check_rendezvous_ticket. The mutation also receives the parties, because a row such
// as the one with another device's key needs a real identity to take the key from.
struct TicketCase {
  const char* name;
  std::function<void(RendezvousTicketPayload&, const TicketParties&)> mutate;
  std::optional<P> error;  // none: passes
};

// GoogleTest builds a new fixture for each TEST_F, so tests share no identities. Within one test
// the parties stay the same, and tickets made by repeated base() calls belong to the same host and
// controller.
class TicketChecks : public ::testing::Test {
 protected:
  TicketParties parties;
  // Returns a ticket by value, so a caller may change or move it without touching the next one. It
  // expires at kNow + 120, that is 1120, inside the accepted lifetime.
  RendezvousTicketPayload base() const { return parties.ticket(kNow); }
};

// Rows follow the order of the checks, and rows with several faults pin that order: the reported
// code must belong to the earliest failing check. Moving a check in the validator can therefore
// break a row even when both checks still work.
TEST_F(TicketChecks, CheckOnItsOwnInOrder) {
  using T = RendezvousTicketPayload;
  using Q = const TicketParties;
  // Limits are tested on both sides: 128 bytes pass and 129 fail for ids, 256 and 257 for the
  // display name, 64 and 65 for the platform. For the lifetime, 1000 is already expired at time
  // 1000, 1001 and 1300 pass, and 1301 is too long. The largest 64-bit expiry must also read as
  // too long, so the lifetime arithmetic must not wrap. The endpoint prefix is 16 bytes, hence the
  // 2049 - 16 filler.
  const std::vector<TicketCase> cases = {
      {"valid", [](T&, Q&) {}, {}},
      {"version 2 with every other field broken",
       [](T& t, Q&) {
         // Later fields are broken along with the version, yet the version error must win. A
         // ticket of another protocol version is turned away before its remaining fields are
         // interpreted.
         t.protocol_version = 2;
         t.ticket_id = "";
         t.session_id = "";
         t.host_device_id = "";
         t.expires_at = 0;
         t.signaling.endpoint = "";
       },
       P::ProtocolVersionMismatch},
      {"version 0", [](T& t, Q&) { t.protocol_version = 0; }, P::ProtocolVersionMismatch},
      {"ticket id of 128 bytes", [](T& t, Q&) { t.ticket_id = std::string(128, 'k'); }, {}},
      {"ticket id of 129 bytes", [](T& t, Q&) { t.ticket_id = std::string(129, 'k'); },
       P::InvalidTicketId},
      {"ticket id with a blank", [](T& t, Q&) { t.ticket_id = "tkt abc"; }, P::InvalidTicketId},
      {"empty ticket id before a bad session id",
       [](T& t, Q&) {
         // Both ids are empty here, and the ticket id error proves that this id is looked at
         // before the session id.
         t.ticket_id = "";
         t.session_id = "";
       },
       P::InvalidTicketId},
      {"session id of 129 bytes", [](T& t, Q&) { t.session_id = std::string(129, 's'); },
       P::InvalidSessionId},
      {"session id with DEL", [](T& t, Q&) { t.session_id = "ses\x7f"; }, P::InvalidSessionId},
      {"empty controller id", [](T& t, Q&) { t.controller_device_id = ""; },
       P::InvalidControllerDeviceId},
      {"controller id of 257 bytes",
       [](T& t, Q&) { t.controller_device_id = std::string(257, 'c'); },
       P::InvalidControllerDeviceId},
      {"host id with a blank", [](T& t, Q&) { t.host_device_id = "ed25519-sha256: x"; },
       P::InvalidHostDevice},
      {"host equals controller",
       [](T& t, Q&) { t.controller_device_id = t.host_device_id; }, P::InvalidHostDevice},
      {"key of another device",
       [](T& t, Q& q) { t.host_public_key = encode_identity_public_key(q.stranger); },
       P::InvalidHostPublicKey},
      {"key that does not parse", [](T& t, Q&) { t.host_public_key = "not-a-key"; },
       P::InvalidHostPublicKey},
      {"display name of 256 bytes", [](T& t, Q&) { t.host_display_name = std::string(256, 'n'); },
       {}},
      {"display name of 257 bytes", [](T& t, Q&) { t.host_display_name = std::string(257, 'n'); },
       P::InvalidHostMetadata},
      {"display name with a tab", [](T& t, Q&) { t.host_display_name = "a\tb"; },
       P::InvalidHostMetadata},
      {"platform of 64 bytes", [](T& t, Q&) { t.host_platform = std::string(64, 'p'); }, {}},
      {"platform of 65 bytes", [](T& t, Q&) { t.host_platform = std::string(65, 'p'); },
       P::InvalidHostMetadata},
      {"platform ending in a blank", [](T& t, Q&) { t.host_platform = "macos "; },
       P::InvalidHostMetadata},
      {"mode view", [](T& t, Q&) { t.mode = SessionMode::View; }, {}},
      {"mode collaboration", [](T& t, Q&) { t.mode = SessionMode::Collaboration; },
       P::UnsupportedMode},
      {"mode full control", [](T& t, Q&) { t.mode = SessionMode::FullControl; },
       P::UnsupportedMode},
      {"expires now", [](T& t, Q&) { t.expires_at = kNow; }, P::Expired},
      {"expired a second ago", [](T& t, Q&) { t.expires_at = kNow - 1; }, P::Expired},
      {"expires at zero", [](T& t, Q&) { t.expires_at = 0; }, P::Expired},
      {"expires in one second", [](T& t, Q&) { t.expires_at = kNow + 1; }, {}},
      {"expires in 300 seconds", [](T& t, Q&) { t.expires_at = kNow + 300; }, {}},
      {"expires in 301 seconds", [](T& t, Q&) { t.expires_at = kNow + 301; }, P::LifetimeTooLong},
      {"expires at the end of time",
       [](T& t, Q&) { t.expires_at = std::numeric_limits<std::uint64_t>::max(); },
       P::LifetimeTooLong},
      {"wss anywhere", [](T& t, Q&) { t.signaling.endpoint = "wss://signal.example/v1/ws"; }, {}},
      {"ws localhost", [](T& t, Q&) { t.signaling.endpoint = "ws://localhost:8080/v1/ws"; }, {}},
      {"ws 127.0.0.1", [](T& t, Q&) { t.signaling.endpoint = "ws://127.0.0.1:1/v1/ws"; }, {}},
      {"ws [::1]", [](T& t, Q&) { t.signaling.endpoint = "ws://[::1]:1/v1/ws"; }, {}},
      {"ws to a name that begins like loopback",
       [](T& t, Q&) { t.signaling.endpoint = "ws://127.0.0.1.example/v1/ws"; },
       P::InvalidSignalingEndpoint},
      {"ws elsewhere", [](T& t, Q&) { t.signaling.endpoint = "ws://192.0.2.1/v1/ws"; },
       P::InsecureSignalingEndpoint},
      {"http", [](T& t, Q&) { t.signaling.endpoint = "http://127.0.0.1/v1/ws"; },
       P::InvalidSignalingEndpoint},
      {"https", [](T& t, Q&) { t.signaling.endpoint = "https://signal.example/v1/ws"; },
       P::InvalidSignalingEndpoint},
      {"with a query",
       [](T& t, Q&) { t.signaling.endpoint = "wss://signal.example/v1/ws?sessionId=x"; },
       P::InvalidSignalingEndpoint},
      {"with a fragment", [](T& t, Q&) { t.signaling.endpoint = "wss://signal.example/#x"; },
       P::InvalidSignalingEndpoint},
      {"with a user", [](T& t, Q&) { t.signaling.endpoint = "wss://u@signal.example/"; },
       P::InvalidSignalingEndpoint},
      {"of 2049 bytes",
       [](T& t, Q&) { t.signaling.endpoint = "wss://s.example/" + std::string(2049 - 16, 'a'); },
       P::InvalidSignalingEndpoint},
      {"of 2048 bytes",
       [](T& t, Q&) { t.signaling.endpoint = "wss://s.example/" + std::string(2048 - 16, 'a'); },
       {}},
      {"leading blank", [](T& t, Q&) { t.signaling.endpoint = " wss://s.example/"; },
       P::InvalidSignalingEndpoint},
      {"empty endpoint", [](T& t, Q&) { t.signaling.endpoint = ""; }, P::InvalidSignalingEndpoint},
      {"insecure endpoint before a bad token",
       [](T& t, Q&) {
         // Two faults again: a plain ws endpoint off loopback and a token of 5 bytes, under the
         // minimum of 32. The endpoint error must come first.
         t.signaling.endpoint = "ws://192.0.2.1/";
         t.signaling.bearer_token = SecretString("short");
       },
       P::InsecureSignalingEndpoint},
      {"token of 31 bytes", [](T& t, Q&) { t.signaling.bearer_token = SecretString(std::string(31, 't')); },
       P::InvalidBearerToken},
      {"token of 32 bytes", [](T& t, Q&) { t.signaling.bearer_token = SecretString(std::string(32, 't')); },
       {}},
      {"token of 8192 bytes",
       [](T& t, Q&) { t.signaling.bearer_token = SecretString(std::string(8192, 't')); }, {}},
      {"token of 8193 bytes",
       [](T& t, Q&) { t.signaling.bearer_token = SecretString(std::string(8193, 't')); },
       P::InvalidBearerToken},
      {"token with a blank",
       [](T& t, Q&) { t.signaling.bearer_token = SecretString(std::string(20, 't') + " " + std::string(20, 't')); },
       P::InvalidBearerToken},
      {"token with non-ASCII",
       [](T& t, Q&) { t.signaling.bearer_token = SecretString(std::string(40, 't') + "é"); },
       P::InvalidBearerToken},
  };
  // SCOPED_TRACE adds the row's name to failures inside the loop body, which would otherwise point
  // at the same few lines for all rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ticket per row keeps one mutation from leaking into the next.
    auto t = base();
    c.mutate(t, parties);
    auto r = check_rendezvous_ticket(t, kNow);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      // This has to be an ASSERT, since the next line reads the error unconditionally. When it
      // fails it leaves the whole test, and the rows after it do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.error) << r.error().debug();
    }
  }
}

// Leaving out user or cred keeps that field absent, which differs from passing an empty string.
// The rows below use both forms: a TURN server without a credential is refused, while a STUN
// server with two empty strings passes.
RendezvousIceServerPayload ice(std::vector<std::string> urls, std::optional<std::string> user = {},
                               std::optional<std::string> cred = {}) {
  RendezvousIceServerPayload p;
  p.urls = std::move(urls);
  p.username = std::move(user);
  if (cred) p.credential = SecretString(*cred);
  return p;
}

// One row for validate_rendezvous_ticket. The mutation takes no parties, as these rows change only
// capabilities, nonce and ICE servers.
struct ValidateCase {
  const char* name;
  std::function<void(RendezvousTicketPayload&)> mutate;
  // What the caller asks for and the ticket has to match, not the outcome of the row. It is filled
  // in for failing rows as well.
  Caps expected;
  std::optional<P> error;
};

// No time is passed here, and the base ticket with its expiry of 1120 is still accepted, so expiry
// has to be judged separately through check_rendezvous_ticket.
TEST_F(TicketChecks, CapabilitiesNonceAndIceServersInOrder) {
  using T = RendezvousTicketPayload;
  using R = RemoteCapability;
  const Caps control = {R::ViewScreen, R::DisplaySelect, R::KeyboardMouse};
  // Used for the row with a repeated capability. As a set, that ticket's three entries equal these
  // two, so the expected mismatch shows that repeats are not folded away.
  const Caps view = {R::ViewScreen, R::DisplaySelect};
  // Encodes the given number of equal bytes, so rows can state the size after decoding. The limits
  // count decoded bytes: 16 and 256 pass, 15 and 257 fail. Text length is a different number, as
  // 16 bytes become 22 characters without padding.
  auto nonce_of = [](std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes, 0x5a);
    return SecretString(base64url::encode(b));
  };
  // Capabilities match in any order but need the same members and count. The nonce must be the one
  // canonical unpadded base64url spelling: 22 characters carry 132 bits for 128 bits of data, so
  // the 4 spare bits have to be zero. The ICE URL with an embedded zero byte is built with an
  // explicit length of 28, because a plain literal would end at that byte. Rows that capture
  // nonce_of by reference are valid only while this test function runs.
  const std::vector<ValidateCase> cases = {
      {"valid", [](T&) {}, control, {}},
      {"other order",
       [](T& t) { t.requested_capabilities = {R::KeyboardMouse, R::ViewScreen, R::DisplaySelect}; },
       control, {}},
      {"repeat in the ticket",
       [](T& t) { t.requested_capabilities = {R::ViewScreen, R::ViewScreen, R::DisplaySelect}; },
       view, P::CapabilityMismatch},
      {"one more than expected",
       [](T& t) {
         // A capability nobody asked for makes the ticket fail; it is not dropped to leave the
         // wanted three.
         t.requested_capabilities = {R::ViewScreen, R::DisplaySelect, R::KeyboardMouse,
                                     R::ClipboardRead};
       },
       control, P::CapabilityMismatch},
      {"one fewer than expected",
       [](T& t) { t.requested_capabilities = {R::ViewScreen, R::DisplaySelect}; }, control,
       P::CapabilityMismatch},
      {"same count, other member",
       [](T& t) { t.requested_capabilities = {R::ViewScreen, R::DisplaySelect, R::ClipboardRead}; },
       control, P::CapabilityMismatch},
      {"capabilities before a bad nonce",
       [](T& t) {
         // Capabilities and nonce are both empty, and the capability error must be the one
         // reported.
         t.requested_capabilities = {};
         t.nonce = SecretString("");
       },
       control, P::CapabilityMismatch},
      {"nonce of 16 bytes", [&](T& t) { t.nonce = nonce_of(16); }, control, {}},
      {"nonce of 15 bytes", [&](T& t) { t.nonce = nonce_of(15); }, control, P::InvalidNonce},
      {"nonce of 256 bytes", [&](T& t) { t.nonce = nonce_of(256); }, control, {}},
      {"nonce of 257 bytes", [&](T& t) { t.nonce = nonce_of(257); }, control, P::InvalidNonce},
      {"nonce text of 513 bytes", [](T& t) { t.nonce = SecretString(std::string(513, 'A')); },
       control, P::InvalidNonce},
      {"empty nonce", [](T& t) { t.nonce = SecretString(""); }, control, P::InvalidNonce},
      {"padded nonce", [](T& t) { t.nonce = SecretString("AAAAAAAAAAAAAAAAAAAAAA=="); }, control,
       P::InvalidNonce},
      {"non-zero unused bits", [](T& t) { t.nonce = SecretString("AAAAAAAAAAAAAAAAAAAAAB"); },
       control, P::InvalidNonce},
      {"standard alphabet", [](T& t) { t.nonce = SecretString("+AAAAAAAAAAAAAAAAAAAAA"); },
       control, P::InvalidNonce},
      {"stun and turn servers",
       [](T& t) {
         // The second server carries a username and a credential because TURN needs both, as the
         // row without a credential shows.
         t.ice_servers = {ice({"stun:192.0.2.1:3478"}), ice({"turn:192.0.2.1:3478"}, "u", "c")};
       },
       control, {}},
      {"stun with empty username and credential",
       [](T& t) { t.ice_servers = {ice({"stun:192.0.2.1"}, "", "")}; }, control, {}},
      {"turn without credential",
       [](T& t) { t.ice_servers = {ice({"turn:192.0.2.1"}, "u")}; }, control,
       P::InvalidIceConfiguration},
      {"stun with a username",
       [](T& t) { t.ice_servers = {ice({"stun:192.0.2.1"}, "u")}; }, control,
       P::InvalidIceConfiguration},
      {"bad url", [](T& t) { t.ice_servers = {ice({"http://192.0.2.1"})}; }, control,
       P::InvalidIceConfiguration},
      {"url the WebRTC stack refuses",
       [](T& t) { t.ice_servers = {ice({"stun:192.0.2.1"}), ice({"STUN:host.example"})}; },
       control, P::InvalidIceConfiguration},
      {"address literal hiding text behind a zero byte",
       [](T& t) { t.ice_servers = {ice({std::string("stun:[::1\0evil.example]:3478", 28)})}; },
       control, P::InvalidIceConfiguration},
      {"eight servers",
       [](T& t) { t.ice_servers.assign(8, ice({"stun:192.0.2.1"})); }, control, {}},
      {"nine valid servers",
       [](T& t) { t.ice_servers.assign(9, ice({"stun:192.0.2.1"})); }, control,
       P::InvalidIceConfiguration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = base();
    c.mutate(t);
    // The ticket is moved in, so it must not be read after this call.
    auto r = validate_rendezvous_ticket(std::move(t), c.expected);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.error) << r.error().debug();
    }
  }
}

// Follows a ticket field by field into the validated form, including the places where the value
// changes on the way: the nonce is decoded and empty ICE usernames vanish.
TEST_F(TicketChecks, ValidatedTicketCarriesTheTicket) {
  auto t = base();
  // Deliberately a different order from the one used elsewhere in these tests. The result below
  // must list the capabilities as the ticket did.
  t.requested_capabilities = {RemoteCapability::KeyboardMouse, RemoteCapability::ViewScreen,
                              RemoteCapability::DisplaySelect};
  t.ice_servers = {ice({"turn:192.0.2.1:3478?transport=udp"}, "turn-user", "turn-secret"),
                   ice({"stun:192.0.2.1"}, "", "")};
  // A second ticket of the same parties, kept for comparison because t is moved away. It lacks the
  // reordered capabilities and the ICE servers, so those are compared with literals instead.
  const auto copy = base();
  auto r = validate_rendezvous_ticket(std::move(t), capabilities_for_mode(SessionMode::RequestControl, false));
  ASSERT_TRUE(r) << r.error().debug();
  const ValidatedTicket& v = *r;
  EXPECT_EQ(v.ticket_id, copy.ticket_id);
  EXPECT_EQ(v.session_id, copy.session_id);
  EXPECT_EQ(v.controller_device_id, parties.controller.fingerprint());
  EXPECT_EQ(v.host_device_id, parties.host.fingerprint());
  EXPECT_EQ(v.host_public_key, parties.host_key());
  EXPECT_EQ(v.host_display_name, "测试主机");
  EXPECT_EQ(v.host_platform, "macos");
  EXPECT_EQ(v.capabilities, (Caps{RemoteCapability::KeyboardMouse, RemoteCapability::ViewScreen,
                                  RemoteCapability::DisplaySelect}));
  // The ticket holds the nonce as text and the result holds raw bytes, here 0 to 31 in order. The
  // size is asserted first so that the loop cannot index past the end.
  ASSERT_EQ(v.nonce.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(v.nonce[i], i);
  EXPECT_EQ(v.signaling_endpoint, copy.signaling.endpoint);
  EXPECT_EQ(v.bearer_token.view(), copy.signaling.bearer_token.view());
  EXPECT_EQ(v.expires_at, kNow + 120);
  EXPECT_EQ(v.mode, SessionMode::RequestControl);

  // Asserted, not merely expected, because the following lines index both servers.
  ASSERT_EQ(v.transport.ice_servers.size(), 2u);
  EXPECT_EQ(v.transport.ice_servers[0].username, "turn-user");
  EXPECT_EQ(v.transport.ice_servers[0].credential->view(), "turn-secret");
  // An empty username in the ticket comes out as no username at all, not as an empty one.
  EXPECT_FALSE(v.transport.ice_servers[1].username.has_value());
  EXPECT_EQ(v.transport.ice_policy, IcePolicy::All);
  EXPECT_EQ(v.transport.udp_bind_addresses, std::vector<std::string>{"0.0.0.0:0"});
  EXPECT_EQ(v.transport.gathering_timeout, std::chrono::seconds(10));

  // No secret of the ticket shows in its debug form.
  const std::string text = v.debug();
  EXPECT_EQ(text.find(std::string(copy.nonce.view())), std::string::npos);
  EXPECT_EQ(text.find(std::string(copy.signaling.bearer_token.view())), std::string::npos);
  EXPECT_EQ(text.find("turn-secret"), std::string::npos);
  EXPECT_EQ(text.find("turn-user"), std::string::npos);
  // The redaction marks prove that the fields are still listed in the debug text, so the searches
  // above do not pass merely because the fields are missing.
  EXPECT_NE(text.find("nonce: \"<redacted>\""), std::string::npos);
  EXPECT_NE(text.find("bearer_token: \"<redacted>\""), std::string::npos);
  // The session id is expected to stay readable, so a debug form that hides everything would fail.
  EXPECT_NE(text.find(copy.session_id), std::string::npos);
}

TEST_F(TicketChecks, TicketWithoutIceServersGetsTheDefaultTransport) {
  auto r = validate_rendezvous_ticket(base(), capabilities_for_mode(SessionMode::RequestControl, false));
  ASSERT_TRUE(r);
  // Comparing the whole debug text pins the four listed settings at once. Changing a default or
  // the format means changing this string too.
  EXPECT_EQ(r->transport.debug(),
            "WebRtcTransportConfig { ice_servers: [], ice_policy: All, udp_bind_addresses: "
            "[\"0.0.0.0:0\"], gathering_timeout: 10s }");
}

}  // namespace
}  // namespace crossprobe

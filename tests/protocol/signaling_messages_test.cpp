/*
 * Tests the JSON frames of the signaling channel and the query string that opens it, against
 * literal texts. A client frame is written, read as inbound, turned into an outbound relayed frame
 * and read by the peer; a transport status stops at the inbound reader, and the server's own
 * frames go from its writer to the peer's reader. The reader tests then set out what input is
 * tolerated and what is refused. The query tests cover a strict decoder and, for the same form
 * syntax, a pair parser that keeps duplicates.
 */
#include "protocol/form_query.hpp"
#include "protocol/signaling.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crossprobe {
namespace {

// Carries one message through the steps a relayed frame takes, comparing text after the first
// write, after the relay and after the final read, so a field lost or reordered at one step shows
// up there.
TEST(SignalingClientFrames, WritersAreByteExact) {
  struct Case {
    SignalingMessage message;
    const char* text;
  };
  // The first SDP holds real CR and LF characters, while the raw literal expects backslash
  // escapes, so JSON escaping is checked too. A missing sdpMid or index is written as null rather
  // than left out, and index 0 stays distinct from null. 65535 is the largest 16-bit value.
  const Case cases[] = {
      {SignalingMessage::offer("s", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n", 1700000000123),
       R"({"type":"OFFER","sessionId":"s","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n","sentAtMs":1700000000123})"},
      {SignalingMessage::answer("s", "v=0", 0),
       R"({"type":"ANSWER","sessionId":"s","sdp":"v=0","sentAtMs":0})"},
      {SignalingMessage::ice_candidate("s", "c", std::nullopt, 0),
       R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":null,"sdpMlineIndex":0})"},
      {SignalingMessage::ice_candidate("s", "candidate:1 1 udp 2122260223 192.0.2.4 50000 typ host",
                                       "0", 65535),
       R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"candidate:1 1 udp 2122260223 192.0.2.4 50000 typ host","sdpMid":"0","sdpMlineIndex":65535})"},
      {SignalingMessage::ice_candidate("s", "c", std::nullopt, std::nullopt),
       R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":null,"sdpMlineIndex":null})"},
      {SignalingMessage::heartbeat("s", 3, 42),
       R"({"type":"HEARTBEAT","sessionId":"s","sequence":3,"sentAtMs":42})"},
      {SignalingMessage::close("s", "e2e_complete"),
       R"({"type":"CLOSE","sessionId":"s","reason":"e2e_complete"})"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    ASSERT_TRUE(serialize_signaling_message(c.message, w));
    EXPECT_EQ(w.view(), c.text);
    // The string helper must give the same bytes as the writer above, since the two are separate
    // entry points.
    EXPECT_EQ(signaling_message_to_string(c.message), c.text);

    // The server reads it as the variant of its tag and relays the same bytes.
    auto inbound = deserialize_signaling_inbound(c.text);
    ASSERT_TRUE(inbound) << c.text;
    EXPECT_EQ(inbound->tag(), c.message.tag());
    // An inbound frame converts either to a relayable message or to a transport status; the
    // conversion that does not apply comes back empty. The status test checks the opposite side.
    EXPECT_FALSE(inbound->to_transport_status());
    auto relayed = inbound->to_signaling_message();
    ASSERT_TRUE(relayed);
    auto out = serialize_signaling_outbound(SignalingOutbound::relayed(*relayed));
    EXPECT_EQ(out, c.text);

    // The peer reads the relayed frame as the same message again.
    auto received = deserialize_signaling_server_message(out);
    ASSERT_TRUE(received) << out;
    EXPECT_TRUE(received->is_relayed());
    auto again = received->to_signaling_message();
    ASSERT_TRUE(again);
    EXPECT_EQ(signaling_message_to_string(*again), c.text);
  }
}

// Statuses are no peer messages: the inbound reader accepts them, yet they yield no signaling
// message to relay.
TEST(SignalingClientFrames, TransportStatusesWriteAndRead) {
  struct Case {
    TransportStatus status;
    const char* text;
  };
  const Case cases[] = {
      {TransportStatus::DirectConnected, R"({"type":"DIRECT_CONNECTED","sessionId":"s"})"},
      {TransportStatus::DirectFailed, R"({"type":"DIRECT_FAILED","sessionId":"s"})"},
      {TransportStatus::RelayConnected, R"({"type":"RELAY_CONNECTED","sessionId":"s"})"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    ASSERT_TRUE(serialize_transport_status({c.status, "s"}, w));
    EXPECT_EQ(w.view(), c.text);
    EXPECT_EQ(transport_status_to_string({c.status, "s"}), c.text);
    auto inbound = deserialize_signaling_inbound(c.text);
    ASSERT_TRUE(inbound) << c.text;
    EXPECT_FALSE(inbound->to_signaling_message());
    auto status = inbound->to_transport_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->session_id, "s");
    EXPECT_EQ(inbound->session_id(), "s");
    EXPECT_EQ(transport_status_from_wire(to_wire(c.status)), c.status);
  }
}

TEST(SignalingInboundReader, AcceptsKeyOrderUnknownKeysAbsentOptionals) {
  // Leaves out both optional members; they read as empty, and the writer then puts them back as
  // explicit nulls, so the rewritten text is longer than the input.
  auto ice = deserialize_signaling_inbound(R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c"})");
  ASSERT_TRUE(ice);
  const auto* c = ice->get_if<SignalingInbound::IceCandidate>();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->sdp_mid);
  EXPECT_FALSE(c->sdp_mline_index);
  EXPECT_EQ(signaling_message_to_string(*ice->to_signaling_message()),
            R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":null,"sdpMlineIndex":null})");

  auto null_index = deserialize_signaling_inbound(
      R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":"a","sdpMlineIndex":null})");
  ASSERT_TRUE(null_index);
  EXPECT_FALSE(null_index->get_if<SignalingInbound::IceCandidate>()->sdp_mline_index);
  EXPECT_EQ(*null_index->get_if<SignalingInbound::IceCandidate>()->sdp_mid, "a");

  // The tag comes second here, so the reader cannot rely on having seen the type before the other
  // members.
  auto close = deserialize_signaling_inbound(R"({"sessionId":"s","type":"CLOSE","reason":"r"})");
  ASSERT_TRUE(close);
  ASSERT_TRUE(close->is<SignalingInbound::Close>());
  EXPECT_EQ(close->get_if<SignalingInbound::Close>()->reason, "r");

  // Unknown members are skipped whatever their shape, here a string and an array holding an
  // object.
  auto extra = deserialize_signaling_inbound(
      R"({"type":"DIRECT_CONNECTED","sessionId":"s","path":"direct","x":[{"y":null}]})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->is<SignalingInbound::DirectConnected>());

  // The sequence is 2^64 - 1, the largest unsigned 64-bit value, which a detour through double
  // would round. A time of -0 counts as 0, and white space after the closing brace is allowed.
  auto spaced = deserialize_signaling_inbound(
      "{\"type\":\"HEARTBEAT\",\"sessionId\":\"s\",\"sequence\":18446744073709551615,"
      "\"sentAtMs\":-0} \r\n\t");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->get_if<SignalingInbound::Heartbeat>()->sequence, 18446744073709551615ull);
  EXPECT_EQ(spaced->get_if<SignalingInbound::Heartbeat>()->sent_at_ms, 0u);
}

TEST(SignalingInboundReader, Refusals) {
  struct Case {
    const char* text;
    const char* names;  // a word the failure must mention, or ""
  };
  // The cases cover missing members, tags that only the server sends, wrong letter case, repeated
  // keys, numbers out of range and text after the object. A repeated sdpMid is refused even when
  // both values are null, so the reader must remember that it saw the key and cannot infer that
  // from the stored value. 65536 is one past the 16-bit range, and 1e3 is refused although it
  // equals 1000: an integer must be written without fraction or exponent.
  const Case cases[] = {
      {R"({"type":"DIRECT_FAILED"})", "sessionId"},
      {R"({"type":"HEARTBEAT","sessionId":"s","sentAtMs":1})", "sequence"},
      {R"({"sessionId":"s"})", "type"},
      {R"({"type":"SESSION_READY","sessionId":"s","role":"host","peerRole":"controller"})", ""},
      {R"({"type":"SESSION_STATE","sessionId":"s","state":"new","path":null})", ""},
      {R"({"type":"ERROR","sessionId":"s","code":"C","message":"m"})", ""},
      {R"({"type":"offer","sessionId":"s","sdp":"x","sentAtMs":1})", "offer"},
      {R"({"type":0,"sessionId":"s"})", ""},
      {R"({"type":"CLOSE","type":"CLOSE","sessionId":"s","reason":"r"})", "type"},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMlineIndex":65536})", ""},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMlineIndex":-1})", ""},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":"a","sdpMid":"b"})", "sdpMid"},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":null,"sdpMid":null})", "sdpMid"},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":5})", ""},
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":-1})", ""},
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":1.5})", ""},
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":1e3})", ""},
      {R"({"type":"OFFER","sessionId":"s","sdp":null,"sentAtMs":1})", ""},
      {R"({"type":"HEARTBEAT","sessionId":"s","sequence":"1","sentAtMs":1})", ""},
      {R"({"type":"CLOSE","sessionId":"s","reason":"r"}x)", ""},
      {R"({"type":"CLOSE","sessionId":"s","reason":"r"}{})", ""},
      {R"(["CLOSE","s","r"])", ""},
      {R"("CLOSE")", ""},
  };
  for (const auto& c : cases) {
    auto r = deserialize_signaling_inbound(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.names), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
}

TEST(SignalingInboundReader, ReadsAFrameOfTheFullSize) {
  std::string head = R"({"type":"OFFER","sessionId":"s","sdp":")";
  std::string tail = R"(","sentAtMs":1})";
  // Fills the SDP with just enough bytes to reach the limit: the filler is the limit less the head
  // and the tail, and 'a' needs no escaping, so one character is one byte of the frame.
  std::string text = head + std::string(kMaxSignalingMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(text.size(), 262144u);
  auto r = deserialize_signaling_inbound(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(signaling_message_to_string(*r->to_signaling_message()), text);
}

// The frames the server writes on its own behalf go straight to the peer's reader, and both ends
// must report them as not relayed.
TEST(SignalingServerFrames, OwnFramesWriteByteExactAndReadBack) {
  struct Case {
    SignalingOutbound frame;
    const char* text;
  };
  const Case cases[] = {
      {SignalingOutbound::session_ready("s", SignalingRole::Host, SignalingRole::Controller),
       R"({"type":"SESSION_READY","sessionId":"s","role":"host","peerRole":"controller"})"},
      {SignalingOutbound::session_state("s", TransportSignalingState::RelayPending, std::nullopt),
       R"({"type":"SESSION_STATE","sessionId":"s","state":"relay_pending","path":null})"},
      {SignalingOutbound::session_state("s", TransportSignalingState::Connected, TransportPath::Direct),
       R"({"type":"SESSION_STATE","sessionId":"s","state":"connected","path":"direct"})"},
      {SignalingOutbound::error("s", "INVALID_STATE", "信令状态无效: \"x\""),
       R"({"type":"ERROR","sessionId":"s","code":"INVALID_STATE","message":"信令状态无效: \"x\""})"},
  };
  for (const auto& c : cases) {
    std::string text = serialize_signaling_outbound(c.frame);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(c.frame.relayed_message(), nullptr);
    auto read = deserialize_signaling_server_message(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->tag(), c.frame.tag());
    EXPECT_EQ(read->session_id(), "s");
    EXPECT_FALSE(read->is_relayed());
    EXPECT_FALSE(read->to_signaling_message());
  }
  // Picks rows by position: 0 is SESSION_READY and 3 is ERROR, so reordering the table would make
  // the get_if calls below return null.
  auto ready = deserialize_signaling_server_message(cases[0].text);
  EXPECT_EQ(ready->get_if<SignalingServerMessage::SessionReady>()->role, SignalingRole::Host);
  EXPECT_EQ(ready->get_if<SignalingServerMessage::SessionReady>()->peer_role,
            SignalingRole::Controller);
  auto error = deserialize_signaling_server_message(cases[3].text);
  EXPECT_EQ(error->get_if<SignalingServerMessage::Error>()->message, "信令状态无效: \"x\"");
}

TEST(SignalingServerReader, AcceptsOrderUnknownKeysAndAbsentPath) {
  // An explicit null and an absent path must read alike, as a state with no path.
  const char* no_path[] = {
      R"({"type":"SESSION_STATE","sessionId":"s","state":"offer_sent","path":null})",
      R"({"type":"SESSION_STATE","sessionId":"s","state":"offer_sent"})",
  };
  for (const char* text : no_path) {
    auto r = deserialize_signaling_server_message(text);
    ASSERT_TRUE(r) << text;
    const auto* s = r->get_if<SignalingServerMessage::SessionState>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, TransportSignalingState::OfferSent);
    EXPECT_FALSE(s->path);
  }
  auto relay = deserialize_signaling_server_message(
      R"({"type":"SESSION_STATE","sessionId":"s","path":"relay","state":"connected"})");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->get_if<SignalingServerMessage::SessionState>()->state,
            TransportSignalingState::Connected);
  EXPECT_EQ(relay->get_if<SignalingServerMessage::SessionState>()->path, TransportPath::Relay);

  auto error = deserialize_signaling_server_message(
      R"({"sessionId":"s","type":"ERROR","code":"C","message":"m","extra":1})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get_if<SignalingServerMessage::Error>()->code, "C");
}

TEST(SignalingServerReader, Refusals) {
  struct Case {
    const char* text;
    const char* names;
  };
  // Each row names the member or tag the failure text must contain. Role and state values are
  // matched by exact case, null is no substitute for a state, and DIRECT_CONNECTED is refused
  // because that tag belongs to clients: the peer learns of it through SESSION_STATE instead.
  const Case cases[] = {
      {R"({"type":"SESSION_READY","sessionId":"s","role":"host"})", "peerRole"},
      {R"({"type":"HEARTBEAT","sessionId":"s","sentAtMs":1})", "sequence"},
      {R"({"type":"ERROR","sessionId":"s","sessionId":"t","code":"C","message":"m"})", "sessionId"},
      {R"({"type":"ERROR","type":"ERROR","sessionId":"s","code":"C","message":"m"})", "type"},
      {R"({"type":"DIRECT_CONNECTED","sessionId":"s"})", "DIRECT_CONNECTED"},
      {R"({"type":"SESSION_READY","sessionId":"s","role":"Host","peerRole":"controller"})", "role"},
      {R"({"type":"SESSION_STATE","sessionId":"s","state":"Connected"})", "state"},
      {R"({"type":"SESSION_STATE","sessionId":"s","state":"connected","path":"turn"})", "path"},
      {R"({"type":"SESSION_STATE","sessionId":"s","state":null})", "state"},
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":-1})", "sentAtMs"},
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":1.5})", "sentAtMs"},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMlineIndex":65536})", "sdpMlineIndex"},
      {R"({"type":"session_ready","sessionId":"s","role":"host","peerRole":"controller"})", "session_ready"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_signaling_server_message(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.names), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
}

TEST(SignalingQuery, Decoding) {
  struct Case {
    const char* target;
    bool ok;
    const char* session_id;  // when ok
    SignalingRole role;      // when ok
    const char* message;     // when refused
  };
  // An escaped plus (%2B) gives '+', while a bare plus gives a space. A broken escape is kept as
  // text: in %2D%zz%4 only %2D decodes, giving -%zz%4. The byte FF is not valid UTF-8 and becomes
  // U+FFFD, written EF BF BD. Empty pairs and unknown keys are passed over, blanks are not
  // trimmed, and an empty sessionId still counts as present. When both fields are missing,
  // sessionId is the one reported.
  const Case cases[] = {
      {"/v1/signaling/ws?sessionId=ses_1&role=host", true, "ses_1", SignalingRole::Host, ""},
      {"/v1/signaling/ws?role=controller&sessionId=ses_1", true, "ses_1",
       SignalingRole::Controller, ""},
      {"/v1/signaling/ws?sessionId=a%2Bb&role=host", true, "a+b", SignalingRole::Host, ""},
      {"/v1/signaling/ws?sessionId=a+b&role=host", true, "a b", SignalingRole::Host, ""},
      {"/v1/signaling/ws?sessionId=%2D%zz%4&role=host", true, "-%zz%4", SignalingRole::Host, ""},
      {"/v1/signaling/ws?sessionId=%FFx&role=host", true, "\xEF\xBF\xBDx", SignalingRole::Host, ""},
      {"/v1/signaling/ws?&&sessionId=%20s%20&x=1&role=host&", true, " s ", SignalingRole::Host, ""},
      {"/v1/signaling/ws?sessionId=&role=host", true, "", SignalingRole::Host, ""},
      {"/v1/signaling/ws?sessionId=a&sessionId=b&role=host", false, "", SignalingRole::Host,
       "duplicate field `sessionId`"},
      {"/v1/signaling/ws?sessionId=a&role=host&role=host", false, "", SignalingRole::Host,
       "duplicate field `role`"},
      {"/v1/signaling/ws?sessionId=a&role=Host", false, "", SignalingRole::Host,
       "unknown variant `Host`, expected `controller` or `host`"},
      {"/v1/signaling/ws?sessionId=a", false, "", SignalingRole::Host, "missing field `role`"},
      {"/v1/signaling/ws?role=host", false, "", SignalingRole::Host,
       "missing field `sessionId`"},
      {"/v1/signaling/ws", false, "", SignalingRole::Host, "missing field `sessionId`"},
  };
  for (const auto& c : cases) {
    auto q = decode_signaling_query(c.target);
    // Stops on a mismatch, since the branches below read either the value or the error according
    // to q itself.
    ASSERT_EQ(bool(q), c.ok) << c.target;
    if (q) {
      EXPECT_EQ(q->session_id, c.session_id) << c.target;
      EXPECT_EQ(q->role, c.role) << c.target;
    } else {
      EXPECT_EQ(q.error().message(), c.message) << c.target;
    }
  }
  auto refused = decode_signaling_query("/v1/signaling/ws?sessionId=a");
  EXPECT_EQ(signaling_query_rejection_body(refused.error()),
            "Failed to deserialize query string: missing field `role`");
}

TEST(FormQuery, PairsKeepOrderSoTheFirstSessionIdCanBeTaken) {
  // Unlike the decoder above, the pair parser accepts a repeated key and leaves the choice to its
  // caller. The query starts after '?' and ends before '#', so frag is no pair; flag has no '='
  // and gets an empty value.
  auto pairs = parse_form_pairs(query_of_target("/x?sessionId=a%2Db&sessionId=c&flag#frag=1"));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"sessionId", "a-b"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"sessionId", "c"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(query_of_target("/x"), "");
  EXPECT_EQ(query_of_target("/x?"), "");
  // A truncated multi-byte sequence becomes one replacement character, and
  // the byte after it is kept.
  auto lossy = parse_form_pairs("k=%E4%B8x%C3%A9");
  ASSERT_EQ(lossy.size(), 1u);
  // E4 opens a three-byte sequence and B8 continues it, but x cannot; those two bytes collapse
  // into one U+FFFD. C3 A9 is complete and passes through.
  EXPECT_EQ(lossy[0].second, "\xEF\xBF\xBDx\xC3\xA9");
}

}  // namespace
}  // namespace crossprobe

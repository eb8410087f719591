// The controller's side against a host played by hand.
#include "handshake_harness.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace crossprobe::test {
namespace {

using CE = ControllerHandshakeError;
using Cap = RemoteCapability;

// What the scripted host read, and what it answers with.
struct Heard {
  // Both frames are handed on because an answer needs values from each: the controller's nonce is
  // in HELLO, while the secret, mode, capabilities and controller key are in PROVE.
  Msg::Hello hello;
  Msg::Prove prove;
};
using Answer = std::function<std::vector<std::string>(const Heard&)>;

struct ControllerAlone {
  // Stays empty if the controller had not finished when the run ended, so the tests assert on it
  // before looking at the handshake's own success or error.
  std::optional<ControllerResult> result;
  std::vector<std::string> received;  // what reached the scripted host, in order
};

// The scripted host reads the controller's two frames, then sends the
// answer's frames (or closes the channel when there are none). The channel is
// closed once the controller has finished, which also ends the script.
ControllerAlone run_controller_alone(Peers& s, Answer answer) {
  // Both sides run as coroutines on this one context, driven by the calling thread, so the values
  // they share by reference need no lock.
  boost::asio::io_context io;
  auto [controller_end, host_end] = make_in_memory_channel_pair(io.get_executor());
  ControllerAlone out;
  InMemoryHandshakeChannel& host = *host_end;
  InMemoryHandshakeChannel& controller = *controller_end;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<Msg> frames;
        // The script insists on two frames before it answers. A controller that waited for a reply
        // after HELLO would therefore time out, not pass.
        while (frames.size() < 2) {
          HandshakeChannelEvent e = co_await host.next_event();
          // A closed channel ends the script here. This is the path taken when the controller
          // fails before its second frame: closing its end below lets the host stop reading.
          if (e.kind != HandshakeChannelEvent::Kind::Message) co_return;
          // Recorded before parsing, so a frame that cannot be parsed still shows up in what the
          // host received.
          out.received.emplace_back(e.bytes.view());
          auto m = session_message_from_slice(e.bytes.span());
          if (!m) co_return;
          frames.push_back(std::move(*m));
        }
        // The order matters as well as the types: HELLO must be first and PROVE second, or the
        // script stops without calling the answer.
        const auto* hello = frames[0].get_if<Msg::Hello>();
        const auto* prove = frames[1].get_if<Msg::Prove>();
        if (!hello || !prove) co_return;
        auto frames_out = answer(Heard{*hello, *prove});
        // No answer at all: the host goes away.
        if (frames_out.empty()) host.close();
        for (const auto& f : frames_out) {
          co_await host.send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
        }
      },
      boost::asio::detached);
  // The key the controller is told to expect: the one set in the test peers if there is one,
  // otherwise the scripted host's real key.
  DevicePublicKey expected = s.expected_host_key.value_or(s.host_key());
  boost::asio::co_spawn(io, run_controller_handshake(controller, s.controller_context(s.host_fingerprint()), expected),
                        [&](std::exception_ptr, ControllerResult r) {
                          out.result = std::move(r);
                          controller.close();
                        });
  // Returns early once both coroutines have ended; thirty seconds is the most it will wait.
  io.run_for(30s);
  return out;
}

// Starts from honest() values, and each test case then spoils one or more fields. The key text,
// fingerprint and signer are separate so that they can disagree with each other.
struct ChallengeSpec {
  // Not owned: the identity must outlive the spec. honest() points it into the test peers, and the
  // cases with another device point it at a static identity.
  const DeviceIdentity* signer;   // whose key signs
  std::string key_text;           // hostPublicKey
  std::string fingerprint;        // hostFingerprint
  SecretBytes nonce;
  std::uint64_t seq = 1;
  DeviceSignaturePurpose purpose = DeviceSignaturePurpose::Challenge;
  bool flip_transcript = false;   // sign other bytes
};

// A CHALLENGE over what the controller actually sent.
std::string make_challenge(const Peers& s, const Heard& heard, const ChallengeSpec& c) {
  auto nonce = base64url::decode(heard.hello.nonce.view()).value();
  auto secret = base64url::decode(heard.prove.one_time_secret.view()).value();
  const std::string host_fp = s.host_fingerprint();  // the input refers to it
  auto input = prepare_prove_transcript(heard.prove.session_id, nonce.span(), secret.span(),
                                        heard.prove.authentication == HandshakeAuthentication::ManualApproval,
                                        heard.prove.requested_mode, heard.prove.requested_capabilities,
                                        heard.prove.controller_public_key, heard.prove.controller_fingerprint,
                                        host_fp)
                   .value();
  Msg::Challenge ch;
  ch.session_id = s.session_id;
  ch.seq = c.seq;
  ch.host_nonce = base64url::encode_secret(c.nonce.span());
  ch.host_public_key = c.key_text;
  ch.host_fingerprint = c.fingerprint;
  // Uses the sequence number of the frame itself, so a challenge with seq 2 has a signature over 2
  // and is refused for its number alone. A 0 would be raised to 1 here, while the frame would
  // still carry 0.
  auto ci = prepare_challenge_transcript(input, std::max<std::uint64_t>(c.seq, 1), c.nonce.span(), c.key_text,
                                         c.fingerprint);
  if (ci) {
    SecretBytes t = build_challenge_transcript(*ci);
    // Flips one bit after the transcript is built. The fields in the frame stay honest, and the
    // signature check is left as the one thing that can fail.
    if (c.flip_transcript) t[t.size() - 1] ^= 1;
    ch.signature = sign_device_payload(*c.signer, c.purpose, t.span()).value();
  } else {
    // Taken when the transcript builder refuses the values, such as a host nonce of 257 bytes. The
    // filler is not empty, since an empty signature has an error of its own and would hide the one
    // under test.
    ch.signature = std::string(86, 'A');
  }
  return text_of(Msg(std::move(ch)));
}

ChallengeSpec honest(const Peers& s) {
  // The members not listed keep their defaults: seq 1, the Challenge purpose and an unaltered
  // transcript.
  return {&s.host_identity, encode_identity_public_key(s.host_identity), s.host_fingerprint(), s.host_nonce};
}

// An empty session argument means the peers' own session, so callers name one only to send the
// wrong one.
std::string reject(const Peers& s, std::string code, std::uint64_t seq = 1, std::string session = {}) {
  Msg::Reject r;
  r.session_id = session.empty() ? s.session_id : session;
  r.seq = seq;
  r.reason_code = std::move(code);
  return text_of(Msg(std::move(r)));
}

TEST(ControllerHandshake, PassesOnAnHonestChallengeAndSendsHelloThenProve) {
  Peers s;
  // Copied before the run, which takes the peers by a reference it may change. The expected key is
  // then worked out from the values as they were at the start.
  const SecretBytes secret = s.controller_secret, nonce = s.controller_nonce, host_nonce = s.host_nonce;
  const std::string session = s.session_id;
  ControllerAlone run = run_controller_alone(s, [&](const Heard& h) {
    return std::vector<std::string>{make_challenge(s, h, honest(s))};
  });
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().debug();
  // Derives the key here from the secret, both nonces and the session id, so the controller's
  // result is compared with a separate computation and not just checked for being there.
  auto expected = derive_authorization_key(secret.span(), nonce.span(), host_nonce.span(), session).value();
  EXPECT_TRUE(run.result->value().authorization_key.equals(expected.span()));
  // Both frames left before any answer: the script answers only after two.
  ASSERT_EQ(run.received.size(), 2u);
  Msg hello = read_frame(run.received[0]);
  Msg prove = read_frame(run.received[1]);
  ASSERT_TRUE(hello.is<Msg::Hello>());
  ASSERT_TRUE(prove.is<Msg::Prove>());
  EXPECT_EQ(hello.get_if<Msg::Hello>()->seq, 1u);
  EXPECT_EQ(hello.get_if<Msg::Hello>()->protocol_version, 1u);
  EXPECT_EQ(prove.get_if<Msg::Prove>()->seq, 2u);
  EXPECT_EQ(prove.get_if<Msg::Prove>()->requested_capabilities, capabilities_for_mode(SessionMode::RequestControl, true));
  // The secret travels as base64url text, so it is decoded before it is compared with the
  // original.
  EXPECT_EQ(base64url::decode(prove.get_if<Msg::Prove>()->one_time_secret.view())->view(), kOneTimeSecretText);
}

// Reason codes are matched exactly: the upper-case form and the empty one fall back to the general
// authentication rejection. The last two rows use a code that is otherwise understood, to show
// that a wrong sequence number or session is reported ahead of the reason.
TEST(ControllerHandshake, RejectReasons) {
  struct Case {
    std::string code;
    std::uint64_t seq;
    std::string session;
    CE::Code expected;
  } cases[] = {
      {"invalid_one_time_password", 1, "", CE::RemoteOneTimePasswordRejected},
      {"protocol_version_mismatch", 1, "", CE::RemoteProtocolMismatch},
      {"authentication_unavailable", 1, "", CE::RemoteAuthenticationUnavailable},
      {"host_rejected", 1, "", CE::RemoteApprovalRejected},
      {"approval_unavailable", 1, "", CE::RemoteApprovalUnavailable},
      {"authentication_failed", 1, "", CE::RemoteAuthenticationRejected},
      {"HOST_REJECTED", 1, "", CE::RemoteAuthenticationRejected},
      {"", 1, "", CE::RemoteAuthenticationRejected},
      {"host_rejected", 2, "", CE::InvalidChallengeSequence},
      {"host_rejected", 1, "session-other", CE::WrongSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " seq " + std::to_string(c.seq) + " " + c.session);
    Peers s;
    ControllerAlone run = run_controller_alone(
        s, [&](const Heard&) { return std::vector<std::string>{reject(s, c.code, c.seq, c.session)}; });
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    // Compares the code alone, as the table holds codes and not whole error values.
    EXPECT_EQ(run.result->error().code, c.expected);
  }
}

TEST(ControllerHandshake, ChallengeChecks) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Peers&, const Heard&)> answer;
    std::optional<CE> expected;  // none: passes
  };
  // Edits the spec before signing, so the signature covers the altered values. The edited helper
  // below changes the finished text instead, after signing.
  auto challenge = [](std::function<void(const Peers&, ChallengeSpec&)> edit) {
    return [edit](const Peers& s, const Heard& h) {
      ChallengeSpec c = honest(s);
      edit(s, c);
      return std::vector<std::string>{make_challenge(s, h, c)};
    };
  };
  auto raw = [](std::function<std::string(const Peers&, const Heard&)> f) {
    return [f](const Peers& s, const Heard& h) { return std::vector<std::string>{f(s, h)}; };
  };
  auto edited = [](std::function<void(std::string&)> f) {
    return [f](const Peers& s, const Heard& h) {
      std::string t = make_challenge(s, h, honest(s));
      f(t);
      return std::vector<std::string>{t};
    };
  };
  // Static, so the lambdas in the table can use it without a capture and the signer pointer stays
  // valid for all cases.
  static const DeviceIdentity other = fresh_identity();
  const Case cases[] = {
      {"another device, its own key and fingerprint",
       challenge([](const Peers&, ChallengeSpec& c) {
         c.signer = &other;
         c.key_text = encode_identity_public_key(other);
         c.fingerprint = other.fingerprint();
       }),
       CE::UnexpectedHost},
      {"ticket's fingerprint with another device's key",
       challenge([](const Peers&, ChallengeSpec& c) {
         // The fingerprint stays that of the expected host, so this gets past the check that stops
         // the row above. It then fails because the key does not match that fingerprint.
         c.signer = &other;
         c.key_text = encode_identity_public_key(other);
       }),
       CE::handshake_signature(HandshakeProofError::device_signature(DeviceSignatureError::FingerprintMismatch))},
      {"signature over other bytes", challenge([](const Peers&, ChallengeSpec& c) { c.flip_transcript = true; }),
       CE::InvalidChallengeSignature},
      {"signature made for the proof purpose",
       challenge([](const Peers&, ChallengeSpec& c) { c.purpose = DeviceSignaturePurpose::Proof; }),
       CE::InvalidChallengeSignature},
      {"seq 2", challenge([](const Peers&, ChallengeSpec& c) { c.seq = 2; }), CE::InvalidChallengeSequence},
      {"host nonce of 15 bytes", challenge([](const Peers&, ChallengeSpec& c) { c.nonce = SecretBytes(15); }),
       CE::InvalidHostNonce},
      {"host nonce of 16 bytes", challenge([](const Peers&, ChallengeSpec& c) { c.nonce = SecretBytes(16); }),
       std::nullopt},
      {"host nonce of 256 bytes", challenge([](const Peers&, ChallengeSpec& c) { c.nonce = SecretBytes(256); }),
       std::nullopt},
      {"host nonce of 257 bytes", challenge([](const Peers&, ChallengeSpec& c) { c.nonce = SecretBytes(257); }),
       CE::handshake_signature(HandshakeProofError::InvalidHostNonce)},
      {"another session", edited([](std::string& t) { t.replace(t.find("session-abc"), 11, "session-xyz"); }),
       CE::WrongSession},
      {"padded host nonce",
       edited([](std::string& t) {
         // Skips the 13 characters of "hostNonce":" with its quotes and colon, to land on the
         // first character of the value. The next quote from there closes it, and the padding goes
         // in just before that quote.
         auto at = t.find("\"hostNonce\":\"") + 13;
         t.insert(t.find('"', at), 1, '=');
       }),
       CE::InvalidHostNonce},
      {"empty signature beats a malformed nonce",
       edited([](std::string& t) {
         auto at = t.find("\"signature\":\"") + 13;
         // Cuts the value down to nothing but leaves the field in place. The ! put into the nonce
         // below is no base64url character, so the frame has two faults and the expected error
         // shows which is looked at first.
         t.erase(at, t.find('"', at) - at);
         at = t.find("\"hostNonce\":\"") + 13;
         t.insert(at, 1, '!');
       }),
       CE::MissingChallengeSignature},
      {"a DECISION",
       raw([](const Peers& s, const Heard&) {
         // A well-formed message of the wrong kind for this step: it is refused for its type,
         // before its filler signature could matter.
         Msg::Decision d;
         d.session_id = s.session_id;
         d.seq = 1;
         d.approved = true;
         d.granted_capabilities = {Cap::ViewScreen};
         d.signature = std::string(86, 'A');
         return text_of(Msg(std::move(d)));
       }),
       CE::UnexpectedMessage},
      {"its own HELLO echoed", raw([](const Peers&, const Heard& h) { return text_of(Msg(Msg::Hello(h.hello))); }),
       CE::UnexpectedMessage},
      {"not JSON", raw([](const Peers&, const Heard&) { return std::string("CHALLENGE"); }), CE::InvalidPayload},
      {"empty frame", raw([](const Peers&, const Heard&) { return std::string(); }), CE::EmptyPayload},
      {"8192 bytes", edited([](std::string& t) {
         // Removes the closing brace, adds a pad field and closes the object again at an exact
         // size. From 700 bytes: 699 after the cut, 707 with the field's opening, then 7483
         // letters and the last two characters make 8192. That the case passes shows the limit
         // itself is allowed and the extra field is ignored.
         t.pop_back();
         t += ",\"pad\":\"";
         t += std::string(8192 - t.size() - 2, 'p');
         t += "\"}";
       }),
       std::nullopt},
      {"8193 bytes", edited([](std::string& t) {
         t.pop_back();
         t += ",\"pad\":\"";
         // One letter more than in the row above, which takes the frame just over the limit; the
         // error reports both the size and the limit.
         t += std::string(8193 - t.size() - 2, 'p');
         t += "\"}";
       }),
       CE::payload_too_large(8193, 8192)},
      {"channel closed instead of an answer", [](const Peers&, const Heard&) { return std::vector<std::string>{}; },
       CE::ChannelUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New peers for each case, so nothing a run changes in them carries over to the next.
    Peers s;
    ControllerAlone run = run_controller_alone(s, [&](const Heard& h) { return c.answer(s, h); });
    ASSERT_TRUE(run.result);
    if (c.expected) {
      ASSERT_FALSE(*run.result);
      // Compares the whole error, including any sizes or nested cause it carries, not just its
      // code.
      EXPECT_EQ(run.result->error(), *c.expected);
    } else {
      EXPECT_TRUE(*run.result) << run.result->error().debug();
    }
  }
}

TEST(ControllerHandshake, SilentHostTimesOut) {
  Peers s;
  s.controller_timeout = 200ms;
  boost::asio::io_context io;
  // The host's end is kept but never read, written or closed, so the controller's own timer is the
  // one thing that can end the handshake.
  auto [controller_end, host_end] = make_in_memory_channel_pair(io.get_executor());
  auto future = boost::asio::co_spawn(
      io, run_controller_handshake(*controller_end, s.controller_context(s.host_fingerprint()), s.host_key()),
      boost::asio::use_future);
  io.run_for(30s);
  // Polls without waiting: nothing drives the context after run_for, so a result that is not here
  // by now would never come.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CE::Timeout);
  EXPECT_EQ(r.error().display(), "握手执行超时，未收到被控端响应；请确认被控端保持在线并检查双方网络");
}

TEST(ControllerHandshake, ZeroTimeoutAndOversizedHelloSendNothing) {
  for (bool zero : {true, false}) {
    SCOPED_TRACE(zero ? "zero time-out" : "HELLO over 8192 bytes");
    Peers s;
    if (zero) {
      s.controller_timeout = HandshakeDuration::zero();
    } else {
      // In base64url 7000 bytes become 9334 characters, which alone puts HELLO over 8192.
      s.controller_nonce = SecretBytes(7000);  // the context asks only for 16 or more
    }
    // The answer is never asked for, since the script stops when the channel closes before two
    // frames have arrived.
    ControllerAlone run = run_controller_alone(s, [](const Heard&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    if (zero) {
      EXPECT_EQ(run.result->error(), CE::InvalidTimeout);
    } else {
      EXPECT_EQ(run.result->error().code, CE::PayloadTooLarge);
      // Checked as a lower bound, because the exact size also depends on the other fields of
      // HELLO.
      EXPECT_GT(run.result->error().actual, 8192u);
      EXPECT_EQ(run.result->error().max, 8192u);
    }
    EXPECT_TRUE(run.received.empty());
  }
}

TEST(ControllerHandshake, NonceTooLongForTheTranscriptFailsAfterHello) {
  Peers s;
  // Encoded, 300 bytes are 400 characters, so HELLO is well within the frame limit and goes out.
  // The transcript that PROVE needs refuses the nonce, and the handshake ends after that one
  // frame.
  s.controller_nonce = SecretBytes(300);
  ControllerAlone run = run_controller_alone(s, [](const Heard&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error(), CE::handshake_signature(HandshakeProofError::InvalidControllerNonce));
  ASSERT_EQ(run.received.size(), 1u);
  EXPECT_TRUE(read_frame(run.received[0]).is<Msg::Hello>());
}

// Each case takes a full set of valid fields and breaks something in it. The first row breaks two,
// the session id and the nonce, and expects the session id to be reported.
TEST(ControllerHandshake, ContextChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ControllerHandshakeContextFields&)> edit;
    CE expected;
  } cases[] = {
      {"session id empty, nonce short", [](auto& f) { f.session_id.clear(); f.controller_nonce = SecretBytes(3); },
       CE::InvalidSessionId},
      {"controller fingerprint with a blank", [](auto& f) { f.controller_fingerprint += " "; },
       CE::InvalidControllerFingerprint},
      {"host fingerprint of 257 bytes", [](auto& f) { f.host_fingerprint.assign(257, 'h'); },
       CE::InvalidHostFingerprint},
      {"identity of another device", [](auto& f) { f.identity = fresh_identity(); }, CE::ControllerIdentityMismatch},
      {"nonce of 15 bytes", [](auto& f) { f.controller_nonce = SecretBytes(15); },
       CE::too_short(CE::ControllerNonceTooShort, 16)},
      {"secret of 15 bytes", [](auto& f) { f.secret = SecretBytes(15); }, CE::too_short(CE::SecretTooShort, 16)},
      {"no view_screen", [](auto& f) { f.capabilities = {Cap::DisplaySelect}; }, CE::ViewCapabilityRequired},
  };
  for (const auto& c : cases) {
    DeviceIdentity id = fresh_identity();
    // Read before the identity is moved into the fields below. The two must belong together, or
    // every case would risk the identity mismatch error instead of its own.
    std::string fp = id.fingerprint();
    ControllerHandshakeContextFields fields{
        .session_id = "session-1",
        .controller_fingerprint = fp,
        .host_fingerprint = "ed25519-sha256:host",
        .capabilities = {Cap::ViewScreen},
        .controller_nonce = SecretBytes(16),
        .secret = SecretBytes(16),
        .identity = std::move(id),
        .authentication = HandshakeAuthentication::Password,
        .mode = SessionMode::RequestControl,
        .timeout = 1s,
    };
    c.edit(fields);
    auto r = controller_handshake_context_new(std::move(fields));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  EXPECT_EQ(CE::too_short(CE::ControllerNonceTooShort, 16).display(), "Controller nonce 不得少于 16 字节");
  EXPECT_EQ(CE::too_short(CE::ControllerNonceTooShort, 16).debug(), "ControllerNonceTooShort { minimum: 16 }");
}

}  // namespace
}  // namespace crossprobe::test

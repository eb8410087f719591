// The host's checks, one by one, against frames written by hand.
#include "handshake_harness.hpp"

#include <gtest/gtest.h>

namespace crossprobe::test {
namespace {

using HE = HostHandshakeError;
using Cap = RemoteCapability;

// Values the host refuses or accepts; each case edits the peers or the frames.
struct Frames {
  // The messages stay as structs until the events are built, so a case can change one field and
  // leave the rest alone; both() turns the edited values into text afterwards.
  Msg::Hello hello;
  Msg::Prove prove;
};

// A case picks its moment. What configure changes is already in place when the frames are built
// and signed, so the PROVE is consistent with it. What edit changes comes after signing, so the
// signature no longer fits unless the case builds a new PROVE.
struct Case {
  const char* name;
  std::function<void(Peers&)> configure;     // before the frames are built
  std::function<void(Peers&, Frames&)> edit;  // after; may re-sign
  std::function<std::vector<HandshakeChannelEvent>(const Frames&)> events;
  std::optional<HE> error;  // none: the host passes
  std::optional<std::string_view> reject;
};

// The default script: a HELLO, then a PROVE. Both are queued before the host runs, so the PROVE
// does not wait for the host's CHALLENGE and has to be made in advance.
std::vector<HandshakeChannelEvent> both(const Frames& f) {
  std::vector<HandshakeChannelEvent> v;
  v.push_back(frame_event(text_of(f.hello)));
  v.push_back(frame_event(text_of(f.prove)));
  return v;
}


// Runs each case with new Peers, so an edit cannot leak into the next case. The order is
// configure, build the frames, edit, make the events, run the host; moving configure below the
// frames would turn its cases into tampering cases.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers s;
    s.host_timeout = 2s;
    if (c.configure) c.configure(s);
    // Read after configure and before make_prove, because the PROVE is signed for this
    // fingerprint.
    const std::string host_fp = s.host_fingerprint();
    Frames f{make_hello(s), make_prove(s, host_fp)};
    if (c.edit) c.edit(s, f);
    auto events = c.events ? c.events(f) : both(f);
    HostAlone run = run_host_alone(s, std::move(events));
    // Two layers are checked. The outer optional tells whether the host finished at all, the inner
    // result whether it accepted, so a host that hangs is reported apart from one that refuses.
    ASSERT_TRUE(run.result) << "the host did not finish";
    if (c.error) {
      ASSERT_FALSE(*run.result);
      EXPECT_EQ(run.result->error(), *c.error) << run.result->error().debug();
      // The error kept on the host and the reason sent to the controller are compared separately.
      // Many different local errors share one reason on the wire.
      EXPECT_EQ(reject_reason_of(run.sent), c.reject);
    } else {
      ASSERT_TRUE(*run.result) << run.result->error().debug();
      ASSERT_EQ(run.sent.size(), 1u);
      EXPECT_TRUE(read_frame(run.sent[0]).is<Msg::Challenge>());
    }
    // Holds for both outcomes: a host that passes has sent its CHALLENGE and nothing else, and one
    // that refuses sends no second frame.
    EXPECT_LE(run.sent.size(), 1u);
  }
}

// The general reason put on the wire for most refusals below. A new check that answers with a more
// specific text would tell the controller which check failed.
constexpr std::string_view kFailed = "authentication_failed";

TEST(HostHandshake, HelloChecks) {
  // Replaces the nonce text in the HELLO only. The PROVE was built earlier with the unchanged
  // nonce, so these cases depend on the host judging the HELLO before it looks at the PROVE.
  auto nonce_text = [](std::string text) {
    return [text](Peers&, Frames& f) { f.hello.nonce = SecretString(text); };
  };
  std::string canonical16(22, 'A');  // 16 zero bytes
  // 22 characters carry 132 bits and 16 bytes need 128, so the last character has 4 bits that must
  // be zero. Setting one gives a second spelling of the same bytes, which the host has to refuse.
  std::string bad_bits = with_unused_bit_set(canonical16);
  // The nonce limits are 16 and 256 bytes inclusive. Twenty 'A's are 120 bits, which is 15 bytes
  // and one too few; 257 encoded bytes are one too many. The 256-byte case sets the nonce in
  // configure instead, so that HELLO and PROVE agree and the host can pass.
  run_cases({
      {"first frame is a PROVE", {}, {},
       [](const Frames& f) {
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event(text_of(f.prove)));
         v.push_back(frame_event(text_of(f.hello)));
         return v;
       },
       HE::ExpectedHello, kFailed},
      {"protocol version 2", {}, [](Peers&, Frames& f) { f.hello.protocol_version = 2; }, {},
       HE::InvalidProtocolVersion, "protocol_version_mismatch"},
      {"another session", {}, [](Peers&, Frames& f) { f.hello.session_id = "session-other"; }, {},
       HE::WrongHelloSession, kFailed},
      {"seq 2", {}, [](Peers&, Frames& f) { f.hello.seq = 2; }, {}, HE::InvalidHelloSequence, kFailed},
      {"another controller", {}, [](Peers&, Frames& f) { f.hello.device_fingerprint = fresh_identity().fingerprint(); },
       {}, HE::UnexpectedHelloController, kFailed},
      {"nonce of 15 bytes", {}, nonce_text(std::string(20, 'A')), {}, HE::InvalidControllerNonce, kFailed},
      {"nonce of 257 bytes", {}, nonce_text(base64url::encode(std::vector<std::uint8_t>(257, 7))), {},
       HE::InvalidControllerNonce, kFailed},
      {"nonce with padding", {}, nonce_text(canonical16 + "=="), {}, HE::InvalidControllerNonce, kFailed},
      {"nonce with unused bits set", {}, nonce_text(bad_bits), {}, HE::InvalidControllerNonce, kFailed},
      {"nonce in the standard alphabet", {}, nonce_text(std::string(21, 'A') + "+"), {}, HE::InvalidControllerNonce,
       kFailed},
      {"nonce of 256 bytes", [](Peers& s) { s.controller_nonce = SecretBytes(std::vector<std::uint8_t>(256, 9)); }, {},
       {}, std::nullopt, std::nullopt},
      {"not JSON", {}, {}, [](const Frames&) {
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event("{\"type\":\"HELLO\""));
         return v;
       },
       HE::InvalidPayload, kFailed},
      {"tag in lower case", {}, {}, [](const Frames& f) {
         // The replacement hits the first "HELLO" in the text, and replace would throw if there
         // were none. The result is still valid JSON, so the refusal comes from the tag being
         // matched case by case.
         std::string t = text_of(f.hello);
         t.replace(t.find("HELLO"), 5, "hello");
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event(t));
         return v;
       },
       HE::InvalidPayload, kFailed},
  });
}

TEST(HostHandshake, FrameSizes) {
  // A HELLO padded with an unknown key to an exact length.
  auto padded_hello = [](std::size_t length) {
    // Builds a HELLO that is still valid JSON at an exact length, so the size limit is the one
    // thing that differs between 8192 and 8193. It also shows that an unknown key does not make
    // the host refuse.
    return [length](const Frames& f) {
      std::string t = text_of(f.hello);
      t.pop_back();  // the closing brace
      t += ",\"pad\":\"";
      // The 2 keeps room for the closing quote and brace. If t has 300 bytes here and length is
      // 8192, 7890 fill bytes bring it to 8190 and the last two to 8192. The length must be at
      // least t.size() + 2, or the unsigned subtraction wraps.
      t += std::string(length - t.size() - 2, 'p');
      t += "\"}";
      std::vector<HandshakeChannelEvent> v;
      v.push_back(frame_event(t));
      v.push_back(frame_event(text_of(f.prove)));
      return v;
    };
  };
  run_cases({
      {"empty frame", {}, {}, [](const Frames&) {
         std::vector<HandshakeChannelEvent> v;
         v.push_back(HandshakeChannelEvent::message(SecretBytes()));
         return v;
       },
       HE::EmptyPayload, kFailed},
      {"8192 bytes", {}, {}, padded_hello(8192), std::nullopt, std::nullopt},
      {"8193 bytes", {}, {}, padded_hello(8193), HE::payload_too_large(8193, 8192), kFailed},
  });
  // The first argument is the actual size and the second the limit. The displayed text puts the
  // limit first, the debug text the actual size, so swapped arguments would show in both.
  EXPECT_EQ(HE::payload_too_large(8193, 8192).display(), "握手消息超过 8192 字节: 8193");
  EXPECT_EQ(HE::payload_too_large(8193, 8192).debug(), "PayloadTooLarge { actual: 8193, max: 8192 }");
}

TEST(HostHandshake, ProveChecks) {
  // The cases that change the session or the controller fingerprint do not sign again, yet they
  // expect the error of that field and not a signature error. This pins the order: the fields of
  // the PROVE are compared before its signature is verified.
  run_cases({
      {"another session", {}, [](Peers&, Frames& f) { f.prove.session_id = "session-other"; }, {},
       HE::WrongProveSession, kFailed},
      {"seq 1", {}, [](Peers&, Frames& f) { f.prove.seq = 1; }, {}, HE::InvalidProveSequence, kFailed},
      {"another controller", {}, [](Peers&, Frames& f) { f.prove.controller_fingerprint = fresh_identity().fingerprint(); },
       {}, HE::UnexpectedProveController, kFailed},
      {"HELLO is not followed by PROVE", {}, {}, [](const Frames& f) {
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event(text_of(f.hello)));
         v.push_back(frame_event(text_of(f.hello)));
         return v;
       },
       HE::ExpectedProve, kFailed},
      {"empty signature beats an undecodable secret", {},
       [](Peers&, Frames& f) {
         // Two faults at once. The expected MissingProveSignature shows that the form of the
         // signature is looked at before the secret is decoded.
         f.prove.signature.clear();
         f.prove.one_time_secret = SecretString("!!!");
       },
       {}, HE::MissingProveSignature, kFailed},
      {"signature of 2049 bytes", {}, [](Peers&, Frames& f) { f.prove.signature = std::string(2049, 'A'); }, {},
       HE::MissingProveSignature, kFailed},
      {"signature holding a blank", {}, [](Peers&, Frames& f) { f.prove.signature[10] = ' '; }, {},
       HE::MissingProveSignature, kFailed},
      {"unparsable key", {}, [](Peers&, Frames& f) { f.prove.controller_public_key += "="; }, {},
       HE::device_signature(DeviceSignatureError::InvalidPublicKey), kFailed},
      {"key of another device", {},
       [](Peers&, Frames& f) { f.prove.controller_public_key = encode_identity_public_key(fresh_identity()); }, {},
       HE::device_signature(DeviceSignatureError::FingerprintMismatch), kFailed},
      {"signature made for another host", {},
       [](Peers& s, Frames& f) { f.prove = make_prove(s, fresh_identity().fingerprint()); }, {},
       HE::handshake_signature(HandshakeProofError::device_signature(DeviceSignatureError::InvalidSignature)),
       kFailed},
      {"signature over another secret", {},
       [](Peers& s, Frames& f) {
         // A copy, because f.prove is replaced below and a view into the old secret would dangle.
         std::string presented(f.prove.one_time_secret.view());
         SecretBytes real = s.controller_secret;
         // One flipped bit makes the new PROVE sign a different secret. The correct secret text is
         // then put back, so the frame presents what the host expects under a signature that does
         // not cover it. The controller secret is restored at the end, before the host runs with
         // these peers.
         s.controller_secret[5] ^= 1;
         f.prove = make_prove(s, s.host_fingerprint());
         f.prove.one_time_secret = SecretString(presented);
         s.controller_secret = real;
       },
       {},
       HE::handshake_signature(HandshakeProofError::device_signature(DeviceSignatureError::InvalidSignature)),
       kFailed},
      {"channel error while waiting", {}, {}, [](const Frames& f) {
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event(text_of(f.hello)));
         v.push_back(HandshakeChannelEvent::error());
         return v;
       },
       HE::ChannelUnavailable, kFailed},
      {"other channel events are skipped", {}, {}, [](const Frames& f) {
         std::vector<HandshakeChannelEvent> v;
         // An unrelated event is placed before each frame, so skipping is tested both while the
         // host waits for the HELLO and while it waits for the PROVE.
         v.push_back(HandshakeChannelEvent::other());
         v.push_back(frame_event(text_of(f.hello)));
         v.push_back(HandshakeChannelEvent::other());
         v.push_back(frame_event(text_of(f.prove)));
         return v;
       },
       std::nullopt, std::nullopt},
  });
  // Each layer puts its own prefix before the text of the error it wraps, while debug() nests the
  // names in parentheses.
  EXPECT_EQ(HE::device_signature(DeviceSignatureError::InvalidPublicKey).display(),
            "设备签名密钥无效: 设备签名公钥格式无效");
  EXPECT_EQ(HE::handshake_signature(HandshakeProofError::device_signature(DeviceSignatureError::InvalidSignature))
                .debug(),
            "HandshakeSignature(DeviceSignature(InvalidSignature))");
}

TEST(HostHandshake, CapabilitiesAreComparedAsSetsWithoutRepeats) {
  // Used as configure, so the list is in place before signing and the capability comparison, not
  // the signature, decides the case.
  auto request = [](std::vector<Cap> caps) {
    return [caps](Peers& s) { s.controller_capabilities = caps; };
  };
  const std::vector<Cap> all = capabilities_for_mode(SessionMode::RequestControl, true);
  // The repeated list has six entries but the same five distinct capabilities as the accepted one.
  // The signed transcript folds repeats, so the signature cannot tell the two lists apart, and the
  // host has to refuse the repeat itself.
  run_cases({
      {"same set, other order",
       request({Cap::ClipboardWrite, Cap::KeyboardMouse, Cap::ViewScreen, Cap::ClipboardRead, Cap::DisplaySelect}), {},
       {}, std::nullopt, std::nullopt},
      {"a repeat",
       request({Cap::ViewScreen, Cap::ViewScreen, Cap::DisplaySelect, Cap::KeyboardMouse, Cap::ClipboardRead,
                Cap::ClipboardWrite}),
       {}, {}, HE::UnexpectedCapabilities, kFailed},
      {"one missing", request({Cap::ViewScreen, Cap::DisplaySelect, Cap::KeyboardMouse, Cap::ClipboardRead}), {}, {},
       HE::UnexpectedCapabilities, kFailed},
      {"one beyond the ticket",
       [](Peers& s) { s.host_capabilities = capabilities_for_mode(SessionMode::RequestControl, false); }, {}, {},
       HE::UnexpectedCapabilities, kFailed},
  });
}

TEST(HostHandshake, PresentedSecret) {
  // Swaps only the presented text after signing. Both uses give text that is not canonical
  // base64url, and the host reports it as a wrong password, not as a malformed frame.
  auto secret_text = [](std::string text) {
    return [text](Peers&, Frames& f) { f.prove.one_time_secret = SecretString(text); };
  };
  std::string canonical = base64url::encode(SecretBytes::from_text(kOneTimeSecretText).span());
  std::string bad_bits = with_unused_bit_set(canonical);  // 43 characters: 2 unused bits
  // Length and value are refused differently. 15 and 1025 bytes lie outside the 16 to 1024 range
  // and give SecretInvalid with the general reason. A secret of allowed length with one flipped
  // bit, signed properly by the controller, reaches the password check and gets
  // invalid_one_time_password.
  run_cases({
      {"15 bytes", [](Peers& s) { s.controller_secret.resize(15); }, {}, {}, HE::SecretInvalid, kFailed},
      {"1025 bytes", [](Peers& s) { s.controller_secret = SecretBytes(std::vector<std::uint8_t>(1025, 3)); }, {}, {},
       HE::SecretInvalid, kFailed},
      {"padded", {}, secret_text(canonical + "="), {}, HE::InvalidOneTimeSecret, "invalid_one_time_password"},
      {"unused bits set", {}, secret_text(bad_bits), {}, HE::InvalidOneTimeSecret, "invalid_one_time_password"},
      {"wrong 32 bytes", [](Peers& s) { s.controller_secret[31] ^= 1; }, {}, {}, HE::InvalidOneTimeSecret,
       "invalid_one_time_password"},
      {"1024 bytes the verifier accepts",
       [](Peers& s) {
         s.controller_secret = SecretBytes(std::vector<std::uint8_t>(1024, 3));
         // Both sides must hold the new secret for the host to pass, since this case tests the
         // upper length limit and not a mismatch.
         s.host_secret = s.controller_secret;
       },
       {}, {}, std::nullopt, std::nullopt},
  });
}

TEST(HostHandshake, CredentialHooks) {
  // Switches host and controller together. If only one side changed, the run would stop at
  // UnexpectedMode, as the first two cases show, and the answer of the approval would not matter.
  auto manual_host = [](ScriptedApproval::Answer answer) {
    return [answer](Peers& s) {
      s.host_authentication = s.controller_authentication = HandshakeAuthentication::ManualApproval;
      s.approval = std::make_shared<ScriptedApproval>(answer);
    };
  };
  run_cases({
      {"manual host, password PROVE",
       [](Peers& s) {
         // The controller keeps the password mode. The approval would say yes, so the refusal
         // shows that a mode mismatch is not rescued by it.
         s.host_authentication = HandshakeAuthentication::ManualApproval;
         s.approval = std::make_shared<ScriptedApproval>(ScriptedApproval::Answer::Approve);
       },
       {}, {}, HE::UnexpectedMode, kFailed},
      {"password host, manual PROVE",
       [](Peers& s) { s.controller_authentication = HandshakeAuthentication::ManualApproval; }, {}, {},
       HE::UnexpectedMode, kFailed},
      {"approval refused", manual_host(ScriptedApproval::Answer::Refuse), {}, {}, HE::ConnectionApprovalRejected,
       "host_rejected"},
      {"no approval handler",
       [](Peers& s) { s.host_authentication = s.controller_authentication = HandshakeAuthentication::ManualApproval; },
       {}, {}, HE::ConnectionApprovalUnavailable, "approval_unavailable"},
      {"verifier unavailable",
       [](Peers& s) {
         s.verifier = std::make_shared<FunctionVerifier>([](auto) { return SecretVerdict::Unavailable; });
       },
       {}, {}, HE::SecretVerifierUnavailable, "authentication_unavailable"},
      {"verifier fails abnormally",
       [](Peers& s) {
         // An exception from the verifier must end in the same error and the same reason as the
         // Unavailable verdict, and must not leave the handshake as an exception.
         s.verifier = std::make_shared<FunctionVerifier>(
             [](auto) -> SecretVerdict { throw std::runtime_error("verifier crashed"); });
       },
       {}, {}, HE::SecretVerifierUnavailable, "authentication_unavailable"},
      {"silence after HELLO", [](Peers& s) { s.host_timeout = 200ms; }, {},
       [](const Frames& f) {
         // No event follows the HELLO and the channel stays open, so only the deadline can end
         // this run. Its 200 ms replace the 2 s of run_cases to keep the test short.
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event(text_of(f.hello)));
         return v;
       },
       HE::Timeout, kFailed},
      {"channel ends while waiting", {}, {}, [](const Frames& f) {
         std::vector<HandshakeChannelEvent> v;
         v.push_back(frame_event(text_of(f.hello)));
         // A closed channel is reported as ChannelUnavailable, not as Timeout, although in both
         // cases the PROVE never arrives.
         v.push_back(HandshakeChannelEvent::closed());
         return v;
       },
       HE::ChannelUnavailable, kFailed},
  });
}

TEST(HostHandshake, ZeroTimeoutSendsNothing) {
  Peers s;
  // A zero timeout is refused before any frame goes out. Even the usual reject is left out, so the
  // controller gets no answer.
  s.host_timeout = HandshakeDuration::zero();
  Frames f{make_hello(s), make_prove(s, s.host_fingerprint())};
  HostAlone run = run_host_alone(s, both(f));
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error(), HE::InvalidTimeout);
  EXPECT_TRUE(run.sent.empty());
}

TEST(HostHandshake, PendingApprovalIsAbandonedAtTheDeadline) {
  Peers s;
  s.host_timeout = 200ms;
  s.host_authentication = s.controller_authentication = HandshakeAuthentication::ManualApproval;
  // The test keeps its own pointer to the handler, so it can look at the cancel flag and the
  // recorded requests after the host is done.
  auto approval = std::make_shared<ScriptedApproval>(ScriptedApproval::Answer::Never);
  s.approval = approval;
  Frames f{make_hello(s), make_prove(s, s.host_fingerprint())};
  HostAlone run = run_host_alone(s, both(f));
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error(), HE::Timeout);
  EXPECT_EQ(reject_reason_of(run.sent), kFailed);
  EXPECT_TRUE(approval->cancelled.load());
  std::lock_guard lock(approval->mutex);
  // The handler was asked once, with the mode and the capability list the controller had sent. A
  // timed-out approval is not asked again.
  ASSERT_EQ(approval->requests.size(), 1u);
  EXPECT_EQ(approval->requests[0].requested_mode, SessionMode::RequestControl);
  EXPECT_EQ(approval->requests[0].requested_capabilities, s.controller_capabilities);
}

// A verifier still busy at the deadline does not hold the handshake: the
// host gives up, refuses, and the verdict that comes later is dropped.
TEST(HostHandshake, BusyVerifierIsNotWaitedFor) {
  // This test sets up its own io_context and pool instead of calling run_host_alone, because it
  // must look at the verifier after the handshake has ended and before the verifier returns.
  Peers s;
  s.host_timeout = 200ms;
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the lambda; a plain future could only be moved.
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  s.verifier = std::make_shared<FunctionVerifier>([released, finished](auto) {
    // The limit matters when an ASSERT below fails. The pool is then destroyed, and so joined,
    // before the promise, and a wait without limit would hang the test run.
    released.wait_for(10s);
    finished->store(true);
    return SecretVerdict::Accepted;
  });
  Frames f{make_hello(s), make_prove(s, s.host_fingerprint())};
  std::vector<HandshakeChannelEvent> events = both(f);

  boost::asio::io_context io;
  // The verifier blocks this one thread. On the io_context it would block the thread that has to
  // run the deadline.
  boost::asio::thread_pool blocking(1);
  auto [host_end, peer_end] = make_in_memory_channel_pair(io.get_executor());
  // The events are queued before the coroutine starts, so the host finds both frames at once and
  // the 200 ms are spent waiting for the verifier.
  for (auto& e : events) host_end->inject(std::move(e));
  TapChannel tap(*host_end);
  auto future = boost::asio::co_spawn(io, run_host_handshake(tap, s.host_context(), blocking.get_executor()),
                                      boost::asio::use_future);
  // Returns as soon as the io_context has no work left; 30 s is only a ceiling. It has to return
  // before the verifier's own 10 s are over, or finished would already be true below.
  io.run_for(30s);
  // Asks without blocking. If the handshake were unfinished, get() would wait forever, since
  // nothing runs the io_context any more.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(finished->load());  // the verifier was still at work
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HE::Timeout);
  EXPECT_EQ(reject_reason_of(tap.sent()), kFailed);
  // Must come before join(), which would otherwise sit out the rest of the 10 s. The last check
  // then shows that the verifier did run to its Accepted verdict, which had no effect on the
  // result taken earlier.
  release->set_value();
  blocking.join();
  EXPECT_TRUE(finished->load());
}

// Starts from one set of valid fields and breaks it in a single place per case. The second case
// breaks three fields and expects the session id error, which fixes that check as the first of
// them.
TEST(HostHandshake, ContextChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(HostHandshakeContextFields&)> edit;
    HE::Code expected;
  } cases[] = {
      {"session id with a blank", [](auto& f) { f.session_id = "a b"; }, HE::InvalidSessionId},
      {"session id of 257 bytes and bad everything",
       [](auto& f) {
         f.session_id.assign(257, 's');
         f.controller_fingerprint.clear();
         f.host_nonce = SecretBytes(3);
       },
       HE::InvalidSessionId},
      {"controller fingerprint empty", [](auto& f) { f.controller_fingerprint.clear(); },
       HE::InvalidControllerFingerprint},
      {"host fingerprint with DEL", [](auto& f) { f.host_fingerprint += "\x7f"; }, HE::InvalidHostFingerprint},
      {"identity of another device", [](auto& f) { f.identity = fresh_identity(); }, HE::HostIdentityMismatch},
      {"host nonce of 15 bytes", [](auto& f) { f.host_nonce = SecretBytes(15); }, HE::HostNonceInvalid},
      {"host nonce of 257 bytes", [](auto& f) { f.host_nonce = SecretBytes(257); }, HE::HostNonceInvalid},
      {"no view_screen", [](auto& f) { f.allowed_capabilities = {Cap::KeyboardMouse}; }, HE::ViewCapabilityRequired},
  };
  for (const auto& c : cases) {
    DeviceIdentity id = fresh_identity();
    // Taken before the identity is moved into the fields. The case with another device replaces
    // only the identity, so this fingerprint stays behind and no longer fits.
    std::string fp = id.fingerprint();
    HostHandshakeContextFields fields{
        .session_id = "session-1",
        .controller_fingerprint = "ed25519-sha256:controller",
        .host_fingerprint = fp,
        .allowed_capabilities = {Cap::ViewScreen},
        .host_nonce = SecretBytes(32),
        .identity = std::move(id),
        .secret_verifier = nullptr,
        .approval_handler = nullptr,
        .authentication = HandshakeAuthentication::Password,
        .expected_mode = SessionMode::RequestControl,
        .timeout = 1s,
    };
    c.edit(fields);
    auto r = host_handshake_context_new(std::move(fields));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace crossprobe::test

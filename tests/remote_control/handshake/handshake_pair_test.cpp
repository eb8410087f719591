// Host against controller over the in-memory pair: the three credential
// kinds, and the faults a link or a peer can bring.
#include "handshake_harness.hpp"

#include "identity/device_signature.hpp"
#include "protocol/base64url.hpp"

#include <gtest/gtest.h>

namespace crossprobe::test {
namespace {

using HE = HostHandshakeError;
using CE = ControllerHandshakeError;

// The sequence checked here is HELLO and PROVE from the controller, then one CHALLENGE from the
// host, after which both sides hold the same 32-byte key.
TEST(HandshakePair, EveryCredentialKindPassesWithEqualKeys) {
  for (CredentialKind kind : {CredentialKind::OneTime, CredentialKind::Permanent, CredentialKind::Manual}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Peers s(kind);
    const std::string session = s.session_id;
    // Taken before the run, which moves both identities out of s.
    const std::string controller_fp = s.controller_fingerprint();
    const auto approval = s.approval;
    // Four threads run the io_context, so the two coroutines can run at the same time and resume
    // on different threads.
    PairRun run = run_pair(s, {}, /*threads=*/4);
    // Order matters: first that both sides finished, then that both succeeded, and only then may
    // value() be read.
    ASSERT_TRUE(run.host && run.controller);
    ASSERT_TRUE(*run.host) << run.host->error().debug();
    ASSERT_TRUE(*run.controller) << run.controller->error().debug();
    const HostHandshakeOutcome& host = run.host->value();
    const ControllerHandshakeOutcome& controller = run.controller->value();
    EXPECT_EQ(host.authorization_key.size(), 32u);
    EXPECT_TRUE(host.authorization_key.equals(controller.authorization_key.span()));
    EXPECT_EQ(host.session_id, session);
    EXPECT_EQ(host.controller_public_key.fingerprint, controller_fp);
    EXPECT_EQ(host.mode, SessionMode::RequestControl);
    EXPECT_EQ(host.capabilities, capabilities_for_mode(SessionMode::RequestControl, true));
    // Permanent is reported as Password too; the outcome does not tell it from OneTime.
    EXPECT_EQ(host.authentication, kind == CredentialKind::Manual ? HandshakeAuthentication::ManualApproval
                                                                  : HandshakeAuthentication::Password);
    // Null except for Manual, where the handler must have been asked exactly once.
    if (approval) {
      std::lock_guard lock(approval->mutex);
      ASSERT_EQ(approval->requests.size(), 1u);
      EXPECT_EQ(approval->requests[0].session_id, session);
      EXPECT_EQ(approval->requests[0].controller_fingerprint, controller_fp);
    }
    // The CHALLENGE is the host's only frame: success is not confirmed by a further message.
    ASSERT_EQ(run.host_sent.size(), 1u);
    EXPECT_TRUE(read_frame(run.host_sent[0]).is<Msg::Challenge>());
    ASSERT_EQ(run.controller_sent.size(), 2u);
    EXPECT_TRUE(read_frame(run.controller_sent[0]).is<Msg::Hello>());
    EXPECT_TRUE(read_frame(run.controller_sent[1]).is<Msg::Prove>());
  }
}

// Rebuilds the signed transcript from the recorded frames, so it checks that what went over the
// wire is enough to verify the host's signature.
TEST(HandshakePair, ChallengeCarriesTheHostNonceAndAVerifiableSignature) {
  Peers s;
  const DevicePublicKey host_key = s.host_key();
  const std::string host_nonce_text = base64url::encode(s.host_nonce.span());
  PairRun run = run_pair(s);
  ASSERT_TRUE(run.host && *run.host);
  Msg challenge_msg = read_frame(run.host_sent.at(0));
  const auto* challenge = challenge_msg.get_if<Msg::Challenge>();
  ASSERT_NE(challenge, nullptr);
  // The host counts its own frames, so its first one is 1 although two controller frames came
  // before it.
  EXPECT_EQ(challenge->seq, 1u);
  EXPECT_EQ(challenge->host_nonce.view(), host_nonce_text);
  EXPECT_EQ(challenge->host_fingerprint, host_key.fingerprint);
  // The host's signature verifies over the CHALLENGE transcript rebuilt from
  // the controller's frames.
  Msg hello_msg = read_frame(run.controller_sent.at(0));
  Msg prove_msg = read_frame(run.controller_sent.at(1));
  // These pointers refer into hello_msg and prove_msg, which therefore have to stay alive as named
  // locals.
  const auto* hello = hello_msg.get_if<Msg::Hello>();
  const auto* prove = prove_msg.get_if<Msg::Prove>();
  auto nonce = base64url::decode(hello->nonce.view()).value();
  auto secret = base64url::decode(prove->one_time_secret.view()).value();
  auto host_nonce = base64url::decode(challenge->host_nonce.view()).value();
  // The false says that this is not manual approval, which fits the default OneTime peers.
  auto input = prepare_prove_transcript(prove->session_id, nonce.span(), secret.span(), false,
                                        prove->requested_mode, prove->requested_capabilities,
                                        prove->controller_public_key, prove->controller_fingerprint,
                                        host_key.fingerprint)
                   .value();
  // Builds on the PROVE input, so the host's signature also covers the controller's nonce, secret
  // and requested rights.
  auto ci = prepare_challenge_transcript(input, 1, host_nonce.span(), challenge->host_public_key,
                                         challenge->host_fingerprint)
                .value();
  SecretBytes transcript = build_challenge_transcript(ci);
  // Verified with the key taken from the peers before the run, not with the one the CHALLENGE
  // itself carries.
  EXPECT_TRUE(verify_device_signature(host_key, DeviceSignaturePurpose::Challenge, transcript.span(),
                                      challenge->signature));
}

// Replaces the PROVE signature by one over the same transcript made for the
// other purpose, with the controller's real key.
TapChannel::Tamper swap_prove_purpose(std::array<std::uint8_t, 32> seed, SecretBytes nonce, SecretBytes secret,
                                      std::string host_fp) {
  // Captures by value, because the returned callable outlives this function's parameters.
  return [=](std::string& frame) {
    auto m = session_message_from_slice(frame);
    auto* prove = m ? m->get_if<Msg::Prove>() : nullptr;
    // HELLO, and anything that does not parse, passes unchanged.
    if (prove == nullptr) return TapChannel::Action::Forward;
    // Rebuilt from the seed because the run moves the controller's identity into its context. The
    // same seed gives the same key, so the purpose is the one thing wrong with the signature.
    auto identity = DeviceIdentity::from_seed(seed).value();
    auto input = prepare_prove_transcript(prove->session_id, nonce.span(), secret.span(), false,
                                          prove->requested_mode, prove->requested_capabilities,
                                          prove->controller_public_key, prove->controller_fingerprint, host_fp)
                     .value();
    SecretBytes transcript = build_prove_transcript(input);
    prove->signature =
        sign_device_payload(identity, DeviceSignaturePurpose::Challenge, transcript.span()).value();
    // The tap sends whatever frame holds on return, so the changed message has to be encoded back
    // into it.
    frame = std::string(session_message_to_vec(*m).view());
    return TapChannel::Action::Forward;
  };
}

// Applies the action to PROVE and lets other frames through. Drop leaves the host waiting on an
// open channel; DropAndClose ends the channel, so neither side can get a REJECT across.
TapChannel::Tamper drop_prove(TapChannel::Action action) {
  return [action](std::string& frame) {
    auto m = session_message_from_slice(frame);
    return m && m->is<Msg::Prove>() ? action : TapChannel::Action::Forward;
  };
}

// Each row brings one fault and states what both sides report and what the host puts on the wire.
// The host's own error is precise, while the REJECT carries a coarser reason: a wrong mode and a
// bad signature both read "authentication_failed".
TEST(HandshakePair, FaultTable) {
  struct Case {
    const char* name;
    // Runs before the contexts are built, so it may change any peer value. It returns an empty
    // Tamper when the changed values alone make the fault.
    std::function<TapChannel::Tamper(Peers&)> prepare;
    std::optional<HE> host_error;  // none: the host passes
    CE controller_error;
    std::optional<std::string_view> reject;  // the REJECT on the wire; none: no REJECT
  };
  const Case cases[] = {
      {"wrong secret, first byte",
       [](Peers& s) {
         // The controller sends and signs the altered secret, so its PROVE is consistent in itself
         // and the secret check is what fails. This row and the next alter opposite ends, so a
         // comparison that skips either end would show.
         s.controller_secret[0] ^= 0x01;
         return TapChannel::Tamper{};
       },
       HE::InvalidOneTimeSecret, CE::RemoteOneTimePasswordRejected, "invalid_one_time_password"},
      {"wrong secret, last byte",
       [](Peers& s) {
         s.controller_secret[s.controller_secret.size() - 1] ^= 0x80;
         return TapChannel::Tamper{};
       },
       HE::InvalidOneTimeSecret, CE::RemoteOneTimePasswordRejected, "invalid_one_time_password"},
      {"prefix of the secret",
       [](Peers& s) {
         // Keeps the first 16 of 32 bytes. A comparison over the shorter length alone would accept
         // this.
         s.controller_secret.resize(16);
         return TapChannel::Tamper{};
       },
       HE::InvalidOneTimeSecret, CE::RemoteOneTimePasswordRejected, "invalid_one_time_password"},
      {"wrong mode",
       [](Peers& s) {
         s.controller_mode = SessionMode::View;
         return TapChannel::Tamper{};
       },
       HE::UnexpectedMode, CE::RemoteAuthenticationRejected, "authentication_failed"},
      {"wrong credential kind",
       [](Peers& s) {
         // The host reports a wrong credential kind as UnexpectedMode, the same error as for a
         // wrong mode.
         s.controller_authentication = HandshakeAuthentication::ManualApproval;
         return TapChannel::Tamper{};
       },
       HE::UnexpectedMode, CE::RemoteAuthenticationRejected, "authentication_failed"},
      {"wrong capabilities",
       [](Peers& s) {
         s.controller_capabilities = capabilities_for_mode(SessionMode::RequestControl, false);
         return TapChannel::Tamper{};
       },
       HE::UnexpectedCapabilities, CE::RemoteAuthenticationRejected, "authentication_failed"},
      {"CHALLENGE from another host key",
       [](Peers& s) {
         // Only the controller can notice this fault. The host has sent its CHALLENGE and
         // finished, so it passes and no REJECT appears.
         s.expected_host_key = parse_device_public_key(encode_identity_public_key(fresh_identity())).value();
         return TapChannel::Tamper{};
       },
       std::nullopt, CE::InvalidChallengeSignature, std::nullopt},
      {"PROVE made for another host",
       [](Peers& s) {
         // The controller signs a transcript naming another host, while the real host checks it
         // against its own fingerprint, so the signature does not verify.
         s.controller_host_fingerprint = fresh_identity().fingerprint();
         s.expected_host_key = parse_device_public_key(encode_identity_public_key(fresh_identity())).value();
         return TapChannel::Tamper{};
       },
       HE::handshake_signature(HandshakeProofError::device_signature(DeviceSignatureError::InvalidSignature)),
       CE::RemoteAuthenticationRejected, "authentication_failed"},
      {"swapped purpose",
       [](Peers& s) {
         std::array<std::uint8_t, 32> seed{};
         // The seed is copied now, while the identity is still in s.
         std::copy(s.controller_identity.seed().begin(), s.controller_identity.seed().end(), seed.begin());
         return swap_prove_purpose(seed, s.controller_nonce, s.controller_secret, s.host_fingerprint());
       },
       HE::handshake_signature(HandshakeProofError::device_signature(DeviceSignatureError::InvalidSignature)),
       CE::RemoteAuthenticationRejected, "authentication_failed"},
      {"silence after HELLO",
       [](Peers& s) {
         // Shortens the host's wait alone. The controller keeps its 5 s, so it is still listening
         // when the host gives up after 300 ms and sends the REJECT.
         s.host_timeout = 300ms;
         return drop_prove(TapChannel::Action::Drop);
       },
       HE::Timeout, CE::RemoteAuthenticationRejected, "authentication_failed"},
      {"channel closed after HELLO", [](Peers&) { return drop_prove(TapChannel::Action::DropAndClose); },
       HE::ChannelUnavailable, CE::ChannelUnavailable, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New peers for each row, since a run consumes the identities and prepare alters the values.
    Peers s;
    TapChannel::Tamper tamper = c.prepare(s);
    PairRun run = run_pair(s, std::move(tamper));
    // A side that hangs fails here, before its empty optional could be dereferenced.
    ASSERT_TRUE(run.host && run.controller) << "a side did not finish";
    if (c.host_error) {
      ASSERT_FALSE(*run.host);
      EXPECT_EQ(run.host->error(), *c.host_error) << run.host->error().debug();
    } else {
      EXPECT_TRUE(*run.host) << run.host->error().debug();
    }
    // The controller fails in every row, even in the one where the host passes.
    ASSERT_FALSE(*run.controller);
    EXPECT_EQ(run.controller->error(), c.controller_error) << run.controller->error().debug();
    // A row without a reason demands that no REJECT was sent; a CHALLENGE among the frames does
    // not count as one.
    EXPECT_EQ(reject_reason_of(run.host_sent), c.reject);
    // The host answers once at most; after a REJECT nothing else.
    EXPECT_LE(run.host_sent.size(), 1u);
  }
}

}  // namespace
}  // namespace crossprobe::test

/*
 * Pins the exact bytes that both sides of the handshake sign and the key they derive from a shared
 * secret. The tests start from one set of fixed inputs: its members go through a prepare step that
 * validates them, then a build step that lays out the bytes, and a challenge is prepared from an
 * already validated prove input. Digests, sizes and a signature are compared with frozen values,
 * so a change in the layout fails here even if both sides change alike. The remaining tests cover
 * input limits, the order of the checks and how errors wrap one another.
 */
#include "identity/device_signature.hpp"
#include "remote_control/handshake/transcript.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using Cap = RemoteCapability;
using PE = HandshakeProofError;

// Gives n consecutive byte values, so bytes_from(0x40, 32) runs from 0x40 to 0x5f.
std::vector<std::uint8_t> bytes_from(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Each snprintf writes two digits and a terminator, which the next round overwrites. The last
// round starts at index 62 and puts its terminator at index 64, hence 65 chars, of which 64 are
// returned.
std::string sha256_hex(const SecretBytes& b) {
  unsigned char d[32];
  crypto_hash_sha256(d, b.data(), b.size());
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

std::string hex(const SecretBytes& b) {
  std::string out;
  char two[3];
  for (std::uint8_t c : b) {
    std::snprintf(two, 3, "%02x", c);
    out += two;
  }
  return out;
}

// Fixed inputs whose transcripts, key and signature were recomputed with an
// independent Ed25519/HKDF implementation and frozen here.
struct Vector {
  // A fixed seed gives the same key pair on each run, which the frozen values need. Two hex digits
  // make one byte, so 64 digits fill the 32 bytes. Members are initialised in the order of
  // declaration, so the identity has to stay above the key text and fingerprint derived from it.
  DeviceIdentity identity = [] {
    std::array<std::uint8_t, 32> seed{};
    const char* h = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
    return std::move(DeviceIdentity::from_seed(seed).value());
  }();
  std::string session = "session-1";
  // The three byte strings use separate ranges, 0x01 to 0x10, 0x20 to 0x3f and 0x40 to 0x5f. If
  // two of them were swapped inside a transcript or the key derivation, the result would change.
  std::vector<std::uint8_t> controller_nonce = bytes_from(0x01, 16);
  std::vector<std::uint8_t> secret = bytes_from(0x20, 32);
  std::vector<std::uint8_t> host_nonce = bytes_from(0x40, 32);
  // Unsorted and with a repeat, so the frozen digest also depends on the list being sorted and
  // freed of repeats.
  std::vector<Cap> caps = {Cap::KeyboardMouse, Cap::ViewScreen, Cap::ViewScreen};
  std::string key_text = encode_identity_public_key(identity);
  std::string fingerprint = identity.fingerprint();
  std::string host_fingerprint = "ed25519-sha256:host-device";

  // Reads the members at the time of the call, so a test can edit one field and then call it. The
  // key text and fingerprint are not computed again after an edit.
  Result<ProveTranscriptInput, PE> prove(bool manual = false) const {
    return prepare_prove_transcript(session, controller_nonce, secret, manual, SessionMode::RequestControl, caps,
                                    key_text, fingerprint, host_fingerprint);
  }
};

TEST(Transcript, FrozenVectors) {
  Vector v;
  ASSERT_EQ(v.fingerprint, "ed25519-sha256:If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk");
  auto prove = v.prove().value();
  SecretBytes prove_bytes = build_prove_transcript(prove);
  // The size is checked beside the digest because it says more when the test fails: a different
  // size means a field was added or lost, the same size with another digest means changed content.
  EXPECT_EQ(prove_bytes.size(), 303u);
  EXPECT_EQ(sha256_hex(prove_bytes), "63d173f6c78580b986d3aa63e8b530d3218b257a208327047fe65d015c9c0b1e");

  // The challenge is signed by the same key here, so its texts are the vector's.
  auto challenge = prepare_challenge_transcript(prove, 1, v.host_nonce, v.key_text, v.fingerprint).value();
  SecretBytes challenge_bytes = build_challenge_transcript(challenge);
  EXPECT_EQ(challenge_bytes.size(), 261u);
  EXPECT_EQ(sha256_hex(challenge_bytes), "f65a7a178f4ace21df63a451d57d4260306c635cc9b273338028daea6e55417f");
  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, so the
  // text can be frozen. The purpose is an input as well, so this also covers how it enters the
  // signed data.
  EXPECT_EQ(sign_device_payload(v.identity, DeviceSignaturePurpose::Challenge, challenge_bytes.span()).value(),
            "kpjjCp16WiqyZogmURt-rf8gTxmOy3-9M75zYHptFPDiBUCNnQQNqtCSwn6wvyi4TX5lpQf8pDkZ2pPqJbV2Dg");

  auto key = derive_authorization_key(v.secret, v.controller_nonce, v.host_nonce, v.session).value();
  EXPECT_EQ(hex(key), "2882665688d35c1b91d93b314240fe1869373664aec02db40f186b8ef6162efa");
}

TEST(Transcript, CapabilitiesCountAsASetAndSeqIsAlwaysTwo) {
  Vector v;
  // Built from mouse, screen, screen; the second transcript comes from screen, mouse. Equal bytes
  // mean that neither order nor repeats reach the signature.
  SecretBytes a = build_prove_transcript(v.prove().value());
  v.caps = {Cap::ViewScreen, Cap::KeyboardMouse};
  SecretBytes b = build_prove_transcript(v.prove().value());
  EXPECT_TRUE(a.equals(b.span()));
  EXPECT_EQ(v.prove()->seq(), 2u);

  // Field 9 is LP of the two bytes 0x01 0x02; it follows the mode byte 0x02.
  const std::uint8_t caps_field[] = {0x02, 0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0x02};
  const std::string_view view = a.view();
  // The search has an explicit length, so the zero bytes in the pattern do not end it early as
  // they would in a C string.
  EXPECT_NE(view.find(std::string_view(reinterpret_cast<const char*>(caps_field), sizeof caps_field)),
            std::string_view::npos);
  // seq: BE64(2) right after LP(session id).
  const std::size_t seq_at = 8 + 42 + 2 + 8 + v.session.size();
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(a[seq_at + i], 0);
  EXPECT_EQ(a[seq_at + 7], 2);
}

TEST(Transcript, ManualMarkerAdds26Bytes) {
  Vector v;
  // Compares the two sizes with each other, so the check does not depend on the lengths of the
  // other fields. With these inputs it means 329 bytes against 303.
  EXPECT_EQ(build_prove_transcript(v.prove(true).value()).size(),
            build_prove_transcript(v.prove(false).value()).size() + 26);
}

// Each limit is tested on both sides: 16 to 256 bytes for the nonce, up to 1024 for the secret, up
// to 16 capabilities. The 17 capabilities are all the same one, so entries are counted before
// repeats are folded. The case with a long session id and a short nonce shows that the session id
// is checked first.
TEST(Transcript, ProveInputLimits) {
  struct Case {
    const char* name;
    void (*edit)(Vector&);
    std::optional<PE::Code> error;
  } cases[] = {
      {"nonce 15", [](Vector& v) { v.controller_nonce.resize(15); }, PE::InvalidControllerNonce},
      {"nonce 16", [](Vector& v) { v.controller_nonce.resize(16); }, std::nullopt},
      {"nonce 256", [](Vector& v) { v.controller_nonce.resize(256); }, std::nullopt},
      {"nonce 257", [](Vector& v) { v.controller_nonce.resize(257); }, PE::InvalidControllerNonce},
      {"secret 15", [](Vector& v) { v.secret.resize(15); }, PE::InvalidSecret},
      {"secret 1024", [](Vector& v) { v.secret.resize(1024); }, std::nullopt},
      {"secret 1025", [](Vector& v) { v.secret.resize(1025); }, PE::InvalidSecret},
      {"16 capabilities", [](Vector& v) { v.caps.assign(16, Cap::ViewScreen); }, std::nullopt},
      {"17 capabilities", [](Vector& v) { v.caps.assign(17, Cap::ViewScreen); }, PE::TooManyCapabilities},
      {"no view_screen", [](Vector& v) { v.caps = {Cap::KeyboardMouse}; }, PE::ViewCapabilityRequired},
      {"no capabilities", [](Vector& v) { v.caps.clear(); }, PE::ViewCapabilityRequired},
      {"session id of 300 bytes and nonce of 10",
       [](Vector& v) {
         v.session.assign(300, 's');
         v.controller_nonce.resize(10);
       },
       PE::InvalidSessionId},
      {"session id with a blank", [](Vector& v) { v.session = std::string("a b"); }, PE::InvalidSessionId},
      {"host fingerprint empty", [](Vector& v) { v.host_fingerprint.clear(); }, PE::InvalidHostFingerprint},
      {"unparsable key", [](Vector& v) { v.key_text += "="; }, PE::DeviceSignature},
      {"key of another fingerprint", [](Vector& v) { v.fingerprint = std::string("ed25519-sha256:other"); },
       PE::DeviceSignature},
  };
  for (const auto& c : cases) {
    // A new Vector per case keeps edits apart, as they change its members in place.
    Vector v;
    c.edit(v);
    auto r = v.prove();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug();
    }
  }
}

TEST(Transcript, KeyFingerprintErrorsWrapTheSignatureError) {
  Vector v;
  auto other = generate_device_identity().value();
  // The two failures share the code DeviceSignature. Only the wrapped error, seen through debug(),
  // display() or source(), tells a key that does not parse from one that belongs to another
  // fingerprint.
  auto mismatch = check_key_fingerprint(v.key_text, other.fingerprint());
  auto unparsable = check_key_fingerprint("not a key", v.fingerprint);
  ASSERT_FALSE(mismatch);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(mismatch.error().debug(), "DeviceSignature(FingerprintMismatch)");
  EXPECT_EQ(mismatch.error().display(), "设备签名失败: 设备公钥指纹不匹配");
  EXPECT_EQ(unparsable.error().display(), "设备签名失败: 设备签名公钥格式无效");
  ASSERT_NE(unparsable.error().source(), nullptr);
  EXPECT_EQ(unparsable.error().source()->debug(), "InvalidPublicKey");
}

TEST(Transcript, ChallengeInputChecksInOrder) {
  Vector v;
  auto prove = v.prove().value();
  std::vector<std::uint8_t> short_nonce(15);
  // Sequence, nonce, key text and fingerprint are all wrong here, and the sequence error must win.
  // The next call corrects the sequence and the key but keeps the short nonce, so the nonce error
  // shows.
  auto seq0 = prepare_challenge_transcript(prove, 0, short_nonce, "bad", "bad");
  ASSERT_FALSE(seq0);
  EXPECT_EQ(seq0.error(), PE::InvalidSequence);
  auto nonce = prepare_challenge_transcript(prove, 1, short_nonce, v.key_text, v.fingerprint);
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error(), PE::InvalidHostNonce);
  std::vector<std::uint8_t> long_nonce(257);
  EXPECT_EQ(prepare_challenge_transcript(prove, 1, long_nonce, v.key_text, v.fingerprint).error(),
            PE::InvalidHostNonce);
  EXPECT_EQ(prepare_challenge_transcript(prove, 1, v.host_nonce, v.key_text, "ed25519-sha256:x").error(),
            PE::device_signature(DeviceSignatureError::FingerprintMismatch));
}

TEST(Transcript, IdentityChecks) {
  Vector v;
  auto other = generate_device_identity().value();
  std::string other_text = encode_identity_public_key(other);
  EXPECT_TRUE(check_transcript_identity(v.identity, v.key_text, v.fingerprint));
  // With a whole identity at hand, a foreign key text and a foreign fingerprint give the same
  // KeyIdentityMismatch.
  EXPECT_EQ(check_transcript_identity(v.identity, other_text, v.fingerprint).error(), PE::KeyIdentityMismatch);
  EXPECT_EQ(check_transcript_identity(v.identity, v.key_text, other.fingerprint()).error(), PE::KeyIdentityMismatch);

  DevicePublicKey key = parse_device_public_key(v.key_text).value();
  EXPECT_TRUE(check_identity_matches(key, v.key_text, v.fingerprint));
  EXPECT_EQ(check_identity_matches(key, other_text, v.fingerprint).error(), PE::KeyIdentityMismatch);
  // With only a public key the errors differ: a foreign key text is KeyIdentityMismatch, but a
  // foreign fingerprint is the wrapped FingerprintMismatch. Callers that compare errors cannot
  // treat the two functions alike.
  EXPECT_EQ(check_identity_matches(key, v.key_text, other.fingerprint()).error(),
            PE::device_signature(DeviceSignatureError::FingerprintMismatch));
}

TEST(AuthorizationKey, InputsAndTheirEffect) {
  Vector v;
  const SecretBytes base = derive_authorization_key(v.secret, v.controller_nonce, v.host_nonce, v.session).value();
  EXPECT_EQ(base.size(), 32u);

  // One byte below the minimum of 16. It takes the place of one input at a time, so each error
  // must name the input that is short.
  std::vector<std::uint8_t> fifteen(15, 1);
  EXPECT_EQ(derive_authorization_key(fifteen, v.controller_nonce, v.host_nonce, v.session).error().debug(),
            "SecretTooShort { minimum: 16 }");
  EXPECT_EQ(derive_authorization_key(v.secret, fifteen, v.host_nonce, v.session).error().debug(),
            "ControllerNonceTooShort { minimum: 16 }");
  EXPECT_EQ(derive_authorization_key(v.secret, v.controller_nonce, fifteen, v.session).error().debug(),
            "HostNonceTooShort { minimum: 16 }");
  // A session id made of a single blank counts as empty and is refused, although the id with a
  // leading blank further down is accepted.
  EXPECT_EQ(derive_authorization_key(v.secret, v.controller_nonce, v.host_nonce, " ").error(),
            AuthorizationKeyError::InvalidSessionId);
  // Only emptiness is checked; the blank is part of the salt.
  auto padded = derive_authorization_key(v.secret, v.controller_nonce, v.host_nonce, " session-1");
  ASSERT_TRUE(padded);
  EXPECT_FALSE(padded->equals(base.span()));

  // Changing one byte of any input changes the key.
  auto flip = [](std::vector<std::uint8_t> b) {
    b.back() ^= 1;
    return b;
  };
  const SecretBytes changed[] = {
      derive_authorization_key(flip(v.secret), v.controller_nonce, v.host_nonce, v.session).value(),
      derive_authorization_key(v.secret, flip(v.controller_nonce), v.host_nonce, v.session).value(),
      derive_authorization_key(v.secret, v.controller_nonce, flip(v.host_nonce), v.session).value(),
      derive_authorization_key(v.secret, v.controller_nonce, v.host_nonce, "session-2").value(),
  };
  for (const auto& k : changed) EXPECT_FALSE(k.equals(base.span()));
}

}  // namespace
}  // namespace crossprobe

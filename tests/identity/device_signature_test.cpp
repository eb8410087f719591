/*
 * Checks how device payloads are framed, signed and verified, and how a host-listen request proves
 * that it comes from the device it names. Each test works with a newly generated key pair, so
 * sizes, layout and error codes are asserted but no literal signature. The host-listen tests build
 * on the same fixture: the request's values are laid out as a payload, signed for the Proof
 * purpose, then handed to the verifier together with the signature. A value edited after signing
 * no longer matches, so tests that look for another error must sign again.
 */
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "identity/host_listen_proof.hpp"
#include "protocol/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crossprobe {
namespace {

// The bytes run 1, 8, 15 and so on, wrapping at 256: index 37 gives 260, stored as 4. Neighbouring
// bytes differ, so a shifted or swapped byte changes the payload.
std::vector<std::uint8_t> payload_of(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return p;
}

// A new fixture object is made for each test, so no key is shared between tests.
class DeviceSignatureTest : public ::testing::Test {
 protected:
  DeviceIdentity id = generate_device_identity().value();
  // Must stay below id, since members are initialised in the order they are declared. The key goes
  // through its text form, as a verifier that receives only the text would get it.
  DevicePublicKey key = parse_device_public_key(encode_identity_public_key(id)).value();
};

TEST_F(DeviceSignatureTest, FramedMessageLayout) {
  auto framed = frame_device_signature_message(DeviceSignaturePurpose::Challenge, payload_of(5)).value();
  // The header is 61 bytes long whatever the payload, and the payload follows it.
  ASSERT_EQ(framed.size(), 61u + 5);
  // The length of the 42-character text that follows, as 8 big-endian bytes.
  const std::uint8_t head[8] = {0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_EQ(std::memcmp(framed.data(), head, 8), 0);
  EXPECT_EQ(framed.view().substr(8, 42), "morvane.remote-control/device-signature/v1");
  EXPECT_EQ(framed[50], 0x00);
  EXPECT_EQ(framed[51], 0x01);
  EXPECT_EQ(framed[52], 0x02);  // Challenge
  // The last header byte, which holds the payload's length of 5; the payload starts at index 61.
  EXPECT_EQ(framed[60], 5);
  // The purpose is part of the signed bytes, so a signature made for one purpose cannot verify for
  // the other.
  EXPECT_EQ(frame_device_signature_message(DeviceSignaturePurpose::Proof, payload_of(5)).value()[52], 0x01);
}

TEST_F(DeviceSignatureTest, PayloadSizeLimits) {
  // 16384 bytes is the largest payload allowed, and one byte more is refused below. The
  // signature's 64 bytes are 512 bits, which need 86 characters without padding.
  std::string sig = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload_of(16384)).value();
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verify_device_signature(key, DeviceSignaturePurpose::Proof, payload_of(16384), sig));

  auto too_large = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload_of(16385));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), DeviceSignatureError::payload_too_large(16384));
  EXPECT_EQ(too_large.error().debug(), "PayloadTooLarge { maximum: 16384 }");
  EXPECT_EQ(too_large.error().display(), "设备签名载荷超过 16384 字节");

  // An empty payload is refused before the signature text is looked at.
  auto empty = verify_device_signature(key, DeviceSignaturePurpose::Proof, {}, "not base64!");
  // The text passed above is malformed too, so the error code shows which check comes first.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), DeviceSignatureError::EmptyPayload);
}

TEST_F(DeviceSignatureTest, SignatureIsBoundToPurposePayloadAndKey) {
  auto payload = payload_of(100);
  std::string sig = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload).value();
  EXPECT_TRUE(verify_device_signature(key, DeviceSignaturePurpose::Proof, payload, sig));

  auto changed = payload;
  // Flips one bit of the last byte, turning 182 into 183. The last byte is used so that a verifier
  // that stops short of the end is caught.
  changed[99] ^= 1;
  auto other = generate_device_identity().value();
  auto other_key = parse_device_public_key(encode_identity_public_key(other)).value();
  // Each row changes one thing and keeps the rest of the accepted call above. The signature text
  // stays well-formed, so the refusal must come from the verification itself and not from
  // decoding.
  struct Case {
    const char* name;
    const DevicePublicKey* key;
    DeviceSignaturePurpose purpose;
    const std::vector<std::uint8_t>* payload;
  } cases[] = {
      {"other purpose", &key, DeviceSignaturePurpose::Challenge, &payload},
      {"one changed byte", &key, DeviceSignaturePurpose::Proof, &changed},
      {"other key", &other_key, DeviceSignaturePurpose::Proof, &payload},
  };
  for (const auto& c : cases) {
    auto r = verify_device_signature(*c.key, c.purpose, *c.payload, sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), DeviceSignatureError::InvalidSignature) << c.name;
  }
}

TEST_F(DeviceSignatureTest, SignatureTextMustBeCanonical) {
  auto payload = payload_of(10);
  std::string sig = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload).value();
  std::string plus = sig, slash = sig, last_bits = sig;
  plus[3] = '+';
  slash[0] = '/';
  // 86 characters: the last one carries 4 unused bits.
  last_bits.back() = last_bits.back() == 'B' ? 'C' : 'B';
  // Padding, letters of the standard base64 alphabet, a wrong length and stray low bits are all
  // encoding errors, reported apart from a signature that does not match. 85 characters cannot be
  // whole bytes in base64, and 88 decode to 66 bytes, two too many.
  const std::vector<std::string> encodings = {
      sig + "=", sig + "==", plus, slash, sig.substr(0, 85), sig + "AA", "", last_bits,
  };
  for (const auto& text : encodings) {
    auto r = verify_device_signature(key, DeviceSignaturePurpose::Proof, payload, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), DeviceSignatureError::InvalidSignatureEncoding) << text;
  }
  // Well-formed 64 bytes that are no signature.
  auto junk = verify_device_signature(key, DeviceSignaturePurpose::Proof, payload,
                                      base64url::encode(std::vector<std::uint8_t>(64, 0x5a)));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), DeviceSignatureError::InvalidSignature);
}

// The values of a listen request, kept apart from the signature over them so that a test can edit
// one and leave the other stale. The id, key and signature stay empty until signed_values fills
// them.
struct ListenValues {
  std::string device_id, public_key, display_name = "Test host laptop", platform = "linux";
  std::uint64_t issued_at = 1'700'000'000;
  std::string signature;
};

class HostListenProofTest : public DeviceSignatureTest {
 protected:
  ListenValues signed_values() {
    ListenValues v;
    v.device_id = id.fingerprint();
    v.public_key = encode_identity_public_key(id);
    // Comes last because the signature covers the id and the key set above.
    resign(v);
    return v;
  }
  // Signs the values as they stand now, so it must follow any edit meant to be covered. It signs
  // with the fixture's own identity even if public_key has been changed to another device's. The
  // old signature is not part of the payload.
  void resign(ListenValues& v) {
    auto payload = build_host_listen_proof_payload(v.device_id, v.public_key, v.display_name, v.platform, v.issued_at);
    v.signature = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload).value();
  }
  static Result<RendezvousHostListenRequest, RendezvousPayloadError> verify(ListenValues v) {
    return verify_host_listen_request(v.device_id, v.public_key, v.display_name, v.platform, v.issued_at,
                                      v.signature);
  }
};

// 58 and 43 are the lengths of a real fingerprint and key text, but the filler shows that the
// builder only lays values out and leaves checking them to the verifier.
TEST_F(HostListenProofTest, PayloadAndSignedMessageSizes) {
  auto payload = build_host_listen_proof_payload(std::string(58, 'd'), std::string(43, 'k'),
                                                 "Display name 15", "macos 7", 1);
  // The texts take 58 + 43 + 15 + 7 = 123 bytes and issuedAt takes 8, which leaves 32 bytes of
  // framing.
  EXPECT_EQ(payload.size(), 163u);
  // The 61-byte signature header on top of the 163 bytes.
  EXPECT_EQ(frame_device_signature_message(DeviceSignaturePurpose::Proof, payload).value().size(), 224u);
  // issuedAt closes the payload as 8 big-endian bytes.
  EXPECT_EQ(payload.back(), 1);
  // The first and highest of the eight bytes, zero for a time of 1.
  EXPECT_EQ(payload[payload.size() - 8], 0);
}

TEST_F(HostListenProofTest, SignedRequestIsAcceptedWhole) {
  ListenValues v = signed_values();
  auto r = verify(v);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->host_device_id, v.device_id);
  EXPECT_EQ(r->host_public_key, v.public_key);
  EXPECT_EQ(r->host_display_name, v.display_name);
  EXPECT_EQ(r->host_platform, v.platform);
  EXPECT_EQ(r->issued_at, v.issued_at);
  EXPECT_EQ(r->signature, v.signature);
  // No version is passed in, so this one is filled in by the verifier.
  EXPECT_EQ(r->protocol_version, 1);
}

// Two rows carry two faults each to fix the order: a bad id is reported before a bad signature,
// and a key that belongs to another device before a bad display name.
TEST_F(HostListenProofTest, ChecksInOrder) {
  auto other = generate_device_identity().value();
  using E = RendezvousPayloadError;
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the other identity is
    // passed in as an argument.
    void (*edit)(ListenValues&, const DeviceIdentity& other);
    bool resign;
    E::Code expected;
  } cases[] = {
      {"bad id and bad signature",
       [](ListenValues& v, const DeviceIdentity&) { v.device_id = std::string("bad id"); v.signature = std::string("x"); }, false,
       E::InvalidHostDevice},
      {"empty id", [](ListenValues& v, const DeviceIdentity&) { v.device_id.clear(); }, false,
       E::InvalidHostDevice},
      {"key of another device and bad name",
       [](ListenValues& v, const DeviceIdentity& o) {
         v.public_key = encode_identity_public_key(o);
         v.display_name = std::string(" padded");
       },
       false, E::InvalidHostPublicKey},
      {"unparsable key", [](ListenValues& v, const DeviceIdentity&) { v.public_key += "="; }, false,
       E::InvalidHostPublicKey},
      {"display name of 257 bytes",
       [](ListenValues& v, const DeviceIdentity&) { v.display_name = std::string(257, 'n'); }, true,
       E::InvalidHostMetadata},
      {"platform of 65 bytes", [](ListenValues& v, const DeviceIdentity&) { v.platform = std::string(65, 'p'); },
       true, E::InvalidHostMetadata},
      {"display name with control character",
       [](ListenValues& v, const DeviceIdentity&) { v.display_name = std::string("a\x07z"); }, true, E::InvalidHostMetadata},
      {"issuedAt one second later", [](ListenValues& v, const DeviceIdentity&) { v.issued_at += 1; }, false,
       E::InvalidHostProof},
      {"signature text malformed", [](ListenValues& v, const DeviceIdentity&) { v.signature += "="; }, false,
       E::InvalidHostProof},
  };
  for (const auto& c : cases) {
    ListenValues v = signed_values();
    c.edit(v, other);
    // Rows with bad metadata are signed again after the edit, so their proof is valid and only the
    // metadata rule can refuse them. The issuedAt row is left stale on purpose: its signature
    // covers 1700000000, not 1700000001.
    if (c.resign) resign(v);
    auto r = verify(v);
    ASSERT_FALSE(r) << c.name;
    // A malformed signature text and one that does not verify both arrive here as
    // InvalidHostProof; the finer signature errors are not passed on.
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().debug();
  }
}

// Both limits are inclusive: 256 and 64 bytes pass, while ChecksInOrder refuses 257 and 65.
TEST_F(HostListenProofTest, MetadataAtItsLimitsPasses) {
  ListenValues v = signed_values();
  v.display_name = std::string(256, 'n');
  v.platform = std::string(64, 'p');
  resign(v);
  EXPECT_TRUE(verify(v));
}

}  // namespace
}  // namespace crossprobe

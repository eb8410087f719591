/*
 * Checks device identities, the text form of their public keys and the nine-digit codes derived
 * from device ids. A fixed seed gives answers that can be written down as literals, while freshly
 * generated identities serve where two different keys are needed. The same fixed identity then
 * feeds the parser, the fingerprint and the host key check, so these must agree on one key text.
 * Refusal tests compare the error code as well, so an input turned away for another reason fails
 * the test.
 */
#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "identity/host_listen_proof.hpp"
#include "protocol/base64url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

// Takes two digits per byte, so "9d" becomes 157. The text must hold at least 64 hex digits;
// anything after them is not read.
std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

DeviceIdentity rfc_identity() {
  // The seed is fixed, so each call gives an identity with the same key.
  auto seed = from_hex(kRfc8032Seed);
  return std::move(DeviceIdentity::from_seed(seed).value());
}

TEST(DeviceIdentity, KnownAnswers) {
  PublicKeyBytes zero{};
  // Literal answers catch a change of hash, prefix or alphabet that a round trip would miss,
  // because writer and reader could change together and still agree.
  EXPECT_EQ(device_fingerprint(zero), "ed25519-sha256:Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU");

  DeviceIdentity id = rfc_identity();
  EXPECT_EQ(encode_identity_public_key(id), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(id.fingerprint(), device_fingerprint(id.public_key()));
}

TEST(DeviceIdentity, GeneratedIdentitiesAreFreshAndWellFormed) {
  auto a = generate_device_identity();
  auto b = generate_device_identity();
  ASSERT_TRUE(a && b);
  for (const DeviceIdentity* id : {&*a, &*b}) {
    // The prefix takes 15 characters and the encoded hash 43. 32 bytes are 256 bits, which at 6
    // bits a character need 43 characters without padding, the same as for the public key below.
    EXPECT_EQ(id->fingerprint().size(), 58u);
    EXPECT_TRUE(id->fingerprint().starts_with("ed25519-sha256:"));
    EXPECT_EQ(encode_identity_public_key(*id).size(), 43u);
  }
  EXPECT_NE(a->fingerprint(), b->fingerprint());
}

TEST(DeviceIdentity, FailingRandomSourceIsReported) {
  // The source reports failure without filling the span. The call must then return an error and
  // not an identity built on an unfilled seed.
  auto id = generate_device_identity_with([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), DeviceSignatureError::RandomSourceFailed);
  EXPECT_EQ(id.error().display(), "系统随机源生成设备签名 seed 失败");
}

TEST(DeviceIdentity, SeedIsWipedWhenReleasedAndWhenMovedFrom) {
  // The identity is built in a plain byte buffer, so its bytes can still be looked at after its
  // destructor has run.
  alignas(DeviceIdentity) unsigned char storage[sizeof(DeviceIdentity)];
  auto* id = new (storage) DeviceIdentity(rfc_identity());
  const std::uint8_t* seed = id->seed().data();
  // Without this, the zero checks below would also pass for a seed that was never filled in.
  ASSERT_TRUE(std::any_of(seed, seed + 32, [](std::uint8_t b) { return b != 0; }));
  // Where the seed lies within the object. The final memcpy reads the raw buffer at this offset,
  // which holds only as long as the seed is stored inside the object itself.
  std::ptrdiff_t offset = reinterpret_cast<const unsigned char*>(seed) - storage;

  DeviceIdentity moved = std::move(*id);
  EXPECT_TRUE(std::all_of(id->seed().begin(), id->seed().end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(encode_identity_public_key(moved), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");

  new (storage) DeviceIdentity(std::move(moved));
  // launder gives a valid pointer to the object now living in the buffer. The destructor is called
  // by hand because placement new leaves nobody else to do it.
  std::launder(reinterpret_cast<DeviceIdentity*>(storage))->~DeviceIdentity();
  unsigned char after[32];
  std::memcpy(after, storage + offset, 32);
  EXPECT_TRUE(std::all_of(after, after + 32, [](unsigned char b) { return b == 0; }));
}

TEST(DevicePublicKey, ParsesOnlyCanonicalText) {
  DeviceIdentity id = rfc_identity();
  std::string text = encode_identity_public_key(id);
  auto parsed = parse_device_public_key(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, id.public_key());
  EXPECT_EQ(parsed->fingerprint, id.fingerprint());

  std::string std_alphabet = text;
  std::replace(std_alphabet.begin(), std_alphabet.end(), '_', '/');  // "..._7Ty..." holds one
  std::string plus = text;
  plus[0] = '+';
  std::string last_bits = text;
  // 43 characters carry 258 bits for a 256-bit key, so the last one has two spare bits. A lenient
  // decoder would drop them and accept several texts for one key.
  last_bits.back() = 'p';  // 'o' -> 'p' sets an unused low bit
  // Besides damaged forms of a good key, the list holds well-formed base64url of 31 and 33 bytes,
  // which only the length rule can refuse.
  const std::vector<std::string> refused = {
      text + "=", text + "A", text.substr(0, 42), "", std_alphabet,
      plus, last_bits, base64url::encode(std::vector<std::uint8_t>(31, 1)),
      base64url::encode(std::vector<std::uint8_t>(33, 1)),
  };
  for (const auto& t : refused) {
    auto r = parse_device_public_key(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error(), DeviceSignatureError::InvalidPublicKey) << t;
  }
}

TEST(DeviceCode, DerivedFromTheDeviceId) {
  EXPECT_EQ(derive_device_code("abc").value(), "253700074");
  EXPECT_EQ(derive_device_code("device-78").value(), "008851243");  // leading zeros kept
  EXPECT_EQ(derive_device_code("a b").value().size(), 9u);  // the identifier rule is not applied here
  // Whitespace at either end is refused, the two-byte UTF-8 no-break space included, while the
  // space inside "a b" above is let through.
  for (std::string_view bad : {"", "   ", " abc", "abc\n", "abc\xc2\xa0"}) {
    auto r = derive_device_code(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), RendezvousPayloadError::InvalidHostDevice);
  }
}

TEST(DeviceCode, ReadingRule) {
  struct Case {
    std::string_view text;
    const char* digits;  // null: refused
  };
  // Spaces and hyphens are dropped wherever they stand, any other non-digit refuses the text, and
  // exactly nine digits must remain. Thus " 1-2-3 4 5 6 7 8 9" is read, but a tab or an underscore
  // between digits is not.
  const Case cases[] = {
      {"123456789", "123456789"},
      {"123 456-789", "123456789"},
      {"123-456-789 ", "123456789"},
      {" 1-2-3 4 5 6 7 8 9", "123456789"},
      {"", nullptr},
      {"12345678", nullptr},
      {"1234567890", nullptr},
      {"12345678a", nullptr},
      {"123_456_789", nullptr},
      {"123\t456789", nullptr},
      {"１23456789", nullptr},  // full-width digit
      {"---", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_device_code(c.text);
    if (c.digits) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.digits);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), RendezvousPayloadError::InvalidDeviceCode);
    }
  }
}

TEST(DeviceCode, HostKeyMustBelongToTheDeviceId) {
  DeviceIdentity id = rfc_identity();
  auto other = generate_device_identity().value();
  std::string key = encode_identity_public_key(id);
  EXPECT_TRUE(check_host_public_key(key, id.fingerprint()));
  // A well-formed key of another device and a text that does not parse give the same error, so a
  // caller cannot tell them apart by the code.
  auto mismatch = check_host_public_key(key, other.fingerprint());
  auto garbage = check_host_public_key(key + "=", id.fingerprint());
  ASSERT_FALSE(mismatch);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(mismatch.error(), RendezvousPayloadError::InvalidHostPublicKey);
  EXPECT_EQ(garbage.error(), RendezvousPayloadError::InvalidHostPublicKey);
}

}  // namespace
}  // namespace crossprobe

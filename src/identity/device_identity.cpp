/*
 * Makes Ed25519 identities and reads the public keys of peers. Generation fills a seed from a
 * random source and hands it to from_seed, which computes the public key and then the fingerprint
 * from it. An identity keeps the seed rather than the expanded secret key, so signing has to
 * expand it again. Moving or destroying an identity wipes the seed left behind. Parsing a peer's
 * key text recomputes the fingerprint by the same function, which makes both sides' fingerprints
 * comparable as plain text.
 */
#include "identity/device_identity.hpp"

#include "identity/secure_random.hpp"
#include "identity/sodium_ready.hpp"
#include "protocol/base64url.hpp"
#include "protocol/secret.hpp"

#include <sodium.h>

#include <cstring>

namespace crossprobe {

std::string DeviceSignatureError::debug() const {
  switch (code) {
    case RandomSourceFailed: return "RandomSourceFailed";
    case InvalidPrivateKey: return "InvalidPrivateKey";
    case InvalidPublicKey: return "InvalidPublicKey";
    case FingerprintMismatch: return "FingerprintMismatch";
    case EmptyPayload: return "EmptyPayload";
    case PayloadTooLarge: return DebugStruct("PayloadTooLarge").number("maximum", maximum).str();
    case InvalidSignatureEncoding: return "InvalidSignatureEncoding";
    case InvalidSignature: return "InvalidSignature";
  }
  // Reached only if code holds a value outside the enumeration.
  return "InvalidSignature";
}

std::string DeviceSignatureError::display() const {
  switch (code) {
    case RandomSourceFailed: return "系统随机源生成设备签名 seed 失败";
    case InvalidPrivateKey: return "设备签名私钥格式无效";
    case InvalidPublicKey: return "设备签名公钥格式无效";
    case FingerprintMismatch: return "设备公钥指纹不匹配";
    case EmptyPayload: return "设备签名载荷不能为空";
    case PayloadTooLarge: return fill_message("设备签名载荷超过 {} 字节", std::to_string(maximum));
    case InvalidSignatureEncoding: return "设备签名编码无效";
    case InvalidSignature: return "设备签名验证失败";
  }
  return "设备签名验证失败";
}

Result<DeviceIdentity, DeviceSignatureError> DeviceIdentity::from_seed(
    std::span<const std::uint8_t, kSeedBytes> seed) {
  ensure_sodium();
  DeviceIdentity id;
  // libsodium writes its 64-byte secret key here; it is needed only for this call, since the seed
  // can reproduce it.
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(id.public_key_.data(), secret_key.data(), seed.data()) != 0) {
    return DeviceSignatureError::InvalidPrivateKey;
  }
  std::memcpy(id.seed_.data(), seed.data(), kSeedBytes);
  id.fingerprint_ = device_fingerprint(id.public_key_);
  return id;
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : fingerprint_(std::move(other.fingerprint_)), seed_(other.seed_), public_key_(other.public_key_) {
  // Moving a std::array of bytes copies them, so the source still holds the seed until it is
  // wiped. A moved-from identity must not be used to sign.
  other.wipe_seed();
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  // Without this check a self-assignment would wipe the only copy of the seed.
  if (this != &other) {
    wipe_seed();
    seed_ = other.seed_;
    other.wipe_seed();
    public_key_ = other.public_key_;
    fingerprint_ = std::move(other.fingerprint_);
  }
  return *this;
}

// The seed goes first; the fingerprint text is released after it.
DeviceIdentity::~DeviceIdentity() { wipe_seed(); }

// sodium_memzero is used because a plain memset just before destruction could be optimized away.
void DeviceIdentity::wipe_seed() noexcept { sodium_memzero(seed_.data(), seed_.size()); }

Result<DeviceIdentity, DeviceSignatureError> generate_device_identity() {
  return generate_device_identity_with(
      [](std::span<std::uint8_t> out) { return fill_secure_random(out); });
}

Result<DeviceIdentity, DeviceSignatureError> generate_device_identity_with(const RandomFill& fill) {
  SecretBytes seed(kSeedBytes);
  // A failed fill stops here, so no identity is ever built from a partly filled or zero seed.
  if (!fill(seed.span())) return DeviceSignatureError::RandomSourceFailed;
  return DeviceIdentity::from_seed(std::span<const std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes));
}

std::string device_fingerprint(std::span<const std::uint8_t, kPublicKeyBytes> key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  // The 15-character prefix and 43 characters of base64url make a fingerprint of 58 characters.
  return std::string(kFingerprintPrefix) + base64url::encode(digest);
}

std::string encode_identity_public_key(const DeviceIdentity& identity) {
  return base64url::encode(identity.public_key());
}

Result<DevicePublicKey, DeviceSignatureError> parse_device_public_key(std::string_view text) {
  // decode_canonical wipes its buffers on every path.
  std::optional<SecretBytes> bytes = base64url::decode_canonical(text);
  // The length must be checked before the memcpy below, which reads 32 bytes whatever the text
  // decoded to.
  if (!bytes || bytes->size() != kPublicKeyBytes) return DeviceSignatureError::InvalidPublicKey;
  DevicePublicKey out;
  std::memcpy(out.key.data(), bytes->data(), kPublicKeyBytes);
  // Computed from the decoded key, so a peer cannot supply a fingerprint that differs from its
  // key.
  out.fingerprint = device_fingerprint(out.key);
  return out;
}

Result<void, DeviceSignatureError> check_fingerprint_equal(std::string_view computed,
                                                           std::string_view expected) {
  if (computed != expected) return DeviceSignatureError::FingerprintMismatch;
  return {};
}

}  // namespace crossprobe

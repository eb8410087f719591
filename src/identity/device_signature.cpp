/*
 * Signs payloads with a device's key and verifies such signatures, carried as base64url text. Both
 * directions build the signed bytes through the same framing function, so they agree on the layout
 * and refuse the same payloads. The last function builds one such payload, which the caller then
 * passes on for signing or verification.
 */
#include "identity/device_signature.hpp"

#include "identity/length_prefixed.hpp"
#include "identity/sodium_ready.hpp"
#include "protocol/base64url.hpp"

#include <sodium.h>

namespace crossprobe {

namespace {

// Proof becomes 1 and Challenge 2. The byte is part of what is signed, so reordering the
// enumerators would invalidate existing signatures.
std::uint8_t purpose_byte(DeviceSignaturePurpose p) { return static_cast<std::uint8_t>(p) + 1; }

}  // namespace

Result<SecretBytes, DeviceSignatureError> frame_device_signature_message(
    DeviceSignaturePurpose purpose, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return DeviceSignatureError::EmptyPayload;
  if (payload.size() > kMaxSignedPayload) {
    return DeviceSignatureError::payload_too_large(kMaxSignedPayload);
  }
  SecretBytes out;
  // The exact final size, so the appends need no reallocation: the overhead is 61 bytes, and a
  // 100-byte payload gives a 161-byte message.
  out.reserve(kSignedMessageOverhead + payload.size());
  append_length_prefixed(out, kDeviceSignatureLabel);
  // These two bytes are the version, 1 with the high byte first.
  out.push_back(0x00);
  out.push_back(0x01);
  out.push_back(purpose_byte(purpose));
  append_length_prefixed(out, payload);
  return out;
}

Result<std::string, DeviceSignatureError> sign_device_payload(const DeviceIdentity& identity,
                                                              DeviceSignaturePurpose purpose,
                                                              std::span<const std::uint8_t> payload) {
  auto message = frame_device_signature_message(purpose, payload);
  if (!message) return message.error();
  ensure_sodium();
  // The key pair is rebuilt from the seed for every signature and wiped after.
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  PublicKeyBytes public_key{};
  if (crypto_sign_seed_keypair(public_key.data(), secret_key.data(), identity.seed().data()) != 0) {
    return DeviceSignatureError::InvalidPrivateKey;
  }
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The null argument skips the length output; a detached signature has a fixed 64 bytes.
  if (crypto_sign_detached(signature.data(), nullptr, message->data(), message->size(),
                           secret_key.data()) != 0) {
    return DeviceSignatureError::InvalidPrivateKey;
  }
  return base64url::encode(signature);
}

Result<void, DeviceSignatureError> verify_device_signature(const DevicePublicKey& key,
                                                           DeviceSignaturePurpose purpose,
                                                           std::span<const std::uint8_t> payload,
                                                           std::string_view signature) {
  auto message = frame_device_signature_message(purpose, payload);
  if (!message) return message.error();
  ensure_sodium();
  std::optional<SecretBytes> raw = base64url::decode_canonical(signature);
  // The verifier reads a fixed 64 bytes from raw, so a shorter decoded text must be refused first.
  if (!raw || raw->size() != crypto_sign_BYTES) return DeviceSignatureError::InvalidSignatureEncoding;
  // Parsing a key checks only its text and length; a key that is not an acceptable curve point
  // fails here as InvalidSignature.
  if (crypto_sign_verify_detached(raw->data(), message->data(), message->size(), key.key.data()) != 0) {
    return DeviceSignatureError::InvalidSignature;
  }
  return {};
}

// The length prefixes keep field borders unambiguous: "ab" then "c" gives other bytes than "a"
// then "bc". Field order is part of the signed bytes, so signer and verifier must use the same
// one. No size limit applies here; an oversized result is refused when it is framed.
std::vector<std::uint8_t> build_host_listen_proof_payload(std::string_view host_device_id,
                                                          std::string_view host_public_key,
                                                          std::string_view host_display_name,
                                                          std::string_view host_platform,
                                                          std::uint64_t issued_at) {
  std::vector<std::uint8_t> out;
  // Four 8-byte prefixes, the texts and the 8-byte time: texts of 58, 43, 4 and 5 bytes give 150.
  out.reserve(4 * 8 + host_device_id.size() + host_public_key.size() + host_display_name.size() +
              host_platform.size() + 8);
  append_length_prefixed(out, host_device_id);
  append_length_prefixed(out, host_public_key);
  append_length_prefixed(out, host_display_name);
  append_length_prefixed(out, host_platform);
  append_be64(out, issued_at);
  return out;
}

}  // namespace crossprobe

/*
 * Derives a short numeric code from a device id, brings typed codes into that same bare-digit form
 * so the two can be compared as text, and ties an id to a public key by recomputing the key's
 * fingerprint.
 */
#include "identity/device_code.hpp"

#include "identity/device_identity.hpp"
#include "protocol/vocabulary.hpp"

#include <sodium.h>

#include <array>

namespace crossprobe {

Result<std::string, RendezvousPayloadError> derive_device_code(std::string_view device_id) {
  std::string_view trimmed = trim_unicode_space(device_id);
  // Trimming only detects surrounding white space; such an id is refused, not repaired, because
  // the hash covers the exact bytes.
  if (trimmed.empty() || trimmed.size() != device_id.size()) return RendezvousPayloadError::InvalidHostDevice;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(device_id.data()), device_id.size());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  // The remainder has at most 9 digits, so the padding length below cannot underflow: 258 becomes
  // "000000258".
  std::string digits = std::to_string(v % 1'000'000'000ULL);
  return std::string(kDeviceCodeDigits - digits.size(), '0') + digits;
}

Result<std::string, RendezvousPayloadError> normalize_device_code(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return RendezvousPayloadError::InvalidDeviceCode;
    }
  }
  // "123-456 789" gives "123456789"; empty text ends here with no digits.
  if (digits.size() != kDeviceCodeDigits) return RendezvousPayloadError::InvalidDeviceCode;
  return digits;
}

Result<void, RendezvousPayloadError> check_host_public_key(std::string_view public_key_text,
                                                           std::string_view device_id) {
  auto key = parse_device_public_key(public_key_text);
  // A malformed key and a key of another device give the same error.
  if (!key || !check_fingerprint_equal(key->fingerprint, device_id)) {
    return RendezvousPayloadError::InvalidHostPublicKey;
  }
  return {};
}

}  // namespace crossprobe

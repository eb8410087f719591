// Device identities: the Ed25519 key pair every host and controller makes at
// start, its fingerprint (the device id), the public-key text form and its
// parser, and the fingerprint checks built on them.
#pragma once

#include "identity/device_signature_error.hpp"
#include "protocol/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace crossprobe {

inline constexpr std::string_view kFingerprintPrefix = "ed25519-sha256:";
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using PublicKeyBytes = std::array<std::uint8_t, kPublicKeyBytes>;

// One per process, kept in memory only. Move-only: the seed is never copied,
// and it is wiped when the identity is released.
class DeviceIdentity {
 public:
  // The key pair of a given seed (the secure random one, or a known vector).
  static Result<DeviceIdentity, DeviceSignatureError> from_seed(
      std::span<const std::uint8_t, kSeedBytes> seed);

  DeviceIdentity(DeviceIdentity&& other) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity();

  const std::string& fingerprint() const { return fingerprint_; }
  std::span<const std::uint8_t, kSeedBytes> seed() const { return seed_; }
  const PublicKeyBytes& public_key() const { return public_key_; }

 private:
  DeviceIdentity() = default;
  void wipe_seed() noexcept;

  std::string fingerprint_;
  std::array<std::uint8_t, kSeedBytes> seed_{};
  PublicKeyBytes public_key_{};
};

// A peer's public key after parsing, with the fingerprint computed from it.
struct DevicePublicKey {
  std::string fingerprint;
  PublicKeyBytes key{};
};

using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// A new identity from 32 secure random bytes.
Result<DeviceIdentity, DeviceSignatureError> generate_device_identity();
// The same with another random source (a failing source gives RandomSourceFailed).
Result<DeviceIdentity, DeviceSignatureError> generate_device_identity_with(const RandomFill& fill);

// "ed25519-sha256:" and the base64url SHA-256 of the 32 key bytes.
std::string device_fingerprint(std::span<const std::uint8_t, kPublicKeyBytes> key);

// The 43-character unpadded base64url text of the identity's public key.
std::string encode_identity_public_key(const DeviceIdentity& identity);

// Canonical public-key text only: 43 characters that decode to 32 bytes and
// encode back to themselves. The point itself is checked when verifying.
Result<DevicePublicKey, DeviceSignatureError> parse_device_public_key(std::string_view text);

// Plain byte equality of two fingerprint texts.
Result<void, DeviceSignatureError> check_fingerprint_equal(std::string_view computed,
                                                           std::string_view expected);

}  // namespace crossprobe

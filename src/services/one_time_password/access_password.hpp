// The access password of the permanent mode: its rules, and its derivation
// into the 32-byte secret that host and controller present and compare.
#pragma once

#include "protocol/error.hpp"
#include "protocol/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crossprobe {

// Failures of an at-rest protection of secrets. This system keeps every
// credential in memory only, so nothing raises it; it completes the
// vocabulary of AccessPasswordError.
class SecretProtectionError final : public ErrorKind<SecretProtectionError> {
 public:
  enum class Code : std::uint8_t { Unavailable };
  using enum Code;
  SecretProtectionError() = default;
  SecretProtectionError(Code c) : code(c) {}  // NOLINT
  Code code{};
  std::string debug() const override { return "Unavailable"; }
  std::string display() const override { return "系统密钥保护不可用"; }
  bool operator==(const SecretProtectionError& o) const { return code == o.code; }
};

class AccessPasswordError final : public ErrorKind<AccessPasswordError> {
 public:
  enum class Code : std::uint8_t {
    InvalidLength,
    SurroundingWhitespace,
    OneTimePasswordFormat,
    NotConfigured,
    Rejected,
    StateUnavailable,
    InvalidProtectedSecret,
    Derivation,
    Protection,
  };
  using enum Code;

  AccessPasswordError() = default;
  AccessPasswordError(Code c) : code(c) {}  // NOLINT
  static AccessPasswordError invalid_length(std::size_t minimum, std::size_t maximum) {
    AccessPasswordError e(InvalidLength);
    e.minimum = minimum;
    e.maximum = maximum;
    return e;
  }
  static AccessPasswordError derivation(std::string description) {
    AccessPasswordError e(Derivation);
    e.description = std::move(description);
    return e;
  }
  static AccessPasswordError protection(SecretProtectionError inner) {
    AccessPasswordError e(Protection);
    e.protection_error = inner;
    return e;
  }

  Code code{};
  std::size_t minimum = 0;                 // InvalidLength
  std::size_t maximum = 0;                 // InvalidLength
  std::string description;                 // Derivation
  SecretProtectionError protection_error;  // Protection

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override { return code == Protection ? &protection_error : nullptr; }
  bool operator==(const AccessPasswordError& o) const {
    return code == o.code && minimum == o.minimum && maximum == o.maximum && description == o.description &&
           protection_error == o.protection_error;
  }
};

inline BoxedError box_access_password_error(AccessPasswordError e) { return BoxedError(std::move(e)); }

inline constexpr std::size_t kAccessPasswordMinChars = 8;
inline constexpr std::size_t kAccessPasswordMaxChars = 64;
inline constexpr std::size_t kAccessPasswordSecretBytes = 32;

// Argon2id, version 0x13, 19,456 KiB, 2 passes, 1 lane. Host and controller
// must agree on every one of these, or every permanent-mode handshake fails.
inline constexpr unsigned long long kArgon2Passes = 2;
inline constexpr std::size_t kArgon2MemoryBytes = 19456 * 1024;

// The salt is the first 16 bytes of SHA-256 over this prefix and the context.
inline constexpr std::string_view kAccessPasswordSaltPrefix = "morvane.access-password/v1";

// Whether the text has the shape of a one-time code (26 symbols of the
// code alphabet, "-" ignored, letters in any case, last two bits zero).
bool has_one_time_code_shape(std::string_view password);

// The 32-byte secret of a password, salted with the context (the host's
// device id on both sides).
Result<SecretBytes, AccessPasswordError> derive_access_password_secret(std::string_view password,
                                                                       std::string_view context);

}  // namespace crossprobe

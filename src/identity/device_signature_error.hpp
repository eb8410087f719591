// The failures of device identities, device keys and device signatures.
#pragma once

#include "protocol/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace crossprobe {

// Carries one failure code for device keys and signatures, plus a size limit that
// payload_too_large fills in. Equality compares both members, so a too-large error made from the
// bare code differs from one made with a non-zero limit.
class DeviceSignatureError final : public ErrorKind<DeviceSignatureError> {
 public:
  enum class Code : std::uint8_t {
    RandomSourceFailed,
    InvalidPrivateKey,
    InvalidPublicKey,
    FingerprintMismatch,
    EmptyPayload,
    PayloadTooLarge,
    InvalidSignatureEncoding,
    InvalidSignature,
  };
  using enum Code;

  DeviceSignatureError() = default;
  DeviceSignatureError(Code c) : code(c) {}  // NOLINT: fieldless variants read as values
  static DeviceSignatureError payload_too_large(std::size_t maximum) {
    DeviceSignatureError e(PayloadTooLarge);
    e.maximum = maximum;
    return e;
  }

  // Value-initialised to zero, so a default-constructed error reads as RandomSourceFailed, the
  // first enumerator.
  Code code{};
  std::size_t maximum = 0;  // PayloadTooLarge only

  std::string debug() const override;
  std::string display() const override;
  bool operator==(const DeviceSignatureError& o) const { return code == o.code && maximum == o.maximum; }
};

inline BoxedError box_device_signature_error(DeviceSignatureError e) { return BoxedError(std::move(e)); }

}  // namespace crossprobe

// Device signatures: Ed25519 over a framed message (label, version, purpose
// byte, payload), so that a signature made for one purpose never passes for
// another; and the host-listen proof built on them.
#pragma once

#include "identity/device_identity.hpp"
#include "identity/device_signature_error.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe {

enum class DeviceSignaturePurpose : std::uint8_t { Proof, Challenge };

inline constexpr std::string_view kDeviceSignatureLabel = "morvane.remote-control/device-signature/v1";
inline constexpr std::size_t kMaxSignedPayload = 16384;
// Label length, label, version, purpose byte, payload length.
inline constexpr std::size_t kSignedMessageOverhead = 8 + kDeviceSignatureLabel.size() + 2 + 1 + 8;

// The bytes that are signed. Payloads may be transcripts that hold secrets,
// so the framed message is wiped when released.
Result<SecretBytes, DeviceSignatureError> frame_device_signature_message(
    DeviceSignaturePurpose purpose, std::span<const std::uint8_t> payload);

// The 86-character unpadded base64url text of the signature.
Result<std::string, DeviceSignatureError> sign_device_payload(const DeviceIdentity& identity,
                                                              DeviceSignaturePurpose purpose,
                                                              std::span<const std::uint8_t> payload);

Result<void, DeviceSignatureError> verify_device_signature(const DevicePublicKey& key,
                                                           DeviceSignaturePurpose purpose,
                                                           std::span<const std::uint8_t> payload,
                                                           std::string_view signature);

// The payload a host signs (purpose Proof) for its listen request.
std::vector<std::uint8_t> build_host_listen_proof_payload(std::string_view host_device_id,
                                                          std::string_view host_public_key,
                                                          std::string_view host_display_name,
                                                          std::string_view host_platform,
                                                          std::uint64_t issued_at);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace crossprobe

// Device codes: the 9 digits under which a host is found, derived from its
// device id alone, and the reading rule of a typed code. Also the check that
// binds a host's device id to its public key.
#pragma once

#include "protocol/error.hpp"
#include "protocol/rendezvous_payload_error.hpp"

#include <string>
#include <string_view>

namespace crossprobe {

inline constexpr std::size_t kDeviceCodeDigits = 9;

// SHA-256 of the id, first 8 bytes big-endian, modulo 10^9, 9 digits with
// leading zeros. Refuses an id with surrounding white space or none at all.
Result<std::string, RendezvousPayloadError> derive_device_code(std::string_view device_id);

// Only ASCII digits, spaces and hyphens; the digits that remain must be 9.
Result<std::string, RendezvousPayloadError> normalize_device_code(std::string_view text);

// The key text must parse and be the key of the device id.
Result<void, RendezvousPayloadError> check_host_public_key(std::string_view public_key_text,
                                                           std::string_view device_id);

}  // namespace crossprobe

// Unpadded base64url (RFC 4648 section 5), strict on reading.
#pragma once

#include "protocol/secret.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace crossprobe::base64url {

std::string encode(std::span<const std::uint8_t> bytes);
SecretString encode_secret(std::span<const std::uint8_t> bytes);

// Refuses "=" anywhere, characters outside the alphabet, a length of 1 mod 4
// and non-zero unused bits in the last character. The result is wiped when
// released, since decoded texts are often keys, nonces or secrets.
std::optional<SecretBytes> decode(std::string_view text);

// decode() and also require that encoding the bytes again gives the text.
std::optional<SecretBytes> decode_canonical(std::string_view text);

}  // namespace crossprobe::base64url

// Secure random bytes from the operating system's entropy call.
#pragma once

#include <cstdint>
#include <span>

namespace crossprobe {

// Fills the buffer from getrandom(2), at most 256 bytes per call. False when
// the source reports a failure; the buffer is then wiped.
[[nodiscard]] bool fill_secure_random(std::span<std::uint8_t> out);

}  // namespace crossprobe

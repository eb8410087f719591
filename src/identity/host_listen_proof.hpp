// The check of a host-listen request: the host's device id, its key, its
// metadata and its signed proof, in that order.
#pragma once

#include "protocol/error.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "protocol/rendezvous_payload_error.hpp"

#include <cstdint>
#include <string>

namespace crossprobe {

inline constexpr std::size_t kMaxHostDisplayNameBytes = 256;
inline constexpr std::size_t kMaxHostPlatformBytes = 64;

// The request body made of the values, or the error of the first failed
// check. The clock is not looked at: the freshness of issued_at is the
// caller's rule.
Result<RendezvousHostListenRequest, RendezvousPayloadError> verify_host_listen_request(
    std::string host_device_id, std::string host_public_key, std::string host_display_name,
    std::string host_platform, std::uint64_t issued_at, std::string signature);

}  // namespace crossprobe

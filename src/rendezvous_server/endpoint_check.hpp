// The check of the server's public signaling endpoint.
#pragma once

#include "rendezvous_server/server_error.hpp"

#include <string_view>

namespace crossprobe::rendezvous {

inline constexpr std::size_t kMaxSignalingEndpointBytes = 2048;

// Accepts wss toward any host and ws toward a local host only (the name
// localhost, an IPv4 address 127.x.y.z, or [::1]); refuses a text with
// surrounding white space, over 2,048 bytes, that is no URL, or that has no
// host, a query, a fragment, a user name or a password.
Result<void, RendezvousServerError> check_signaling_endpoint(std::string_view text);

// Whether a URL host (as the URL gives it: a name, an IPv4 address or an IPv6
// address in square brackets) names this machine. No name lookup is made.
bool is_local_url_host(std::string_view host);

}  // namespace crossprobe::rendezvous

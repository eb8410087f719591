// The server's configuration and its checks.
#pragma once

#include "protocol/rendezvous_messages.hpp"
#include "rendezvous_server/server_error.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace crossprobe::rendezvous {

struct RendezvousServerConfig {
  // Public URL of the signaling WebSocket, copied into every ticket.
  std::string signaling_endpoint;
  // Copied entry by entry into every ticket.
  std::vector<RendezvousIceServer> ice_servers;
  // Only whole seconds are used.
  std::chrono::nanoseconds ticket_ttl{};
  // How long a host-listen request is held open waiting for a ticket.
  std::chrono::nanoseconds host_listen_wait{};
};

inline constexpr std::chrono::seconds kMinTicketTtl{30};
inline constexpr std::chrono::minutes kMaxTicketTtl{5};
inline constexpr std::chrono::milliseconds kMinHostListenWait{100};
inline constexpr std::chrono::seconds kMaxHostListenWait{24};

// Checks the endpoint, then each ICE server, then the ticket lifetime, then
// the listen wait; the first failure is returned. Bounds are inclusive.
Result<RendezvousServerConfig, RendezvousServerError> rendezvous_server_config_new(
    std::string signaling_endpoint, std::vector<RendezvousIceServer> ice_servers,
    std::chrono::nanoseconds ticket_ttl, std::chrono::nanoseconds host_listen_wait);

// The check of one configured ICE server: its fault as a text, or nothing.
std::optional<std::string> ice_server_fault(const RendezvousIceServer& server);

}  // namespace crossprobe::rendezvous

/*
 * Turns raw settings into a RendezvousServerConfig, or into the error of the first setting that
 * fails. rendezvous_server_config_new hands the endpoint to check_signaling_endpoint and the ICE
 * servers, one by one, to ice_server_fault, whose text it wraps in an invalid_ice_server error.
 * The endpoint and the server list are moved into the result only after the last check, so a
 * caller gets a complete configuration or none.
 */
#include "rendezvous_server/config.hpp"

#include "protocol/vocabulary.hpp"
#include "rendezvous_server/endpoint_check.hpp"

#include <algorithm>
#include <cctype>

namespace crossprobe::rendezvous {

namespace {

// The fault texts below spell out these numbers, so a changed limit needs its text changed too.
constexpr std::size_t kMaxIceUrls = 4;
constexpr std::size_t kMaxIceUrlBytes = 2048;
constexpr std::size_t kMaxIceUsernameBytes = 256;
constexpr std::size_t kMaxIceCredentialBytes = 4096;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> ice_server_fault(const RendezvousIceServer& server) {
  if (server.urls.empty()) return std::string("ICE server without URL");
  if (server.urls.size() > kMaxIceUrls) return std::string("more than 4 URLs in one ICE server");
  bool turn = false;
  for (const auto& url : server.urls) {
    std::string_view trimmed = trim_unicode_space(url);
    if (trimmed.empty()) return std::string("blank ICE URL");
    if (url.size() > kMaxIceUrlBytes) return std::string("ICE URL longer than 2048 bytes");
    std::string lower = lower_ascii(trimmed);
    if (starts_with(lower, "turn:") || starts_with(lower, "turns:")) {
      // One turn or turns URL makes the whole entry a TURN server, so a list that mixes it with
      // stun URLs needs credentials too.
      turn = true;
    } else if (!starts_with(lower, "stun:") && !starts_with(lower, "stuns:")) {
      return "ICE URL without stun, stuns, turn or turns scheme: " + url;
    }
    auto colon = lower.find(':');
    // The scheme test above guarantees a colon. "stun:" has it at index 4 and a size of 5, so 4 +
    // 1 >= 5 refuses it, while "stun:a" passes; the host itself is not parsed.
    if (colon + 1 >= lower.size()) return "ICE URL without host: " + url;
  }
  // An empty string counts as absent: a STUN entry with username "" passes, a TURN entry with it
  // is refused.
  bool has_user = server.username && !server.username->empty();
  bool has_credential = server.credential && !server.credential->empty();
  if (has_user && server.username->size() > kMaxIceUsernameBytes) {
    return std::string("ICE username longer than 256 bytes");
  }
  if (has_credential && server.credential->size() > kMaxIceCredentialBytes) {
    return std::string("TURN credential longer than 4096 bytes");
  }
  if (turn && (!has_user || !has_credential)) {
    return std::string("TURN server without username and credential");
  }
  if (!turn && (has_user || has_credential)) {
    return std::string("STUN server with username or credential");
  }
  return std::nullopt;
}

Result<RendezvousServerConfig, RendezvousServerError> rendezvous_server_config_new(
    std::string signaling_endpoint, std::vector<RendezvousIceServer> ice_servers,
    std::chrono::nanoseconds ticket_ttl, std::chrono::nanoseconds host_listen_wait) {
  if (auto checked = check_signaling_endpoint(signaling_endpoint); !checked) {
    return checked.error();
  }
  // An empty list passes: a configuration needs no ICE server.
  for (const auto& server : ice_servers) {
    if (auto fault = ice_server_fault(server)) {
      return RendezvousServerError::invalid_ice_server(*fault);
    }
  }
  if (ticket_ttl < kMinTicketTtl || ticket_ttl > kMaxTicketTtl) {
    return RendezvousServerError(RendezvousServerError::InvalidTicketTtl);
  }
  if (host_listen_wait < kMinHostListenWait || host_listen_wait > kMaxHostListenWait) {
    return RendezvousServerError(RendezvousServerError::InvalidHostListenWait);
  }
  RendezvousServerConfig config;
  config.signaling_endpoint = std::move(signaling_endpoint);
  config.ice_servers = std::move(ice_servers);
  config.ticket_ttl = ticket_ttl;
  config.host_listen_wait = host_listen_wait;
  return config;
}

}  // namespace crossprobe::rendezvous

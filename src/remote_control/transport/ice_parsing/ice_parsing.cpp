/*
 * Hands one ICE URL to the WebRTC stack's own parser and turns the verdict into an optional
 * refusal text, silencing the stack's log first and overwriting the password fields before it
 * returns.
 */
#include "remote_control/transport/ice_parsing/ice_parsing.hpp"

#include <pc/ice_server_parsing.h>
#include <rtc_base/logging.h>
#include <sodium.h>

#include <mutex>
#include <vector>

namespace crossprobe {
namespace {

// sodium_memzero is used because a plain memset on a buffer about to be freed may be optimized
// away.
void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace

std::optional<std::string> stack_ice_url_refusal(std::string_view url, std::string_view username,
                                                 std::string_view credential) {
  quiet_stack_logging();
  webrtc::PeerConnectionInterface::IceServers servers(1);
  servers[0].urls = {std::string(url)};
  servers[0].username = std::string(username);
  servers[0].password = std::string(credential);
  cricket::ServerAddresses stun_servers;
  std::vector<cricket::RelayServerConfig> turn_servers;
  const webrtc::RTCError parsed =
      webrtc::ParseIceServersOrError(servers, &stun_servers, &turn_servers);
  wipe(servers[0].password);
  // The parser copies the credential into each relay entry it builds, so those are overwritten
  // too, even after a refusal.
  for (auto& turn : turn_servers) wipe(turn.credentials.password);
  if (parsed.ok()) return std::nullopt;
  return std::string(parsed.message());
}

void quiet_stack_logging() {
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}

}  // namespace crossprobe

// What one WebRTC peer connection is built from: ICE servers, ICE policy,
// local UDP addresses and the longest ICE gathering wait; the checks of each,
// and the discovery of the machine's outbound addresses that replace wildcard
// bind addresses. The WebRTC stack is reached only through its ICE URL parser
// (ice_parsing), so that a configuration that passes is one the stack takes.
#pragma once

#include "protocol/error.hpp"
#include "protocol/secret.hpp"
#include "remote_control/transport_config/ice_url.hpp"
#include "remote_control/transport_config/transport_error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe {

inline constexpr std::size_t kMaxIceServers = 8;
inline constexpr std::size_t kMaxIceUrlsPerServer = 4;
inline constexpr std::size_t kMaxIceUrlBytes = 2048;
inline constexpr std::size_t kMaxIceUsernameBytes = 256;
inline constexpr std::size_t kMaxIceCredentialBytes = 4096;
inline constexpr std::size_t kMaxBindAddresses = 4;
inline constexpr std::chrono::nanoseconds kMaxGatheringTimeout = std::chrono::seconds(60);

enum class IcePolicy : std::uint8_t { All, Relay };
std::string_view debug_name(IcePolicy policy);

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<SecretString> credential;

  // Username and credential show only as present or absent, never their text.
  std::string debug() const;
};

struct WebRtcTransportConfig {
  std::vector<IceServerConfig> ice_servers;
  IcePolicy ice_policy = IcePolicy::All;
  // Socket address texts: "1.2.3.4:5" or "[::1]:5".
  std::vector<std::string> udp_bind_addresses;
  std::chrono::nanoseconds gathering_timeout{};

  std::string debug() const;
};

// A duration in its short form: "10s", "1.5s", "250ms", "60.000000001s".
std::string debug_duration(std::chrono::nanoseconds d);

// The record checks; the first failure is returned. The entries themselves
// were checked when they were made (validate_ice_server).
Result<void, WebRtcTransportError> validate_transport_config(const WebRtcTransportConfig& config);

// One ICE server as a ticket names it. The URL texts are kept as they are;
// an empty username or credential counts as absent. Every URL must keep the
// RFC 7064/7065 grammar (parse_ice_url) and be taken by the WebRTC stack's own
// parser: the two differ (the stack refuses an upper-case scheme, and takes a
// stun: URL with a query or an address literal with trailing text).
Result<IceServerConfig, WebRtcTransportError> validate_ice_server(
    std::span<const std::string> urls, std::optional<std::string_view> username,
    std::optional<std::string_view> credential);

// Whether some URL, ASCII lower-cased but not trimmed, begins with "turn:" or
// "turns:".
bool has_turn_url(std::span<const std::string> urls);

// An independent deep copy.
WebRtcTransportConfig clone_webrtc_transport_config(const WebRtcTransportConfig& config);

// Socket address texts: a dotted IPv4 address or a bracketed IPv6 address
// (optionally with a numeric scope), a colon and a decimal port.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint);

// The two addresses that local-address discovery connects a UDP socket to.
// Nothing is ever sent to them; connecting only makes the system choose the
// outgoing interface.
struct LocalAddressProbes {
  boost::asio::ip::udp::endpoint ipv4;
  boost::asio::ip::udp::endpoint ipv6;
};
const LocalAddressProbes& default_local_address_probes();

// The local address the system would send from toward the probe, unless it
// is unspecified or loopback. Never fails: any problem gives none.
std::optional<boost::asio::ip::address> discover_local_address(
    const boost::asio::ip::udp::endpoint& probe);

// One text per input in the same order: wildcard addresses (0.0.0.0, ::)
// replaced by the discovered outbound address of their family with their own
// port, every other address unaltered.
Result<std::vector<std::string>, WebRtcTransportError> resolve_local_udp_addresses(
    std::span<const std::string> bind_addresses,
    const LocalAddressProbes& probes = default_local_address_probes());

}  // namespace crossprobe

/*
 * Checks ICE servers and transport settings, converts socket addresses between text and endpoint,
 * and writes debug text without usernames or credentials. validate_ice_server turns raw URLs and
 * credentials into an IceServerConfig; validate_transport_config later checks the assembled record
 * and does not repeat the checks of each entry. Both stop at the first failure, so the order of
 * their checks decides which error a caller sees.
 */
#include "remote_control/transport_config/transport_config.hpp"

#include "protocol/vocabulary.hpp"
#include "remote_control/transport/ice_parsing/ice_parsing.hpp"
#include "remote_control/transport_config/address_literal.hpp"

#include <arpa/inet.h>

namespace crossprobe {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

std::string debug_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

// Takes only a flag, so the hidden value itself cannot reach the debug text.
std::string debug_presence(bool present) {
  return present ? "Some(" + debug_quote(kRedacted) + ")" : std::string("None");
}

// Only the URL's side is lowered, so the prefixes must be given in lower case. The colon is part
// of each prefix: "turn:" does not match "turns:host", which is why both are tried.
bool starts_with_turn_scheme(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return lower_prefix("turn:") || lower_prefix("turns:");
}

// Digits only, leading zeros allowed, within the given maximum.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps the value small however long the text is: with a maximum of
    // 65535, the next step reaches at most 655359, far from wrapping.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view debug_name(IcePolicy policy) {
  return policy == IcePolicy::Relay ? "Relay" : "All";
}

std::string IceServerConfig::debug() const {
  return DebugStruct("IceServerConfig")
      .field("urls", debug_string_list(urls))
      .field("username", debug_presence(username.has_value()))
      .field("credential", debug_presence(credential.has_value()))
      .str();
}

std::string WebRtcTransportConfig::debug() const {
  std::string servers = "[";
  for (std::size_t i = 0; i < ice_servers.size(); ++i) {
    if (i > 0) servers += ", ";
    servers += ice_servers[i].debug();
  }
  servers += "]";
  return DebugStruct("WebRtcTransportConfig")
      .field("ice_servers", servers)
      .field("ice_policy", debug_name(ice_policy))
      .field("udp_bind_addresses", debug_string_list(udp_bind_addresses))
      .field("gathering_timeout", debug_duration(gathering_timeout))
      .str();
}

std::string debug_duration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  std::string sign;
  std::uint64_t ns;
  if (count < 0) {
    sign = "-";
    // Negating the smallest 64-bit value would overflow, so one is added before the negation and
    // again after it: -5 gives -(-4) + 1 = 5.
    ns = static_cast<std::uint64_t>(-(count + 1)) + 1;
  } else {
    ns = static_cast<std::uint64_t>(count);
  }
  // Whole units, then the fraction without trailing zeros.
  auto format = [&](std::uint64_t unit, std::size_t digits, std::string_view suffix) {
    // The unit must be ten to the power of digits, or the padding below would put the fraction in
    // the wrong place.
    std::string out = sign + std::to_string(ns / unit);
    std::uint64_t frac = ns % unit;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros lost by to_string. For 1,050,000,000 ns the fraction 50000000
      // is padded to "050000000" and then trimmed to "05", giving "1.05s".
      f.insert(0, digits - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += suffix;
    return out;
  };
  // The largest unit that gives a whole part of at least one is used, so 1,500,000 ns is "1.5ms".
  // Zero falls through to "0ns".
  if (ns >= 1'000'000'000) return format(1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return format(1'000'000, 6, "ms");
  if (ns >= 1'000) return format(1'000, 3, "µs");
  return sign + std::to_string(ns) + "ns";
}

bool has_turn_url(std::span<const std::string> urls) {
  for (const auto& url : urls) {
    if (starts_with_turn_scheme(url)) return true;
  }
  return false;
}

Result<void, WebRtcTransportError> validate_transport_config(const WebRtcTransportConfig& config) {
  // Having no ICE server at all is accepted here; only the relay policy below asks for one.
  if (config.ice_servers.size() > kMaxIceServers) {
    return WebRtcTransportError::too_many_ice_servers(kMaxIceServers);
  }
  if (config.udp_bind_addresses.empty()) {
    return WebRtcTransportError::invalid_bind_address("至少需要一个本地 UDP 地址");
  }
  if (config.udp_bind_addresses.size() > kMaxBindAddresses) {
    return WebRtcTransportError::too_many_bind_addresses(kMaxBindAddresses);
  }
  for (const auto& address : config.udp_bind_addresses) {
    if (!parse_socket_address(address)) return WebRtcTransportError::invalid_bind_address(address);
  }
  // Exactly the maximum is accepted, while zero and negative waits are refused.
  if (config.gathering_timeout <= std::chrono::nanoseconds::zero() ||
      config.gathering_timeout > kMaxGatheringTimeout) {
    return WebRtcTransportError(WebRtcTransportError::InvalidGatheringTimeout);
  }
  // Under this policy only relayed candidates are used, and those come from TURN servers, so
  // without a TURN URL no connection could be made. One such URL in any server is enough.
  if (config.ice_policy == IcePolicy::Relay) {
    bool any_turn = false;
    for (const auto& server : config.ice_servers) {
      if (has_turn_url(server.urls)) {
        any_turn = true;
        break;
      }
    }
    if (!any_turn) return WebRtcTransportError(WebRtcTransportError::RelayRequiresTurn);
  }
  return {};
}

Result<IceServerConfig, WebRtcTransportError> validate_ice_server(
    std::span<const std::string> urls, std::optional<std::string_view> username,
    std::optional<std::string_view> credential) {
  if (urls.empty()) return WebRtcTransportError(WebRtcTransportError::EmptyIceUrls);
  if (urls.size() > kMaxIceUrlsPerServer) {
    return WebRtcTransportError::invalid_ice_url("单个 ICE Server URL 数量过多");
  }

  bool turn = false;
  for (const auto& url : urls) {
    // Trimming serves only this classification. " turn:host" counts as TURN for the credential
    // checks, yet the grammar check below still refuses it for the leading space.
    if (starts_with_turn_scheme(trim_unicode_space(url))) {
      turn = true;
      break;
    }
  }

  for (const auto& url : urls) {
    // The length is measured in bytes on the untrimmed text, before either parser sees it.
    if (trim_unicode_space(url).empty() || url.size() > kMaxIceUrlBytes) {
      return WebRtcTransportError::invalid_ice_url(url);
    }
  }

  // Must come before the presence checks: an empty credential on a TURN entry is then reported as
  // missing, and one on a STUN entry is accepted. Only the local optionals are changed.
  if (username && username->empty()) username.reset();
  if (credential && credential->empty()) credential.reset();

  if (username && username->size() > kMaxIceUsernameBytes) {
    return WebRtcTransportError::username_too_long(kMaxIceUsernameBytes);
  }
  if (credential && credential->size() > kMaxIceCredentialBytes) {
    return WebRtcTransportError::credential_too_long(kMaxIceCredentialBytes);
  }

  // One TURN URL makes the whole entry TURN, so an entry mixing stun: and turn: URLs needs both
  // values, and the stun: URLs in it do not make them unexpected.
  if (turn && (!username || !credential)) {
    return WebRtcTransportError(WebRtcTransportError::MissingTurnCredentials);
  }
  if (!turn && (username || credential)) {
    return WebRtcTransportError(WebRtcTransportError::UnexpectedStunCredentials);
  }

  // The stack's form of the entry: an absent username or credential is empty.
  const std::string_view stack_username = username ? *username : std::string_view();
  const std::string_view stack_credential = credential ? *credential : std::string_view();
  for (const auto& url : urls) {
    // The grammar check comes first, so its reason is the one reported when both parsers would
    // refuse the URL.
    auto parsed = parse_ice_url(url);
    if (!parsed) {
      return WebRtcTransportError::invalid_ice_url(url + " (" + parsed.error().reason() + ")");
    }
    // Here a value means refusal and carries the reason, the reverse of the result above.
    auto refused = stack_ice_url_refusal(url, stack_username, stack_credential);
    if (refused) return WebRtcTransportError::invalid_ice_url(url + " (" + *refused + ")");
  }

  // The arguments are views of the caller's memory, so the texts are copied into the config, which
  // can then outlive them.
  IceServerConfig config;
  config.urls.assign(urls.begin(), urls.end());
  if (username) config.username = std::string(*username);
  if (credential) config.credential = SecretString(*credential);
  return config;
}

WebRtcTransportConfig clone_webrtc_transport_config(const WebRtcTransportConfig& config) {
  return config;
}

std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  // A leading bracket decides for IPv6; there is no fallback to the IPv4 form when this branch
  // fails.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" without a port is
    // refused, and so is "[::1]x:5".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inside = text.substr(1, close - 1);
    std::uint64_t scope = 0;
    // The scope is cut off first because the 16 address bytes have no room for it: "[fe80::1%3]:5"
    // gives scope 3 and the address fe80::1. An interface name or an empty scope is refused, since
    // only digits are read.
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      auto parsed_scope = parse_decimal(inside.substr(percent + 1), 0xffffffffu);
      if (!parsed_scope) return std::nullopt;
      scope = *parsed_scope;
      inside = inside.substr(0, percent);
    }
    // An empty port is refused by parse_decimal, while port 0 is accepted.
    auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!port) return std::nullopt;
    ip::address_v6::bytes_type bytes{};
    if (!parse_ip_literal(AF_INET6, inside, bytes.data())) return std::nullopt;
    return ip::udp::endpoint(ip::address_v6(bytes, static_cast<ip::scope_id_type>(scope)),
                             static_cast<std::uint16_t>(*port));
  }
  // Splitting at the last colon turns an unbracketed "::1:5" into "::1" and "5", and the IPv4
  // parser then refuses the first part.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  ip::address_v4::bytes_type bytes{};
  if (!parse_ip_literal(AF_INET, text.substr(0, colon), bytes.data())) return std::nullopt;
  return ip::udp::endpoint(ip::address_v4(bytes), static_cast<std::uint16_t>(*port));
}

std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  // Sized for the longest IPv6 text with its terminating zero, so it holds either family.
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    std::string out(buf);
    out.push_back(':');
    out.append(port);
    return out;
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out;
  out.push_back('[');
  out.append(buf);
  // Scope 0 means none and is left out. A non-zero scope is written as a number, the form
  // parse_socket_address reads back.
  if (v6.scope_id() != 0) {
    out.push_back('%');
    out.append(std::to_string(v6.scope_id()));
  }
  out.append("]:");
  out.append(port);
  return out;
}

}  // namespace crossprobe

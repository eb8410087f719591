// The configuration checks, the request URL and the close-reason rule.
#include "remote_control/signaling_client/signaling_config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace crossprobe {

namespace {

// Both blank and oversized values are refused, and the limits count bytes, not characters. They
// are inclusive: an endpoint of 2048 bytes passes and one of 2049 does not.
constexpr std::size_t kMaxEndpointBytes = 2048;
constexpr std::size_t kMaxSessionIdBytes = 128;
constexpr std::size_t kMaxBearerTokenBytes = 8192;
constexpr std::size_t kMaxCloseReasonBytes = 256;

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// application/x-www-form-urlencoded, byte by byte.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are read as unsigned so that values from 0x80 up give a high nibble of 8 to 15; a
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // For example '/' is 0x2F, so the high nibble 2 and the low nibble 15 give %2F. A two-byte
      // character becomes two such triples.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the loop in
  // close_reason_message moves forward on malformed text too.
  return 1;
}

}  // namespace

SignalingClientConfig signaling_client_config_new(std::string endpoint, std::string session_id,
                                                  SignalingRole role, SecretString bearer_token,
                                                  WebRtcTransportConfig transport) {
  SignalingClientConfig config{
      .endpoint = std::move(endpoint),
      .session_id = std::move(session_id),
      .bearer_token = std::move(bearer_token),
      .transport = std::move(transport),
      .heartbeat_interval = kDefaultHeartbeatInterval,
      .direct_connection_timeout = kDefaultDirectConnectionTimeout,
      .role = role,
  };
  return config;
}

Result<boost::urls::url, SignalingClientError> build_signaling_url(
    const SignalingClientConfig& config) {
  using std::chrono::seconds;
  // The first check that fails decides the error, so a configuration with several problems reports
  // only the earliest one in this order.
  if (is_blank(config.endpoint) || config.endpoint.size() > kMaxEndpointBytes) {
    return SignalingClientError::InvalidEndpointLength;
  }
  if (is_blank(config.session_id) || config.session_id.size() > kMaxSessionIdBytes) {
    return SignalingClientError::InvalidSessionId;
  }
  // A token with white space at either end is refused, never trimmed.
  std::string_view token = config.bearer_token.view();
  if (is_blank(token) || trim_unicode_space(token).size() != token.size() ||
      token.size() > kMaxBearerTokenBytes) {
    return SignalingClientError::InvalidBearerToken;
  }
  if (config.heartbeat_interval < seconds(1) || config.heartbeat_interval > seconds(20)) {
    return SignalingClientError::InvalidHeartbeatInterval;
  }
  if (config.direct_connection_timeout < seconds(1) ||
      config.direct_connection_timeout > seconds(30)) {
    return SignalingClientError::InvalidDirectConnectionTimeout;
  }

  auto parsed = boost::urls::parse_uri(config.endpoint);
  if (!parsed) {
    return SignalingClientError::invalid_url(UrlParseError::with(parsed.error().message()));
  }
  // The parse result only refers to config.endpoint; the url object takes a copy, so what is
  // returned does not depend on the life of config.
  boost::urls::url url(*parsed);
  // The grammar lets any digits through; a port must fit 16 bits.
  if (!url.port().empty() &&
      (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535)) {
    return SignalingClientError::invalid_url(UrlParseError::with("invalid port number"));
  }
  if (url.scheme_id() != boost::urls::scheme::ws && url.scheme_id() != boost::urls::scheme::wss) {
    return SignalingClientError::UnsupportedScheme;
  }
  if (!url.has_authority() || url.host().empty()) return SignalingClientError::MissingHost;
  // Setting the query below would replace one that the endpoint brought along, so such an endpoint
  // is refused rather than silently changed.
  if (url.has_query() || url.has_fragment()) {
    return SignalingClientError::EndpointContainsQueryOrFragment;
  }

  std::string query = "sessionId=";
  append_form_encoded(query, config.session_id);
  query += "&role=";
  query += to_wire(config.role);
  // The text is already escaped and must go in through the encoded setter, or each % would be
  // escaped again. A session id of "a b/1" arrives here as sessionId=a+b%2F1.
  url.set_encoded_query(query);
  return url;
}

std::string close_reason_message(std::string_view reason) {
  std::string_view trimmed = trim_unicode_space(reason);
  if (trimmed.empty()) return "client_shutdown";
  std::size_t end = 0;
  // The variable end stays on a sequence boundary and moves only if the whole next sequence fits.
  // With 255 ASCII bytes followed by a three-byte character, 255 + 3 exceeds 256 and the result is
  // 255 bytes long.
  while (end < trimmed.size()) {
    std::size_t len = utf8_sequence_length(static_cast<unsigned char>(trimmed[end]));
    // A sequence cut short by the end of the text is taken with the bytes it has, so end cannot
    // pass the size.
    if (end + len > trimmed.size()) len = trimmed.size() - end;
    if (end + len > kMaxCloseReasonBytes) break;
    end += len;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace crossprobe

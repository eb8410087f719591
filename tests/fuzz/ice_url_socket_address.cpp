// ICE server URLs and socket address texts. An accepted URL, written again,
// reads back as the same URL; an accepted address text, written by the
// system's writer, reads back as the same address; neither holds a control
// byte; an ICE server made from an accepted URL keeps its URL.
#include "fuzz_check.hpp"
#include "remote_control/transport_config/ice_url.hpp"
#include "remote_control/transport_config/transport_config.hpp"

#include <string>
#include <vector>

using namespace crossprobe;

namespace {

bool has_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Bytes that may stand as they are in a URL's host name; the rest is
// percent-encoded.
bool is_plain_host_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool looks_like_ipv4(std::string_view host) {
  auto parsed = parse_ice_url("stun:" + std::string(host));
  return parsed && parsed->host_kind == IceHostKind::Ipv4;
}

std::string write_ice_url(const IceUrl& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(to_text(url.scheme));
  out += ':';
  if (url.host_kind == IceHostKind::Ipv6) {
    out += '[' + url.host + ']';
  } else {
    // A name whose text reads as dotted IPv4 is told from an address only by
    // an escape (the URL grammar takes the address where both match).
    bool escape_first = url.host_kind == IceHostKind::Name && looks_like_ipv4(url.host);
    for (unsigned char c : url.host) {
      if (is_plain_host_byte(static_cast<char>(c)) && !escape_first) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      escape_first = false;
    }
  }
  if (url.port) out += ':' + std::to_string(*url.port);
  if (url.transport) out += "?transport=" + std::string(to_text(*url.transport));
  return out;
}

void check_ice_url(std::string_view text) {
  auto url = parse_ice_url(text);
  if (!url) return;
  fuzz::require(!url->host.empty(), "an accepted ICE URL has a host", text);
  fuzz::require(!has_control_byte(url->host), "an accepted ICE URL's host holds no control byte", text);
  fuzz::require(!url->transport || url->is_turn(), "only a TURN URL names a transport", text);
  fuzz::require(!url->port || *url->port != 0, "an accepted ICE URL's port is not zero", text);
  std::string written = write_ice_url(*url);
  auto again = parse_ice_url(written);
  if (!again) fuzz::fail("an accepted ICE URL, written, reads again", written);
  fuzz::require(*again == *url, "an accepted ICE URL, written and read again, is equal", written);

  // A server named by that URL keeps it as it is.
  std::vector<std::string> urls{std::string(text)};
  auto server = validate_ice_server(urls, url->is_turn() ? std::optional<std::string_view>("user")
                                                         : std::nullopt,
                                    url->is_turn() ? std::optional<std::string_view>("secret")
                                                   : std::nullopt);
  if (server) {
    fuzz::require(server->urls == urls, "an ICE server keeps its URL texts", text);
    fuzz::require(has_turn_url(server->urls) == url->is_turn(), "a TURN URL is seen as one", text);
  }
}

void check_socket_address(std::string_view text) {
  auto endpoint = parse_socket_address(text);
  if (!endpoint) return;
  fuzz::require(!has_control_byte(text), "an accepted socket address holds no control byte", text);
  std::string written = socket_address_text(*endpoint);
  auto again = parse_socket_address(written);
  if (!again) fuzz::fail("an accepted socket address, written, reads again", written);
  fuzz::require(*again == *endpoint && again->address().to_string() == endpoint->address().to_string(),
                "an accepted socket address, written and read again, is equal", written);
  fuzz::require(socket_address_text(*again) == written, "a written socket address is its own text",
                written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_ice_url(text);
  check_socket_address(text);
  return 0;
}

/*
 * Parses service URLs strictly, recognises hosts on this machine, and splits a URL into what a
 * connection and an HTTP request need. Parsing hands back a URL that owns its text; the other two
 * functions only read a view, and service_target copies each part into its own strings. Neither of
 * them repeats the parser's checks, so a URL should pass parse_service_url first.
 */
#include "remote_control/rendezvous_client/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace crossprobe {

std::optional<boost::urls::url> parse_service_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // After an authority the path is empty or begins with "/". The URL parser
  // of Boost 1.81 lets a path follow the host directly, reading
  // "http://127.0.0.1.example/" as host 127.0.0.1 and path ".example/".
  if (const auto path = u.encoded_path(); !path.empty() && path.front() != '/') {
    return std::nullopt;
  }
  if (u.host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port();
    // The length check keeps the sum small: five digits reach at most 99999, so value cannot wrap,
    // and 65536 is then refused below. Leading zeros count too, so "000080" fails.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  // The parsed view points into the caller's text, so an owning copy is returned.
  return boost::urls::url(u);
}

bool is_loopback_host(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      const std::string name = url.host_name();
      constexpr std::string_view kLocal = "localhost";
      // Equal lengths keep kLocal[i] in range below; "localhost." with a trailing dot is not a
      // match.
      if (name.size() != kLocal.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLocal[i]) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

ServiceTarget service_target(boost::urls::url_view url) {
  ServiceTarget t;
  const auto id = url.scheme_id();
  t.tls = id == boost::urls::scheme::https || id == boost::urls::scheme::wss;
  t.host = url.host_address();
  t.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                  : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(url.encoded_host_and_port());
  const auto path = url.encoded_path();
  t.request_target.assign(path.empty() ? std::string_view("/") : std::string_view(path));
  return t;
}

}  // namespace crossprobe

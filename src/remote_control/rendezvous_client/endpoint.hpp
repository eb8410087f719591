// The URL rules shared by the rendezvous endpoint and the ticket's signaling
// endpoint: an absolute URL with a host and nothing that could carry
// credentials or parameters, and which hosts count as this machine.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace crossprobe {

// An absolute URL with a host, a port that fits 16 bits (or none), and no
// user name, password, query or fragment. The text is not trimmed here.
std::optional<boost::urls::url> parse_service_url(std::string_view text);

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 or the IPv6
// address ::1.
bool is_loopback_host(boost::urls::url_view url);

// Where a connection to the URL goes and what its request line and Host
// header name.
struct ServiceTarget {
  std::string host;  // decoded name, dotted IPv4, or IPv6 without brackets
  std::string port;  // the URL's port, else the scheme's default
  std::string host_header;
  std::string request_target;  // the path as written, "/" when empty
  bool tls = false;
};
ServiceTarget service_target(boost::urls::url_view url);

}  // namespace crossprobe

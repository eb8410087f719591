// The endpoint checks: the server's check of its public signaling endpoint
// and the clients' reading of a service URL. An accepted endpoint carries no
// query, fragment, user name or password; a plain ws or http one goes to this machine; a
// service URL, written, reads back as itself and gives a connection target
// that can stand in a request line and a Host header.
#include "fuzz_check.hpp"
#include "remote_control/rendezvous_client/endpoint.hpp"
#include "rendezvous_server/endpoint_check.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <string>

using namespace crossprobe;

namespace {

bool no_query_or_fragment(std::string_view text, const boost::urls::url_view& url) {
  return !url.has_query() && !url.has_fragment() && text.find_first_of("?#") == std::string_view::npos;
}

bool header_safe(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

void check_server_endpoint(std::string_view text) {
  if (!rendezvous::check_signaling_endpoint(text)) return;
  auto url = boost::urls::parse_uri(text);
  fuzz::require(url.has_value(), "an accepted signaling endpoint is a URL", text);
  fuzz::require(no_query_or_fragment(text, *url), "an accepted endpoint carries no query or fragment", text);
  // An empty user information ("wss://@host") is the one form let through.
  fuzz::require(url->encoded_user().empty() && !url->has_password(),
                "an accepted endpoint carries no user name or password", text);
  fuzz::require(!url->encoded_host().empty(), "an accepted endpoint has a host", text);
  fuzz::require(url->scheme_id() == boost::urls::scheme::wss ||
                    (url->scheme_id() == boost::urls::scheme::ws && rendezvous::is_local_url_host(url->encoded_host())),
                "an accepted endpoint is wss, or ws to this machine", text);
}

void check_service_url(std::string_view text) {
  auto url = parse_service_url(text);
  if (!url) return;
  fuzz::require(no_query_or_fragment(text, *url), "an accepted service URL carries no query or fragment", text);
  fuzz::require(!url->has_userinfo(), "an accepted service URL carries no user or password", text);
  fuzz::require(url->buffer() == text, "a service URL keeps its text", text);
  auto again = parse_service_url(url->buffer());
  fuzz::require(again && again->buffer() == url->buffer(), "a service URL, written, reads back as itself", text);

  ServiceTarget t = service_target(*url);
  fuzz::require(!t.host.empty(), "a service target has a host", text);
  fuzz::require(!t.port.empty() && t.port.size() <= 5 && std::stoul(t.port) <= 65535,
                "a service target's port fits 16 bits", text);
  fuzz::require(header_safe(t.host_header), "a Host header holds no blank or control byte", t.host_header);
  fuzz::require(t.request_target.front() == '/' && header_safe(t.request_target),
                "a request target is a path without blanks or control bytes", t.request_target);
  fuzz::require(t.tls == (url->scheme_id() == boost::urls::scheme::https || url->scheme_id() == boost::urls::scheme::wss),
                "TLS exactly for https and wss", text);
  if (is_loopback_host(*url)) {
    fuzz::require(rendezvous::is_local_url_host(url->encoded_host()),
                  "a loopback host is a local host to the server's check too", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_server_endpoint(text);
  check_service_url(text);
  (void)rendezvous::is_local_url_host(text);
  return 0;
}

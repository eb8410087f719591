/*
 * Replaces wildcard bind addresses with the address the system would send from.
 * discover_local_address opens a short-lived UDP socket, connects it to a probe and reads back the
 * source address the system chose. resolve_local_udp_addresses first notes which families have a
 * wildcard, runs at most one discovery for each, then builds the output in input order.
 */
#include "remote_control/transport_config/transport_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crossprobe {
namespace {

namespace ip = boost::asio::ip;

// Documentation addresses (RFC 5737, RFC 3849): routed by the default route
// like any public address, and never meant to answer. Nothing is sent.
const LocalAddressProbes kDefaultProbes{
    ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 3478),
    ip::udp::endpoint(ip::make_address_v6("2001:db8::1"), 3478),
};

// Closes the socket on every return path of the discovery. A negative descriptor, from a failed
// socket call, is left alone, and copying is deleted because two guards would close the same
// descriptor twice.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_wildcard(const ip::address& address) { return address.is_unspecified(); }

}  // namespace

const LocalAddressProbes& default_local_address_probes() { return kDefaultProbes; }

std::optional<ip::address> discover_local_address(const ip::udp::endpoint& probe) {
  const bool v6 = probe.address().is_v6();
  FdGuard fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;

  // The family must match the socket's, and port 0 lets the system pick a free one.
  const ip::udp::endpoint unspecified(v6 ? ip::address(ip::address_v6::any())
                                         : ip::address(ip::address_v4::any()),
                                      0);
  if (::bind(fd.get(), unspecified.data(), static_cast<socklen_t>(unspecified.size())) != 0) {
    return std::nullopt;
  }
  // Connecting a datagram socket only records its default peer; the system
  // picks the route and the source address, and no packet leaves.
  int rc;
  // A signal can interrupt the call, so only EINTR is retried; other errors end the discovery.
  do {
    rc = ::connect(fd.get(), probe.data(), static_cast<socklen_t>(probe.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;

  ip::udp::endpoint local;
  // The full capacity is offered because either family may be written; the call stores the real
  // length in len, which resize then applies.
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd.get(), local.data(), &len) != 0) return std::nullopt;
  local.resize(len);

  const ip::address address = local.address();
  if (address.is_unspecified() || address.is_loopback()) return std::nullopt;
  return address;
}

Result<std::vector<std::string>, WebRtcTransportError> resolve_local_udp_addresses(
    std::span<const std::string> bind_addresses, const LocalAddressProbes& probes) {
  bool need_v4 = false;
  bool need_v6 = false;
  // Texts that do not parse are passed over here and reported by the second loop. Two IPv4
  // wildcards with different ports still need only one discovery.
  for (const auto& text : bind_addresses) {
    if (auto endpoint = parse_socket_address(text); endpoint && is_wildcard(endpoint->address())) {
      (endpoint->address().is_v4() ? need_v4 : need_v6) = true;
    }
  }
  std::optional<ip::address> v4;
  std::optional<ip::address> v6;
  if (need_v4) v4 = discover_local_address(probes.ipv4);
  if (need_v6) v6 = discover_local_address(probes.ipv6);

  std::vector<std::string> out;
  out.reserve(bind_addresses.size());
  for (const auto& text : bind_addresses) {
    auto endpoint = parse_socket_address(text);
    if (!endpoint) return WebRtcTransportError::invalid_bind_address(text);
    if (is_wildcard(endpoint->address())) {
      const auto& found = endpoint->address().is_v4() ? v4 : v6;
      // One wildcard without a discovered address fails the whole call, so the output never has
      // fewer entries than the input.
      if (!found) {
        return WebRtcTransportError(WebRtcTransportError::LocalBindAddressUnavailable);
      }
      ip::address chosen = *found;
      if (chosen.is_v6()) {
        // Flow information and scope are not carried over.
        chosen = ip::address_v6(chosen.to_v6().to_bytes(), 0);
      }
      out.push_back(socket_address_text(ip::udp::endpoint(chosen, endpoint->port())));
    } else {
      // Written anew from the parsed endpoint, so the spelling may change: "[0:0:0:0:0:0:0:1]:05"
      // comes out as "[::1]:5".
      out.push_back(socket_address_text(*endpoint));
    }
  }
  return out;
}

}  // namespace crossprobe

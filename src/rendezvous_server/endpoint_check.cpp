#include "rendezvous_server/endpoint_check.hpp"

#include "protocol/vocabulary.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace crossprobe::rendezvous {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One part of a host written as a number: decimal, 0x-hexadecimal or
// 0-octal, as browsers read IPv4 hosts.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  if (part.empty()) return 0;  // "0x" reads as 0
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// The IPv4 address a host name stands for when a URL reader takes it as one
// ("127.1", "0x7f.0.0.1", "2130706433"), or nothing for a plain name.
// nullopt for a name; an address otherwise.
std::optional<std::uint32_t> ipv4_host(std::string_view host, bool& invalid) {
  invalid = false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // A host is read as an address only when its last part is a number.
  if (!ipv4_number(parts.back())) {
    const auto& last = parts.back();
    bool digits = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    if (digits) invalid = true;  // all digits but out of range
    return std::nullopt;
  }
  if (parts.size() > 4) {
    invalid = true;
    return std::nullopt;
  }
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) {
      invalid = true;
      return std::nullopt;
    }
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) {
      invalid = true;
      return std::nullopt;
    }
  }
  std::uint64_t last_max = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= last_max) {
    invalid = true;
    return std::nullopt;
  }
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool is_local_url_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && v6.is_loopback();
  }
  std::string lower = ascii_lower(host);
  if (lower == "localhost") return true;
  bool invalid = false;
  auto v4 = ipv4_host(lower, invalid);
  return v4 && (*v4 >> 24) == 127;
}

Result<void, RendezvousServerError> check_signaling_endpoint(std::string_view text) {
  const RendezvousServerError invalid(RendezvousServerError::InvalidSignalingEndpoint);
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return invalid;
  if (trimmed.size() != text.size() || text.size() > kMaxSignalingEndpointBytes) return invalid;

  auto parsed = boost::urls::parse_absolute_uri(text);
  // A text with a fragment is no absolute URI and is refused here as well.
  if (!parsed) return invalid;
  boost::urls::url_view u = *parsed;
  if (!u.has_authority()) return invalid;
  // After an authority the path is empty or begins with "/"; the parser lets
  // a dotted host run into the path otherwise ("1.2.3.4.5" read as
  // "1.2.3.4" and ".5").
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return invalid;
  if (u.encoded_host().empty()) return invalid;
  if (u.has_query() || u.has_fragment()) return invalid;
  if (u.has_userinfo() && (!u.encoded_user().empty() || u.has_password())) return invalid;
  if (u.has_port()) {
    auto port = u.port();
    if (!port.empty()) {
      if (port.size() > 5) return invalid;
      unsigned long n = std::stoul(std::string(port));
      if (n > 65535) return invalid;
    }
  }
  // The host as the authority writes it, without user information and port
  // (the URL parser's own split is not relied on for dotted hosts).
  std::string_view authority = u.encoded_authority();
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    host = std::string(authority.substr(0, close + 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
    if (host.empty()) return invalid;
    bool bad_number = false;
    ipv4_host(ascii_lower(host), bad_number);
    if (bad_number) return invalid;
  }

  std::string scheme = ascii_lower(u.scheme());
  if (scheme == "wss") return {};
  if (scheme == "ws") {
    if (is_local_url_host(host)) return {};
    return RendezvousServerError(RendezvousServerError::InsecureSignalingEndpoint);
  }
  return invalid;
}

}  // namespace crossprobe::rendezvous

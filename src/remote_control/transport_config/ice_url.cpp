/*
 * Turns the text of an ICE server URL into an IceUrl, or into a short reason for refusing it.
 * parse_ice_url cuts off the scheme, then moves one index from left to right over host, optional
 * port and optional transport parameter. Each stage leaves the index on the first character it did
 * not take, so an absent part is skipped and a single check at the end catches leftovers. Nothing
 * is kept between calls.
 */
#include "remote_control/transport_config/ice_url.hpp"

#include "remote_control/transport_config/address_literal.hpp"

#include <array>
#include <cctype>

namespace crossprobe {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex first: 'F' is lowered to 'f' and gives 15, but a character
// outside the hex digits gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool is_ipv4_literal(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // then fails the dot check or the final length check.
    while (i < s.size() && is_digit(s[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    // A lone "0" passes, while "01" is refused for its leading zero.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

IceUrlError fail(std::string reason) { return IceUrlError::with(std::move(reason)); }

}  // namespace

std::uint16_t IceUrl::effective_port() const {
  if (port) return *port;
  return is_secure() ? 5349 : 3478;
}

std::string_view to_text(IceUrlScheme scheme) {
  switch (scheme) {
    case IceUrlScheme::Stun: return "stun";
    case IceUrlScheme::Stuns: return "stuns";
    case IceUrlScheme::Turn: return "turn";
    case IceUrlScheme::Turns: return "turns";
  }
  return "stun";
}

std::string_view to_text(IceUrlTransport transport) {
  return transport == IceUrlTransport::Tcp ? "tcp" : "udp";
}

Result<IceUrl, IceUrlError> parse_ice_url(std::string_view text) {
  IceUrl url;

  // The first colon ends the scheme, so colons inside a bracketed host do no harm:
  // "stun:[::1]:3478" splits into "stun" and "[::1]:3478".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("缺少 stun/stuns/turn/turns 协议");
  const std::string_view scheme = text.substr(0, colon);
  if (iequals(scheme, "stun")) {
    url.scheme = IceUrlScheme::Stun;
  } else if (iequals(scheme, "stuns")) {
    url.scheme = IceUrlScheme::Stuns;
  } else if (iequals(scheme, "turn")) {
    url.scheme = IceUrlScheme::Turn;
  } else if (iequals(scheme, "turns")) {
    url.scheme = IceUrlScheme::Turns;
  } else {
    return fail("不支持的协议");
  }

  std::string_view rest = text.substr(colon + 1);
  std::size_t i = 0;

  // host = IP-literal / IPv4address / reg-name
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("IPv6 地址缺少 ]");
    const std::string_view literal = rest.substr(1, close - 1);
    std::array<unsigned char, 16> buf{};
    // The bytes written to buf are not used further; the call only proves that the text is an
    // address, and the host keeps the spelling of the URL.
    if (literal.empty() || literal[0] == 'v' || literal[0] == 'V' ||
        !parse_ip_literal(AF_INET6, literal, buf.data())) {
      return fail("IPv6 地址无效");
    }
    url.host = literal;
    url.host_kind = IceHostKind::Ipv6;
    i = close + 1;
  } else {
    while (i < rest.size()) {
      const char c = rest[i];
      if (is_unreserved(c) || is_sub_delim(c)) {
        url.host.push_back(c);
        ++i;
      } else if (c == '%') {
        // Both hex digits must lie inside the text: in "a%4" the index is 1 and the size 3, so 1 +
        // 2 >= 3 refuses it before anything is read past the end.
        if (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2])) {
          return fail("主机名中的百分号编码无效");
        }
        const auto byte = static_cast<unsigned char>(hex_value(rest[i + 1]) * 16 +
                                                     hex_value(rest[i + 2]));
        // A host name never holds white space or control bytes; the stack
        // would cut the name at a zero byte.
        if (byte < 0x21 || byte == 0x7f) return fail("主机名含有控制字符或空白");
        // Delimiters are sought in the raw text only, so an encoded colon (%3A) joins the name and
        // does not start a port.
        url.host.push_back(static_cast<char>(byte));
        i += 3;
      } else {
        break;
      }
    }
    if (url.host.empty()) return fail("缺少主机");
    url.host_kind = is_ipv4_literal(rest.substr(0, i)) ? IceHostKind::Ipv4 : IceHostKind::Name;
  }

  // [ ":" port ]
  if (i < rest.size() && rest[i] == ':') {
    ++i;
    const std::size_t start = i;
    std::uint32_t value = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      // A sixth digit is refused before it is added, so the value stays at 99999 or less and
      // cannot overflow. This also refuses "003478", whose value alone would fit.
      if (i - start >= 5) return fail("端口无效");
      value = value * 10 + static_cast<std::uint32_t>(rest[i] - '0');
      ++i;
    }
    if (i == start || value == 0 || value > 65535) return fail("端口无效");
    url.port = static_cast<std::uint16_t>(value);
  }

  // [ "?transport=" transport ], TURN only
  if (i < rest.size() && rest[i] == '?') {
    if (!url.is_turn()) return fail("STUN URL 不能带参数");
    constexpr std::string_view kKey = "transport=";
    const std::string_view query = rest.substr(i + 1);
    // The "<=" also refuses "transport=" with nothing after it. The key is compared with case, the
    // value below without.
    if (query.size() <= kKey.size() || query.substr(0, kKey.size()) != kKey) {
      return fail("TURN URL 只接受 transport 参数");
    }
    const std::string_view value = query.substr(kKey.size());
    // Separates a malformed value from an unknown one: "udp&x=1" fails here on '&', while "sctp"
    // passes and is refused below as unsupported.
    for (char c : value) {
      if (!is_unreserved(c)) return fail("transport 参数无效");
    }
    if (iequals(value, "udp")) {
      url.transport = IceUrlTransport::Udp;
    } else if (iequals(value, "tcp")) {
      url.transport = IceUrlTransport::Tcp;
    } else {
      return fail("不支持的 transport");
    }
    i = rest.size();
  }

  // Reached with text left over when a stage stopped at a character no later stage takes, as at
  // the '/' of "stun:host/path".
  if (i != rest.size()) return fail("主机或端口之后有多余的内容");
  return url;
}

}  // namespace crossprobe

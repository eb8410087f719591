// ICE server URLs: the stun: and stuns: forms (RFC 7064) and the turn: and
// turns: forms with their transport parameter (RFC 7065). The configuration
// checks hold every URL to this grammar and, beside it, to the WebRTC stack's
// own parser, which is more lenient in some places and stricter in others.
#pragma once

#include "protocol/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crossprobe {

enum class IceUrlScheme : std::uint8_t { Stun, Stuns, Turn, Turns };
enum class IceUrlTransport : std::uint8_t { Udp, Tcp };
enum class IceHostKind : std::uint8_t { Name, Ipv4, Ipv6 };

struct IceUrl {
  IceUrlScheme scheme{};
  // Without the brackets of an IPv6 literal; a name is percent-decoded.
  std::string host;
  IceHostKind host_kind{};
  // As written; none when the URL names no port.
  std::optional<std::uint16_t> port;
  // Only turn: and turns: URLs may name one.
  std::optional<IceUrlTransport> transport;

  bool is_turn() const { return scheme == IceUrlScheme::Turn || scheme == IceUrlScheme::Turns; }
  bool is_secure() const { return scheme == IceUrlScheme::Stuns || scheme == IceUrlScheme::Turns; }
  // The port to contact: the written one, else 3478 (5349 for stuns/turns).
  std::uint16_t effective_port() const;
  bool operator==(const IceUrl&) const = default;
};

// Why a URL was refused: a short text of ours, meant to be shown inside the
// configuration error.
class IceUrlError final : public ErrorKind<IceUrlError> {
 public:
  IceUrlError() = default;
  static IceUrlError with(std::string reason) {
    IceUrlError e;
    e.reason_ = std::move(reason);
    return e;
  }
  std::string debug() const override { return DebugTuple("IceUrl").text(reason_).str(); }
  std::string display() const override { return reason_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The whole text must be one URL: no white space is skipped, and nothing may
// follow the host, the port or (TURN only) the "?transport=" parameter.
Result<IceUrl, IceUrlError> parse_ice_url(std::string_view text);

std::string_view to_text(IceUrlScheme scheme);
std::string_view to_text(IceUrlTransport transport);

}  // namespace crossprobe

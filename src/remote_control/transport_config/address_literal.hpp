// IP address literals inside longer texts (ICE URLs, socket addresses).
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace crossprobe {

// Whether the whole text is one address of the family (AF_INET or AF_INET6),
// written into out (4 or 16 bytes). inet_pton reads a C string and would stop
// at a zero byte, taking "::1" out of "::1\0evil.example"; a text holding a
// zero byte or any other control byte is therefore refused before it is read.
inline bool parse_ip_literal(int family, std::string_view text, void* out) {
  const bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  if (has_control) return false;
  const std::string literal(text);
  return inet_pton(family, literal.c_str(), out) == 1;
}

}  // namespace crossprobe

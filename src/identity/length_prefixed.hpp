// The byte framing that signed payloads and transcripts share: a field is
// its length as 64-bit big-endian followed by its bytes; fixed-width values
// are written without a length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace crossprobe {

template <class Buffer>
void append_be64(Buffer& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <class Buffer>
void append_length_prefixed(Buffer& out, std::span<const std::uint8_t> bytes) {
  append_be64(out, bytes.size());
  for (std::uint8_t b : bytes) out.push_back(b);
}

template <class Buffer>
void append_length_prefixed(Buffer& out, std::string_view text) {
  append_length_prefixed(
      out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace crossprobe

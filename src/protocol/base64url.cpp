/*
 * Converts between bytes and unpadded base64url through libsodium, with its own strict checks
 * ahead of the library's decoder. decode_canonical builds on decode and encode_secret, so its
 * intermediate copies stay in the secret types.
 */
#include "protocol/base64url.hpp"

#include <sodium.h>

namespace crossprobe::base64url {

namespace {
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Gives the six-bit value, or -1 outside the alphabet; decode needs the value itself to test the
// last character's spare bits.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

SecretString encode_secret(std::span<const std::uint8_t> bytes) {
  SecretString out;
  // The library's length counts a terminating NUL, which the second resize drops: two bytes give
  // 4, then 3 characters.
  out.str().resize(sodium_base64_encoded_len(bytes.size(), kVariant));
  sodium_bin2base64(out.str().data(), out.str().size(), bytes.data(), bytes.size(), kVariant);
  out.str().resize(out.str().size() - 1);
  return out;
}

std::optional<SecretBytes> decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (alphabet_index(c) < 0) return std::nullopt;
  }
  // Unused low bits of the last character must be zero.
  if (!text.empty()) {
    int last = alphabet_index(text.back());
    // Two trailing characters hold 12 bits for one byte, leaving 4 spare; three hold 18 for two
    // bytes, leaving 2. "QQ" (16, 16) decodes to 0x41, while "QR" ends in 17 and is refused.
    if (text.size() % 4 == 2 && (last & 0x0f) != 0) return std::nullopt;
    if (text.size() % 4 == 3 && (last & 0x03) != 0) return std::nullopt;
  }
  // An upper bound: 6 characters reserve 6 bytes but yield 4, hence the exact copy below.
  SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        kVariant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  SecretBytes exact(out.data(), len);
  return exact;
}

std::optional<SecretBytes> decode_canonical(std::string_view text) {
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  SecretString again = encode_secret(bytes->span());
  if (again.view() != text) return std::nullopt;
  return bytes;
}

}  // namespace crossprobe::base64url

/*
 * Turns an access password into a fixed-length secret with Argon2id and words the failures for
 * logs and for users. The derivation first refuses a password that breaks a rule, and only then
 * spends the memory and time of the hash. The salt depends on the context alone, not on chance, so
 * two sides that pass the same password and context bytes get the same secret without exchanging a
 * salt.
 */
#include "services/one_time_password/access_password.hpp"

#include "protocol/vocabulary.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace crossprobe {

// The prefix is part of every salt, so changing any of its bytes changes every derived secret;
// this catches only a change of length.
static_assert(kAccessPasswordSaltPrefix.size() == 26);

std::string AccessPasswordError::debug() const {
  switch (code) {
    case InvalidLength:
      return DebugStruct("InvalidLength").number("minimum", minimum).number("maximum", maximum).str();
    case SurroundingWhitespace: return "SurroundingWhitespace";
    case OneTimePasswordFormat: return "OneTimePasswordFormat";
    case NotConfigured: return "NotConfigured";
    case Rejected: return "Rejected";
    case StateUnavailable: return "StateUnavailable";
    case InvalidProtectedSecret: return "InvalidProtectedSecret";
    case Derivation: return DebugTuple("Derivation").text(description).str();
    case Protection: return DebugTuple("Protection").field(protection_error.debug()).str();
  }
  // Reached only if code holds a value outside the enumeration; the switch has no default, so
  // compilers can warn about an unhandled enumerator.
  return "Rejected";
}

std::string AccessPasswordError::display() const {
  switch (code) {
    case InvalidLength:
      return fill_message(fill_message("长期密码长度必须为 {} 到 {} 个字符", std::to_string(minimum)),
                          std::to_string(maximum));
    case SurroundingWhitespace: return "长期密码首尾不能包含空格";
    case OneTimePasswordFormat: return "长期密码不能使用临时验证码的格式";
    case NotConfigured: return "长期密码尚未设置";
    case Rejected: return "长期密码不正确";
    case StateUnavailable: return "长期密码状态不可用";
    case InvalidProtectedSecret: return "长期密码密文内容无效";
    case Derivation: return fill_message("长期密码派生失败: {}", description);
    case Protection: return fill_message("长期密码系统保护失败: {}", protection_error.display());
  }
  return "长期密码不正确";
}

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 26 symbols of 5 bits make 130 bits, two more than the code holds.
constexpr std::size_t kCodeSymbols = 26;
constexpr std::size_t kCodeBits = 128;

}  // namespace

bool has_one_time_code_shape(std::string_view password) {
  SecretString folded;
  for (char c : password) {
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    folded.str().push_back(c);
  }
  if (folded.size() != kCodeSymbols) return false;
  // Only the bits past the 128 of the code matter for the shape: they must be zero.
  std::size_t bit = 0;
  for (char c : folded.view()) {
    auto at = kCodeAlphabet.find(c);
    if (at == std::string_view::npos) return false;
    // Bits are read from the highest down, so the last symbol covers bits 125 to 129 and its two
    // lowest must be zero. Its index is then a multiple of 4: a code may end in E (4) but not in F
    // (5).
    for (int i = 4; i >= 0; --i, ++bit) {
      if (bit >= kCodeBits && ((at >> i) & 1)) return false;
    }
  }
  return true;
}

Result<SecretBytes, AccessPasswordError> derive_access_password_secret(std::string_view password,
                                                                       std::string_view context) {
  if (trim_unicode_space(password).size() != password.size()) {
    return AccessPasswordError::SurroundingWhitespace;
  }
  // Length counts characters, not bytes: eight Chinese characters of three bytes each pass the
  // minimum.
  std::size_t chars = utf8_char_count(password);
  if (chars < kAccessPasswordMinChars || chars > kAccessPasswordMaxChars) {
    return AccessPasswordError::invalid_length(kAccessPasswordMinChars, kAccessPasswordMaxChars);
  }
  if (has_one_time_code_shape(password)) return AccessPasswordError::OneTimePasswordFormat;

  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return AccessPasswordError::derivation("libsodium unavailable");
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(kAccessPasswordSaltPrefix.data()),
                            kAccessPasswordSaltPrefix.size());
  crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(context.data()), context.size());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&sha, digest.data());
  // crypto_pwhash takes no salt length and reads just this many bytes, the first half of the
  // 32-byte digest.
  static_assert(crypto_pwhash_argon2id_SALTBYTES == 16);

  SecretBytes out(kAccessPasswordSecretBytes);
  if (crypto_pwhash(out.data(), out.size(), password.data(), password.size(), digest.data(), kArgon2Passes,
                    kArgon2MemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // errno is saved before the string work below, which could overwrite it.
    int err = errno;
    return AccessPasswordError::derivation(std::string("argon2id: ") + std::strerror(err));
  }
  return out;
}

}  // namespace crossprobe

// Device codes and public keys. A normalized code is the 9 digits of its
// text and normalizes to itself; a derived code is 9 digits; a parsed key is
// the text its bytes write, and its fingerprint is the fingerprint of those
// bytes, which the host-key check accepts and no other id.
#include "fuzz_check.hpp"
#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "protocol/base64url.hpp"

#include <algorithm>
#include <cctype>

using namespace crossprobe;

namespace {

bool nine_digits(std::string_view s) {
  return s.size() == kDeviceCodeDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void check_codes(std::string_view text) {
  if (auto code = normalize_device_code(text)) {
    fuzz::require(nine_digits(*code), "a normalized device code is 9 digits", text);
    std::string digits;
    for (char c : text) {
      if (c >= '0' && c <= '9') digits.push_back(c);
      else fuzz::require(c == ' ' || c == '-', "a normalized code's text holds only digits, blanks, hyphens", text);
    }
    fuzz::require(digits == *code, "a normalized code is the digits of its text", text);
    auto again = normalize_device_code(*code);
    fuzz::require(again && *again == *code, "a normalized code normalizes to itself", text);
  }
  if (auto derived = derive_device_code(text)) {
    fuzz::require(nine_digits(*derived), "a derived device code is 9 digits", text);
    auto again = derive_device_code(text);
    fuzz::require(again && *again == *derived, "a device code derives the same each time", text);
  }
}

void check_key(std::string_view text) {
  auto key = parse_device_public_key(text);
  if (!key) {
    fuzz::require(!check_host_public_key(text, "ed25519-sha256:x"), "a key that does not parse is refused",
                  text);
    return;
  }
  fuzz::require(text.size() == 43, "a parsed key text has 43 characters", text);
  fuzz::require(base64url::encode(key->key) == text, "a parsed key is the text its bytes write", text);
  fuzz::require(key->fingerprint == device_fingerprint(key->key), "a parsed key matches its fingerprint", text);
  fuzz::require(key->fingerprint.substr(0, kFingerprintPrefix.size()) == kFingerprintPrefix &&
                    key->fingerprint.size() == kFingerprintPrefix.size() + 43,
                "a fingerprint is the prefix and 43 characters", key->fingerprint);
  fuzz::require(static_cast<bool>(check_host_public_key(text, key->fingerprint)),
                "a key is accepted for its own fingerprint", text);
  std::string other = key->fingerprint;
  other.back() = other.back() == 'A' ? 'B' : 'A';
  fuzz::require(!check_host_public_key(text, other), "a key is refused for another fingerprint", text);
  fuzz::require(static_cast<bool>(check_fingerprint_equal(key->fingerprint, device_fingerprint(key->key))),
                "equal fingerprints compare equal", text);
}

// The input as a device id against a fixed key: accepted only when it is
// that key's fingerprint.
void check_id(std::string_view id) {
  static const std::string kKeyText(43, 'A');
  static const std::string kKeyFingerprint = parse_device_public_key(kKeyText).value().fingerprint;
  bool accepted = static_cast<bool>(check_host_public_key(kKeyText, id));
  fuzz::require(accepted == (id == kKeyFingerprint), "a host key is accepted only for its own device id", id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_codes(text);
  check_key(text);
  check_id(text);
  return 0;
}

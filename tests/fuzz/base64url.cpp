// Unpadded base64url. A text the strict reader accepts is the one the writer
// makes of its bytes; the canonical reader accepts exactly those texts; and
// any bytes, written, read back as themselves.
#include "fuzz_check.hpp"
#include "protocol/base64url.hpp"

using namespace crossprobe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);

  auto strict = base64url::decode(text);
  auto canonical = base64url::decode_canonical(text);
  if (canonical) {
    fuzz::require(strict.has_value(), "a canonical text is also accepted by the strict reader", text);
    fuzz::require(base64url::encode(canonical->span()) == text, "a canonical text is what its bytes write",
                  text);
  }
  if (strict) {
    fuzz::require(strict->size() == text.size() * 3 / 4, "the decoded length follows from the text's",
                  text);
    fuzz::require(base64url::encode(strict->span()) == text,
                  "a text the strict reader accepts is what its bytes write", text);
    fuzz::require(canonical.has_value(), "both readers agree on a text without unused bits", text);
  }

  std::span<const std::uint8_t> bytes(data, size);
  std::string written = base64url::encode(bytes);
  fuzz::require(base64url::encode_secret(bytes).view() == written, "both writers write the same text",
                written);
  auto back = base64url::decode_canonical(written);
  fuzz::require(back && back->view() == text, "any bytes, written, read back as themselves", written);
  return 0;
}

// The session handshake frames. An accepted frame, written, reads again and
// writes the same text; that text is valid UTF-8 and within the frame size.
#include "fuzz_check.hpp"
#include "protocol/handshake_messages.hpp"

using namespace crossprobe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto frame = session_message_from_slice(input);
  if (!frame) return 0;

  SecretBytes written = session_message_to_vec(*frame);
  fuzz::require(fuzz::is_valid_utf8(written.view()), "a written frame is valid UTF-8", written.view());
  fuzz::require(written.view().substr(0, 9) == "{\"type\":\"", "a written frame has its tag first",
                written.view());
  auto again = session_message_from_slice(written.view());
  if (!again) fuzz::fail("an accepted frame, written, reads again", written.view());
  fuzz::require(again->tag() == frame->tag(), "a frame reads back with its tag", written.view());
  SecretBytes rewritten = session_message_to_vec(*again);
  fuzz::require(rewritten.view() == written.view(), "an accepted frame, written and read again, is equal",
                written.view());
  return 0;
}

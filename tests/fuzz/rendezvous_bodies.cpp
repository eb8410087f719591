// The rendezvous API bodies: the server's readers of the resolve and
// host-listen requests, the client's readers of the ticket and the error
// answer. Each accepted body, written by its writer, reads again as the same
// body; written bodies are valid UTF-8.
#include "fuzz_check.hpp"
#include "protocol/rendezvous_messages.hpp"

using namespace crossprobe;

namespace {

template <class Read, class Write>
void round_trip(std::string_view input, Read read, Write write, std::string_view what) {
  auto body = read(input);
  if (!body) return;
  std::string written(write(*body));
  fuzz::require(fuzz::is_valid_utf8(written), what, written);
  auto again = read(written);
  if (!again) fuzz::fail(what, written);
  fuzz::require(std::string(write(*again)) == written, what, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  round_trip(
      input, [](std::string_view t) { return decode_resolve_request(t); },
      [](const auto& b) { return serialize_resolve_request(b); },
      "an accepted resolve request, written and read again, is equal");
  round_trip(
      input, [](std::string_view t) { return decode_host_listen_request(t); },
      [](const auto& b) { return serialize_host_listen_request(b); },
      "an accepted host-listen request, written and read again, is equal");
  round_trip(
      input, [](std::string_view t) { return deserialize_rendezvous_ticket(t); },
      [](const auto& b) { return std::string(serialize_rendezvous_ticket(b).view()); },
      "an accepted ticket, written and read again, is equal");
  round_trip(
      input, [](std::string_view t) { return deserialize_api_error_payload(t); },
      [](const auto& b) { return serialize_error_payload(b); },
      "an accepted error body, written and read again, is equal");
  return 0;
}

// The client's checks of a session ticket. A ticket that passes them, written
// and read again, passes them as the same validated ticket; its signaling
// endpoint carries no query or fragment; its host key is the key of its host
// device id; its texts are valid UTF-8.
#include "fuzz_check.hpp"
#include "identity/device_identity.hpp"
#include "protocol/base64url.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "remote_control/rendezvous_client/endpoint.hpp"
#include "remote_control/rendezvous_client/ticket_validation.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

using namespace crossprobe;

namespace {

// The clock of every run, so that the seed tickets stay within their window.
constexpr std::uint64_t kNow = 1766000000;

std::optional<ValidatedTicket> validate(std::string_view body) {
  auto ticket = deserialize_rendezvous_ticket(body);
  if (!ticket) return std::nullopt;
  if (!check_rendezvous_ticket(*ticket, kNow)) return std::nullopt;
  // Either capability list the roles ask for with the ticket's mode.
  for (bool clipboard : {true, false}) {
    auto expected = capabilities_for_mode(ticket->mode, clipboard);
    auto validated = validate_rendezvous_ticket(*ticket, expected);
    if (validated) return std::move(*validated);
  }
  return std::nullopt;
}

void check_validated(const ValidatedTicket& t, std::string_view input) {
  for (std::string_view s : {std::string_view(t.ticket_id), std::string_view(t.session_id),
                             std::string_view(t.host_display_name), std::string_view(t.host_platform),
                             std::string_view(t.signaling_endpoint)}) {
    fuzz::require(fuzz::is_valid_utf8(s), "a validated ticket's texts are valid UTF-8", input);
  }
  const std::string& endpoint = t.signaling_endpoint;
  auto url = boost::urls::parse_uri(endpoint);
  fuzz::require(url.has_value(), "a validated signaling endpoint is a URL", endpoint);
  fuzz::require(!url->has_query() && !url->has_fragment() &&
                    endpoint.find_first_of("?#") == std::string::npos,
                "a validated signaling endpoint carries no query or fragment", endpoint);
  fuzz::require(!url->has_userinfo(), "a validated signaling endpoint carries no user", endpoint);
  fuzz::require(url->scheme_id() == boost::urls::scheme::wss || (url->scheme_id() == boost::urls::scheme::ws && is_loopback_host(*url)),
                "a validated signaling endpoint is wss, or ws to this machine", endpoint);

  auto key = parse_device_public_key(t.host_public_key);
  fuzz::require(key && key->fingerprint == t.host_device_id &&
                    device_fingerprint(key->key) == t.host_device_id,
                "a validated host key matches the host device id", input);
  fuzz::require(t.nonce.size() >= kMinTicketNonceBytes && t.nonce.size() <= kMaxTicketNonceBytes,
                "a validated nonce has 16 to 256 bytes", input);
  fuzz::require(t.expires_at > kNow && t.expires_at - kNow <= kMaxTicketLifetimeSecs,
                "a validated ticket expires within five minutes", input);
  fuzz::require(static_cast<bool>(validate_transport_config(t.transport)),
                "a validated ticket's transport configuration passes its checks", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto validated = validate(input);
  if (!validated) return 0;
  check_validated(*validated, input);

  auto ticket = deserialize_rendezvous_ticket(input);
  SecretString written = serialize_rendezvous_ticket(*ticket);
  auto again = validate(written.view());
  if (!again) fuzz::fail("a validated ticket, written, validates again", written.view());
  fuzz::require(again->debug() == validated->debug() && again->nonce.view() == validated->nonce.view() &&
                    again->bearer_token.view() == validated->bearer_token.view(),
                "a validated ticket, written and validated again, is equal", written.view());
  return 0;
}

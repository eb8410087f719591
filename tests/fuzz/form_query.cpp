// The form-encoded query of a request target, the signaling request's query
// read from it, and the server's ticket check in front of that request.
// Decoded names and values are valid UTF-8; pairs, encoded again, read back
// as the same pairs; an accepted signaling query, written as the client
// writes it, reads back as itself; the ticket check sees the session id the
// connection sees, and admits exactly the issued session id and token.
#include "fuzz_check.hpp"
#include "protocol/form_query.hpp"
#include "protocol/signaling_messages.hpp"
#include "rendezvous_server/handlers.hpp"
#include "rendezvous_server/tables.hpp"

#include <string>

using namespace crossprobe;

namespace {

// Every byte but the unreserved ones percent-encoded, so the decoder's
// leniencies never come into play.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target = fuzz::as_text(data, size);

  std::string_view query = query_of_target(target);
  fuzz::require(query.find('#') == std::string_view::npos, "the query stops at a fragment", target);
  auto pairs = parse_form_pairs(query);
  std::string encoded;
  for (const auto& [name, value] : pairs) {
    fuzz::require(fuzz::is_valid_utf8(name) && fuzz::is_valid_utf8(value), "decoded pairs are valid UTF-8",
                  target);
    if (!encoded.empty()) encoded += '&';
    encoded += form_encode(name) + "=" + form_encode(value);
  }
  auto again = parse_form_pairs(encoded);
  // A pair with an empty name and value encodes as "=", which reads back as
  // the same empty pair.
  fuzz::require(again == pairs, "pairs, encoded and read again, are equal", encoded);

  auto q = decode_signaling_query(target);
  std::optional<std::string> checked = rendezvous::first_session_id_pair(query);
  std::optional<std::string> first;
  std::optional<std::string> token;
  for (const auto& [name, value] : pairs) {
    if (name == "sessionId" && !first) first = value;
    if (name == "token" && !token) token = value;
  }
  fuzz::require(checked == first, "the ticket check reads the first sessionId pair", target);
  if (q) {
    fuzz::require(checked && *checked == q->session_id,
                  "the ticket check and the connection see one session id", target);
  }

  // One issued ticket; the query's "token" pair stands for the bearer token.
  static const std::string kSession = "ses_fuzz";
  static const std::string kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr std::uint64_t kNow = 1766000000;
  rendezvous::TicketTable tickets;
  tickets.insert(kSession, rendezvous::IssuedTicket{SecretString(kToken), kNow + 60});
  if (checked && token) {
    bool admitted = tickets.admit(*checked, *token, kNow);
    fuzz::require(admitted == (*checked == kSession && *token == kToken),
                  "the ticket check admits exactly the issued session id and token", target);
    fuzz::require(rendezvous::constant_time_equals(*checked, *token) == (*checked == *token),
                  "the token comparison is equality", target);
    fuzz::require(!tickets.admit(*checked, *token, kNow + 61), "an expired ticket admits nobody", target);
  }

  if (q) {
    fuzz::require(fuzz::is_valid_utf8(q->session_id), "an accepted session id is valid UTF-8", target);
    std::string written = "/v1/signaling/ws?sessionId=" + form_encode(q->session_id) +
                          "&role=" + std::string(to_wire(q->role));
    auto back = decode_signaling_query(written);
    fuzz::require(back && back->session_id == q->session_id && back->role == q->role,
                  "an accepted query, written, reads back as itself", written);
  } else {
    (void)signaling_query_rejection_body(q.error());
  }
  return 0;
}

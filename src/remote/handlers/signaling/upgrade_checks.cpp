/*
 * Decides whether a request may become a signaling WebSocket and builds the pieces its handshake
 * needs. handle_signaling_upgrade runs the check before it decodes the query or joins the hub, so
 * a refusal here leaves no slot to give back. After a join, accept_signaling_websocket hands the
 * library a rebuilt request and puts the accept value computed from the client's key into the
 * answer. The functions share no state; each works from its arguments alone.
 */
#include "remote/handlers/signaling/upgrade_checks.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace crossprobe::signaling {

namespace http = boost::beast::http;

namespace {

// The first value of a header, when it is there and is visible ASCII text.
std::optional<std::string_view> header_text(const HttpRequest& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  for (unsigned char c : v) {
    // One byte outside tab and 0x20 to 0x7e makes the whole value count as absent, so the checks
    // below refuse it. The unsigned type matters: as a signed char, a byte such as 0xE4 would be
    // negative.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return v;
}

// The needle must already be lower case, since only the header's value is folded. A list such as
// "keep-alive, Upgrade" matches "upgrade".
bool header_contains_lower(const HttpRequest& req, http::field f, std::string_view needle) {
  auto v = header_text(req, f);
  if (!v) return false;
  std::string lower(*v);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(needle) != std::string::npos;
}

bool header_equals_nocase(const HttpRequest& req, http::field f, std::string_view expected) {
  auto v = header_text(req, f);
  return v && boost::beast::iequals(*v, expected);
}

}  // namespace

// The first failed check picks the status and body, so the order of the tests is visible to
// clients.
std::optional<UpgradeRefusal> check_websocket_upgrade(const HttpRequest& req) {
  if (req.method() != http::verb::get) {
    return UpgradeRefusal{http::status::method_not_allowed, "Request method must be `GET`"};
  }
  if (!header_contains_lower(req, http::field::connection, "upgrade")) {
    return UpgradeRefusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
  }
  if (!header_equals_nocase(req, http::field::upgrade, "websocket")) {
    return UpgradeRefusal{http::status::bad_request,
                          "`Upgrade` header did not include 'websocket'"};
  }
  if (!header_equals_nocase(req, http::field::sec_websocket_version, "13")) {
    return UpgradeRefusal{http::status::bad_request,
                          "`Sec-WebSocket-Version` header did not include '13'"};
  }
  if (req.find(http::field::sec_websocket_key) == req.end()) {
    return UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
  }
  // Only an HTTP/1.1 connection can switch protocols.
  if (req.version() != 11) {
    return UpgradeRefusal{
        http::status::upgrade_required,
        "WebSocket request couldn't be upgraded since no upgrade state was present"};
  }
  return std::nullopt;
}

// Only the target comes from the client. Its other headers, such as an extension offer, never
// reach the library and so cannot be negotiated.
HttpRequest request_for_websocket_library(const HttpRequest& req) {
  HttpRequest library_req{http::verb::get, req.target(), 11};
  library_req.set(http::field::host, "localhost");
  library_req.set(http::field::connection, "upgrade");
  library_req.set(http::field::upgrade, "websocket");
  library_req.set(http::field::sec_websocket_version, "13");
  // A stand-in key of the form the library takes; the answer's accept value
  // is replaced by the one of the client's own key.
  library_req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return library_req;
}

std::string websocket_accept_value(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  // Base64 turns each started group of 3 bytes into 4 characters: a 20-byte SHA-1 digest gives 4 *
  // 7 = 28. The extra byte takes the terminating NUL that EVP_EncodeBlock writes, and the resize
  // below cuts it off.
  std::string encoded(4 * ((digest_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                          static_cast<int>(digest_len));
  encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return encoded;
}

HttpResponse plain_text_answer(http::status status, std::string_view body, unsigned version,
                               bool keep_alive) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
  res.keep_alive(keep_alive);
  // Derives the Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

}  // namespace crossprobe::signaling

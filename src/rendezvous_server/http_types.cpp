/*
 * Builds the HTTP/1.1 answers of the server. The JSON and plain-text builders share one helper
 * that sets the content type and the body; the error builder first serializes its code and message
 * and then goes through the same helper.
 */
#include "rendezvous_server/http_types.hpp"

#include "protocol/rendezvous_messages.hpp"

#include <boost/beast/http/field.hpp>

namespace crossprobe::rendezvous {

namespace {
HttpResponse with_body(http::status status, std::string_view content_type, std::string_view body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, content_type);
  // Copies the bytes into the response, so the caller's view need only last until this call
  // returns.
  res.body().assign(body.data(), body.size());
  return res;
}
}  // namespace

HttpResponse error_response(http::status status, std::string_view code, std::string_view message) {
  ErrorPayload payload{std::string(code), std::string(message)};
  return with_body(status, "application/json", serialize_error_payload(payload));
}

HttpResponse plain_text_response(http::status status, std::string_view body) {
  return with_body(status, "text/plain; charset=utf-8", body);
}

HttpResponse json_response(http::status status, std::string_view body) {
  return with_body(status, "application/json", body);
}

HttpResponse empty_response(http::status status) { return HttpResponse{status, 11}; }

HttpResponse handle_ping() { return json_response(http::status::ok, serialize_ping_payload()); }

}  // namespace crossprobe::rendezvous

/*
 * Posts JSON requests to one rendezvous endpoint and turns the answer into a ValidatedTicket or a
 * RendezvousClientError. rendezvous_client_new checks the endpoint and time-out before it builds
 * the TLS side. A resolve or a listen then runs its exchange through post_guarded, maps transport
 * failures with exchange_error and refusals with parse_api_error_body, decodes the ticket,
 * compares it with the request and hands it to validate_rendezvous_ticket. Between calls the only
 * shared state is the TLS context, which copies of a client hold in common. The retry loop wraps
 * the plain resolve.
 */
#include "remote_control/rendezvous_client/rendezvous_client.hpp"

#include "identity/device_code.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/rendezvous_client/endpoint.hpp"
#include "remote_control/tls/tls_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/scheme.hpp>

#include <algorithm>
#include <chrono>

namespace crossprobe {
namespace {

namespace asio = boost::asio;
using E = RendezvousClientError;

constexpr std::string_view kHostAlreadyListening = "HOST_ALREADY_LISTENING";
// A code listed here makes resolve_ticket_with_retry pause and ask again; a refusal with another
// code ends the loop at once.
constexpr std::array<std::string_view, 3> kRetriedCodes = {
    "HOST_OFFLINE", "HOST_LISTENER_UNAVAILABLE", "TICKET_UNAVAILABLE"};

// Length is counted in bytes, and one character outside A-Z, 0-9 and "_" refuses the whole code:
// "HOST_OFFLINE" passes, "host_offline" and "HOST-OFFLINE" do not.
bool is_valid_error_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The message ends up in display(), so control characters are refused. Comparing sizes after
// trimming detects space at either end without changing the text. The limit is 512 bytes, not
// characters.
bool is_valid_error_message(std::string_view message) {
  if (message.empty() || message.size() > 512) return false;
  if (trim_unicode_space(message).size() != message.size()) return false;
  return !contains_control_char(message);
}

// A failed exchange as the client's error. A host's listen that times out
// after it reached the server is the end of its wait, not a failure.
E exchange_error(const HttpFailure& f, bool listen) {
  // Size is tested first, so an oversized answer is reported as such whatever the stage. A listen
  // that times out in Connect never reached its wait, and one that times out in Body had already
  // been answered; both stay Request errors.
  if (f.too_large) return E::ResponseTooLarge;
  if (listen && f.timed_out && f.stage == HttpStage::Exchange) return E::HostListenIdle;
  return E::request(f.text);
}

// The ticket's body through decoding and the checks that need only the
// ticket and the clock.
Result<RendezvousTicketPayload, E> decode_and_check(const std::string& body) {
  // The clock is read before decoding, so a clock set before 1970 gives InvalidSystemTime even
  // when the body is malformed too.
  auto now = client_unix_time_secs();
  if (!now) return now.error();
  auto ticket = deserialize_rendezvous_ticket(body);
  if (!ticket) return E::invalid_ticket(RendezvousPayloadError::InvalidPayload);
  if (auto checked = check_rendezvous_ticket(*ticket, *now); !checked) {
    return E::invalid_ticket(checked.error());
  }
  return std::move(*ticket);
}

// The exchange, with a cancellation by the caller (which asio raises at the
// next co_await) turned into a failure value.
asio::awaitable<HttpOutcome> post_guarded(const RendezvousClient& client, std::string body) {
  // The client is taken by reference, which holds because the awaiting coroutine keeps its own
  // copy in its frame until this one finishes. Catching here gives callers a single failure path
  // through HttpFailure.
  try {
    co_return co_await post_json(client.http, client.endpoint, std::move(body));
  } catch (const std::exception&) {
    // The default stage is Connect and timed_out stays false, so exchange_error makes this a
    // Request error, never HostListenIdle, even for a listen.
    HttpFailure f;
    f.text = "request cancelled";
    co_return f;
  }
}

}  // namespace

// ---- error forms ----

E E::client_build(std::string t) {
  E e(ClientBuild);
  e.text = std::move(t);
  return e;
}
E E::request(std::string t) {
  E e(Request);
  e.text = std::move(t);
  return e;
}
E E::service_rejected(std::uint16_t s, std::string c, std::string m) {
  E e(ServiceRejected);
  e.status = s;
  e.service_code = std::move(c);
  e.message = std::move(m);
  return e;
}
E E::unexpected_status(std::uint16_t s) {
  E e(UnexpectedStatus);
  e.status = s;
  return e;
}
E E::invalid_ticket(RendezvousPayloadError error) {
  E e(InvalidTicket);
  e.ticket = error;
  return e;
}

std::string E::debug() const {
  switch (code) {
    case InvalidEndpoint: return "InvalidEndpoint";
    case UnsupportedScheme: return "UnsupportedScheme";
    case InsecureEndpoint: return "InsecureEndpoint";
    case InvalidTimeout: return "InvalidTimeout";
    case ClientBuild: return DebugTuple("ClientBuild").text(text).str();
    case CryptoProvider: return "CryptoProvider";
    case Request: return DebugTuple("Request").text(text).str();
    case HostListenIdle: return "HostListenIdle";
    case ServiceRejected:
      return DebugStruct("ServiceRejected")
          .number("status", status)
          .text("code", service_code)
          .text("message", message)
          .str();
    case UnexpectedStatus: return DebugTuple("UnexpectedStatus").number(status).str();
    case ResponseTooLarge: return "ResponseTooLarge";
    case InvalidSystemTime: return "InvalidSystemTime";
    case InvalidTicket: return DebugTuple("InvalidTicket").field(ticket.debug()).str();
  }
  // Reached only if code holds a value outside the enumerators; the switch has no default, so
  // compilers can warn when a new code is left out.
  return "Request";
}

// The limits written into these texts repeat constants from the headers: 1 to 30 seconds is
// kMinRequestTimeout to kMaxRequestTimeout, and 64 KiB is kMaxRendezvousResponseBytes (65,536).
// Change them together.
std::string E::display() const {
  switch (code) {
    case InvalidEndpoint: return "rendezvous 地址无效";
    case UnsupportedScheme: return "rendezvous 地址必须使用 http 或 https";
    case InsecureEndpoint: return "非本机 rendezvous 地址必须使用 https";
    case InvalidTimeout: return "rendezvous 请求超时必须在 1 到 30 秒之间";
    case ClientBuild: return fill_message("无法创建 rendezvous HTTP 客户端: {}", text);
    case CryptoProvider: return "无法初始化 rendezvous TLS 加密提供器";
    case Request: return fill_message("rendezvous 请求失败: {}", text);
    case HostListenIdle: return "Host rendezvous 长轮询等待到期";
    case ServiceRejected: {
      // The texts are filled one after the other, so a "{}" inside the
      // server's message cannot take the place of the next field.
      std::string out = message;
      // With message "offline", code "HOST_OFFLINE" and status 404 the result is
      // "offline（rendezvous: HOST_OFFLINE, HTTP 404）".
      out += "（rendezvous: ";
      out += service_code;
      out += ", HTTP ";
      out += std::to_string(status);
      out += "）";
      return out;
    }
    case UnexpectedStatus: return fill_message("rendezvous 服务返回 HTTP {}", std::to_string(status));
    case ResponseTooLarge: return "rendezvous 响应超过 64 KiB";
    case InvalidSystemTime: return "系统时间早于 Unix epoch";
    case InvalidTicket: return fill_message("rendezvous 票据校验失败: {}", ticket.display());
  }
  return "rendezvous 请求失败";
}

// The pointer leads into this object, so it must not be used after the error is destroyed or
// assigned anew.
const Error* E::source() const { return code == InvalidTicket ? &ticket : nullptr; }

// ---- construction ----

Result<boost::urls::url, E> validate_rendezvous_endpoint(std::string_view endpoint,
                                                         std::chrono::nanoseconds timeout) {
  // Surrounding space is refused rather than trimmed, so the accepted text is exactly what the
  // caller configured. The size limit is applied before the parser sees the text.
  if (endpoint.empty() || trim_unicode_space(endpoint).size() != endpoint.size() ||
      endpoint.size() > kMaxRendezvousEndpointBytes) {
    return E::InvalidEndpoint;
  }
  // Both ends are allowed: exactly 1 s and exactly 30 s pass. A bad time-out is reported ahead of
  // a URL that does not parse.
  if (timeout < kMinRequestTimeout || timeout > kMaxRequestTimeout) return E::InvalidTimeout;
  auto url = parse_service_url(endpoint);
  if (!url) return E::InvalidEndpoint;
  switch (url->scheme_id()) {
    case boost::urls::scheme::https:
      return std::move(*url);
    case boost::urls::scheme::http:
      // Plain http is accepted only when the host is this machine, since the request and the
      // ticket's bearer token would otherwise cross the network unencrypted.
      if (is_loopback_host(*url)) return std::move(*url);
      return E::InsecureEndpoint;
    default:
      return E::UnsupportedScheme;
  }
}

Result<void, E> ensure_tls_crypto_provider() {
  if (!tls::ensure_crypto_provider()) return E::CryptoProvider;
  return {};
}

Result<RendezvousHttpClient, E> build_rendezvous_http_client(std::chrono::nanoseconds timeout) {
  // The time-out is stored unchecked here; rendezvous_client_new has validated it by this point,
  // and a direct caller must do the same.
  auto context = tls::make_client_context();
  if (!context) return E::client_build(context.error().text());
  RendezvousHttpClient client;
  client.timeout = timeout;
  client.tls = std::move(*context);
  return client;
}

Result<RendezvousClient, E> rendezvous_client_new(std::string_view endpoint,
                                                  std::chrono::nanoseconds timeout) {
  auto url = validate_rendezvous_endpoint(endpoint, timeout);
  if (!url) return url.error();
  // Runs before the TLS context is made, so a provider failure comes back as CryptoProvider and
  // not as ClientBuild.
  if (auto provider = ensure_tls_crypto_provider(); !provider) return provider.error();
  auto http = build_rendezvous_http_client(timeout);
  if (!http) return http.error();
  RendezvousClient client;
  client.http = std::move(*http);
  client.endpoint = std::move(*url);
  return client;
}

// ---- answers ----

RendezvousClientError parse_api_error_body(std::uint16_t status, std::string_view body) {
  auto payload = deserialize_api_error_payload(body);
  // A body that fails any of these three tests is dropped and only the status survives: a 503 with
  // an HTML page becomes UnexpectedStatus with 503.
  if (!payload) return E::unexpected_status(status);
  if (!is_valid_error_code(payload->code)) return E::unexpected_status(status);
  if (!is_valid_error_message(payload->message)) return E::unexpected_status(status);
  return E::service_rejected(status, std::move(payload->code), std::move(payload->message));
}

Result<std::string, E> read_rendezvous_response(const HttpAnswer& answer) {
  // Redirects are not followed: a 301 falls outside the range and is handled as a refusal.
  if (answer.status >= 200 && answer.status <= 299) return answer.body;
  return parse_api_error_body(answer.status, answer.body);
}

Result<std::uint64_t, E> client_unix_time_secs() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // The sign is tested before the cast because duration_cast truncates toward zero: half a second
  // before the epoch would become 0 and pass for a valid time.
  if (since.count() < 0) return E::InvalidSystemTime;
  return static_cast<std::uint64_t>(duration_cast<seconds>(since).count());
}

bool is_retryable_resolve_error(const RendezvousClientError& error) {
  // Transport failures, time-outs and bad tickets are final. So is a refusal whose message failed
  // validation, because parse_api_error_body has made it UnexpectedStatus and its code is lost.
  if (error.code != E::ServiceRejected) return false;
  return std::find(kRetriedCodes.begin(), kRetriedCodes.end(), error.service_code) !=
         kRetriedCodes.end();
}

// ---- calls ----

asio::awaitable<Result<ValidatedTicket, E>> resolve_ticket(RendezvousClient client,
                                                           RendezvousResolveRequest request) {
  // The request is only read here, since the ticket is compared with it after the exchange. Both
  // parameters are held by value so that they live in the coroutine frame across the suspension.
  HttpOutcome outcome = co_await post_guarded(client, serialize_resolve_request(request));
  if (auto* failed = std::get_if<HttpFailure>(&outcome)) co_return exchange_error(*failed, false);
  auto body = read_rendezvous_response(std::get<HttpAnswer>(outcome));
  if (!body) co_return body.error();

  auto ticket = decode_and_check(*body);
  if (!ticket) co_return ticket.error();
  // check_rendezvous_ticket only shows that the ticket is consistent in itself; these comparisons
  // tie it to this request, so a well-formed ticket for another controller or mode is refused.
  if (ticket->controller_device_id != request.controller_device_id) {
    co_return E::invalid_ticket(RendezvousPayloadError::ControllerBindingMismatch);
  }
  if (ticket->mode != request.mode) {
    co_return E::invalid_ticket(RendezvousPayloadError::ModeMismatch);
  }
  // The server is not trusted to name the host: the ticket's host must be
  // the one whose device code was resolved. Its key already matches its id.
  auto code = derive_device_code(ticket->host_device_id);
  if (!code || *code != request.device_code) {
    co_return E::invalid_ticket(RendezvousPayloadError::InvalidHostDevice);
  }
  auto validated =
      validate_rendezvous_ticket(std::move(*ticket), request.requested_capabilities);
  if (!validated) co_return E::invalid_ticket(validated.error());
  co_return std::move(*validated);
}

asio::awaitable<Result<ValidatedTicket, E>> resolve_ticket_with_retry(
    RendezvousClient client, RendezvousResolveRequest request) {
  for (std::size_t pause = 0;; ++pause) {
    // Filled in beforehand so there is a value to return if the co_await throws: the assignment is
    // then skipped and "request cancelled" remains.
    Result<ValidatedTicket, E> attempt = E::request("request cancelled");
    try {
      attempt = co_await resolve_ticket(client, request);
    } catch (const std::exception&) {
      co_return attempt;
    }
    // The bound also protects the index below. With seven pauses, the attempts at pause 0 to 6 may
    // be followed by a wait, and the eighth, at pause 7, returns whatever it got. The waits add up
    // to 8.55 seconds at most.
    if (attempt || !is_retryable_resolve_error(attempt.error()) ||
        pause >= kResolveRetryPauses.size()) {
      co_return attempt;
    }
    boost::system::error_code ec;
    // as_tuple delivers an aborted wait as ec instead of throwing, but the co_await can still
    // throw if a cancellation is already pending; the catch folds both into ec.
    try {
      asio::steady_timer timer(co_await asio::this_coro::executor, kResolveRetryPauses[pause]);
      std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const std::exception&) {
      ec = asio::error::operation_aborted;
    }
    // Abandoned by the caller: the last answer is all there is.
    if (ec) co_return attempt;
  }
}

asio::awaitable<Result<ValidatedTicket, E>> listen_for_ticket(
    RendezvousClient client, RendezvousHostListenRequest request) {
  HttpOutcome outcome = co_await post_guarded(client, serialize_host_listen_request(request));
  if (auto* failed = std::get_if<HttpFailure>(&outcome)) co_return exchange_error(*failed, true);
  const HttpAnswer& answer = std::get<HttpAnswer>(outcome);

  // Must come before read_rendezvous_response, which would count 204 as a success and pass its
  // body on as a ticket.
  if (answer.status == 204) co_return E::HostListenIdle;
  std::string body;
  if (answer.status == 409) {
    // Only the code is compared, so this 409 counts as idle even if its message would not pass
    // is_valid_error_message. Any other 409 becomes an ordinary refusal.
    if (auto payload = deserialize_api_error_payload(answer.body);
        payload && payload->code == kHostAlreadyListening) {
      co_return E::HostListenIdle;
    }
    co_return parse_api_error_body(409, answer.body);
  }
  auto read = read_rendezvous_response(answer);
  if (!read) co_return read.error();
  body = std::move(*read);

  auto ticket = decode_and_check(body);
  if (!ticket) co_return ticket.error();
  // The ticket must repeat the identity this host sent in its listen request: id, key, display
  // name and platform, each compared exactly.
  if (ticket->host_device_id != request.host_device_id) {
    co_return E::invalid_ticket(RendezvousPayloadError::InvalidHostDevice);
  }
  if (ticket->host_public_key != request.host_public_key) {
    co_return E::invalid_ticket(RendezvousPayloadError::InvalidHostPublicKey);
  }
  if (ticket->host_display_name != request.host_display_name ||
      ticket->host_platform != request.host_platform) {
    co_return E::invalid_ticket(RendezvousPayloadError::InvalidHostMetadata);
  }
  // The host has no requested list to compare with, so the expected set is derived from the
  // ticket's mode and from whether it names either clipboard capability. The ticket must then
  // match that set exactly. caps refers into the ticket, so this has to finish before the ticket
  // is moved below.
  const auto& caps = ticket->requested_capabilities;
  const bool clipboard =
      std::find(caps.begin(), caps.end(), RemoteCapability::ClipboardRead) != caps.end() ||
      std::find(caps.begin(), caps.end(), RemoteCapability::ClipboardWrite) != caps.end();
  const auto expected = capabilities_for_mode(ticket->mode, clipboard);
  auto validated = validate_rendezvous_ticket(std::move(*ticket), expected);
  if (!validated) co_return E::invalid_ticket(validated.error());
  co_return std::move(*validated);
}

}  // namespace crossprobe

// The rendezvous client: how a controller resolves a host's device code to a
// session ticket (retrying while the host is not reachable yet) and how a
// host waits once for the ticket of a controller's resolve. Every answer is
// read with a size cap, refusals become typed errors carrying the server's
// code and message, and a ticket is returned only after every client check.
#pragma once

#include "protocol/error.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "protocol/rendezvous_payload_error.hpp"
#include "remote_control/rendezvous_client/http_exchange.hpp"
#include "remote_control/rendezvous_client/ticket_validation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace crossprobe {

class RendezvousClientError final : public ErrorKind<RendezvousClientError> {
 public:
  enum class Code : std::uint8_t {
    InvalidEndpoint,
    UnsupportedScheme,
    InsecureEndpoint,
    InvalidTimeout,
    ClientBuild,
    CryptoProvider,
    Request,
    HostListenIdle,
    ServiceRejected,
    UnexpectedStatus,
    ResponseTooLarge,
    InvalidSystemTime,
    InvalidTicket
  };
  using enum Code;

  RendezvousClientError() = default;
  RendezvousClientError(Code c) : code(c) {}  // NOLINT: fieldless variants
  static RendezvousClientError client_build(std::string text);
  static RendezvousClientError request(std::string text);
  static RendezvousClientError service_rejected(std::uint16_t status, std::string code,
                                                std::string message);
  static RendezvousClientError unexpected_status(std::uint16_t status);
  static RendezvousClientError invalid_ticket(RendezvousPayloadError error);

  Code code{};
  std::string text;               // ClientBuild, Request
  std::uint16_t status = 0;       // ServiceRejected, UnexpectedStatus
  std::string service_code;       // ServiceRejected: the server's code
  std::string message;            // ServiceRejected: the server's message
  RendezvousPayloadError ticket;  // InvalidTicket

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override;
  bool operator==(const RendezvousClientError& o) const {
    return code == o.code && text == o.text && status == o.status &&
           service_code == o.service_code && message == o.message && ticket.code == o.ticket.code;
  }
};

inline BoxedError box_rendezvous_client_error(RendezvousClientError e) {
  return BoxedError(std::move(e));
}

// The HTTP client and the full URL of the one route it posts to.
struct RendezvousClient {
  RendezvousHttpClient http;
  boost::urls::url endpoint;
};

inline constexpr std::size_t kMaxRendezvousEndpointBytes = 2048;
inline constexpr std::chrono::nanoseconds kMinRequestTimeout = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMaxRequestTimeout = std::chrono::seconds(30);
// The pauses between resolve attempts; eight attempts in all.
inline constexpr std::array<std::chrono::milliseconds, 7> kResolveRetryPauses = {
    std::chrono::milliseconds(150),  std::chrono::milliseconds(300),
    std::chrono::milliseconds(600),  std::chrono::milliseconds(1000),
    std::chrono::milliseconds(1500), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(3000)};

Result<RendezvousClient, RendezvousClientError> rendezvous_client_new(
    std::string_view endpoint, std::chrono::nanoseconds request_timeout);

Result<boost::urls::url, RendezvousClientError> validate_rendezvous_endpoint(
    std::string_view endpoint, std::chrono::nanoseconds request_timeout);
Result<void, RendezvousClientError> ensure_tls_crypto_provider();
Result<RendezvousHttpClient, RendezvousClientError> build_rendezvous_http_client(
    std::chrono::nanoseconds request_timeout);

// One resolve. Besides the ticket checks, the ticket must be bound to this
// controller, to the requested mode and to the host whose device code was
// resolved.
boost::asio::awaitable<Result<ValidatedTicket, RendezvousClientError>> resolve_ticket(
    RendezvousClient client, RendezvousResolveRequest request);

// Up to eight resolves, pausing between them while the server answers that
// the host is not reachable yet.
boost::asio::awaitable<Result<ValidatedTicket, RendezvousClientError>> resolve_ticket_with_retry(
    RendezvousClient client, RendezvousResolveRequest request);

// One host listen (a long poll); the request comes signed.
boost::asio::awaitable<Result<ValidatedTicket, RendezvousClientError>> listen_for_ticket(
    RendezvousClient client, RendezvousHostListenRequest request);

// A success answer's body, or the error its status and body make.
Result<std::string, RendezvousClientError> read_rendezvous_response(const HttpAnswer& answer);

// Always an error: ServiceRejected when the body is an acceptable error
// body, else UnexpectedStatus.
RendezvousClientError parse_api_error_body(std::uint16_t status, std::string_view body);

Result<std::uint64_t, RendezvousClientError> client_unix_time_secs();

// Whether a resolve answer with this error is worth another attempt.
bool is_retryable_resolve_error(const RendezvousClientError& error);

}  // namespace crossprobe

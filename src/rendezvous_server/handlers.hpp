// The handlers of the rendezvous API routes and the ticket check in front of
// the signaling route.
#pragma once

#include "protocol/rendezvous_messages.hpp"
#include "rendezvous_server/http_types.hpp"
#include "rendezvous_server/server_error.hpp"
#include "rendezvous_server/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace crossprobe::rendezvous {

inline constexpr std::size_t kMaxRequestBodyBytes = 16384;
// A host-listen proof may be this far from the server's clock either way.
inline constexpr std::uint64_t kMaxProofClockSkewSecs = 60;
// How long a resolve waits for the listener of a present host.
inline constexpr std::chrono::seconds kResolveListenerWait{1};

// A host-listen request whose proof holds, with the device code of its id.
struct VerifiedHost {
  RendezvousHostListenRequest host;
  std::string device_code;
};

// The verified host, or the error answer to send.
std::variant<VerifiedHost, HttpResponse> verify_host_proof(HostListenRequestPayload payload);

// 200 with the ticket, 204 without one, or an error answer; nothing when the
// client went away while the request waited (nothing is then sent).
boost::asio::awaitable<std::optional<HttpResponse>> handle_host_listen(
    SharedState state, const RequestContext& ctx, HostListenRequestPayload payload);

boost::asio::awaitable<HttpResponse> handle_host_heartbeat(SharedState state,
                                                           const RequestContext& ctx,
                                                           HostListenRequestPayload payload);

boost::asio::awaitable<HttpResponse> handle_resolve(SharedState state, const RequestContext& ctx,
                                                    ResolveRequestPayload payload);

// Nothing when the request holds a valid ticket's session id and bearer
// token; the 401 or 503 answer otherwise.
boost::asio::awaitable<std::optional<HttpResponse>> require_signaling_ticket(
    RendezvousServerState& state, const HttpRequest& req);

// n random bytes as unpadded base64url; the raw bytes are wiped.
Result<SecretString, RendezvousServerError> random_token_base64url(std::size_t n);
// "{prefix}-{token of n bytes}".
Result<std::string, RendezvousServerError> random_prefixed_id(std::string_view prefix,
                                                             std::size_t n);

// The ticket for a resolve of this host, or the clock's or random source's
// failure.
Result<RendezvousTicketPayload, RendezvousServerError> mint_ticket(
    const RendezvousServerConfig& config, const ResolveRequestPayload& request,
    const RendezvousHostListenRequest& host);

// The value of the first "sessionId" pair of a URL-encoded query, decoded.
std::optional<std::string> first_session_id_pair(std::string_view query);

}  // namespace crossprobe::rendezvous

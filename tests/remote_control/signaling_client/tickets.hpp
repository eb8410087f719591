// Session tickets from the real server: a host listens, a controller
// resolves its device code, and both get the same session.
#pragma once

#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "identity/host_listen_proof.hpp"
#include "remote_control/rendezvous_client/rendezvous_client.hpp"
#include "remote_control/signaling_client/signaling_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace crossprobe::testing {

// Gets one session's pair of tickets through the client library's own calls and turns each into a
// signaling configuration. The host's request is built and signed first, without awaiting
// anything, because its device code is what the controller resolves. The host's listen and the
// controller's resolve then run concurrently, each yielding one ticket. A failing step ends its
// function early, its error boxed in the returned Result.
struct TicketPair {
  ValidatedTicket host;
  ValidatedTicket controller;
};

// A signed host-listen request of a new identity, with its device code.
struct HostListen {
  RendezvousClient client;
  RendezvousHostListenRequest request;
  std::string device_code;
};

// A plain function rather than a coroutine, so the caller holds the device code before the listen
// begins. Each call generates a new identity, and the fingerprint, code, key and signature all
// derive from that one.
inline Result<HostListen, BoxedError> prepare_host_listen(const std::string& endpoint) {
  using R = Result<HostListen, BoxedError>;
  auto identity = generate_device_identity();
  if (!identity) return R(BoxedError(identity.error()));
  auto client = rendezvous_client_new(endpoint + "/v1/rendezvous/host/listen", std::chrono::seconds(25));
  if (!client) return R(BoxedError(client.error()));
  const std::string device_id = identity->fingerprint();
  auto code = derive_device_code(device_id);
  if (!code) return R(BoxedError(code.error()));
  const std::string key = encode_identity_public_key(*identity);
  // Whole seconds since the Unix epoch; the cast truncates, so 1000.9 s becomes 1000.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto issued_at =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // The id, key, both literals and issued_at must match those given to verify_host_listen_request
  // below, since the signature covers this payload.
  auto proof = build_host_listen_proof_payload(device_id, key, "crossprobe-host", "windows", issued_at);
  auto signature = sign_device_payload(*identity, DeviceSignaturePurpose::Proof, proof);
  if (!signature) return R(BoxedError(signature.error()));
  auto request = verify_host_listen_request(device_id, key, "crossprobe-host", "windows", issued_at,
                                            *signature);
  if (!request) return R(BoxedError(request.error()));
  return R(HostListen{std::move(*client), std::move(*request), std::move(*code)});
}

// Takes the HostListen by value so that the coroutine frame owns the client and request while
// suspended.
inline boost::asio::awaitable<Result<ValidatedTicket, BoxedError>> listen_as_host(HostListen listen) {
  auto t = co_await listen_for_ticket(std::move(listen.client), std::move(listen.request));
  if (!t) co_return Result<ValidatedTicket, BoxedError>(BoxedError(t.error()));
  co_return Result<ValidatedTicket, BoxedError>(std::move(*t));
}

// The strings are taken by value to outlive suspension. The controller gets an identity of its
// own, separate from the host's.
inline boost::asio::awaitable<Result<ValidatedTicket, BoxedError>> resolve_as_controller(
    std::string endpoint, std::string device_code) {
  using R = Result<ValidatedTicket, BoxedError>;
  auto identity = generate_device_identity();
  if (!identity) co_return R(BoxedError(identity.error()));
  auto client = rendezvous_client_new(endpoint + "/v1/rendezvous/resolve", std::chrono::seconds(10));
  if (!client) co_return R(BoxedError(client.error()));
  RendezvousResolveRequest request{
      .device_code = device_code,
      .controller_device_id = identity->fingerprint(),
      .mode = SessionMode::RequestControl,
      .requested_capabilities = capabilities_for_mode(SessionMode::RequestControl, true),
      .protocol_version = kProtocolVersion,
  };
  auto ticket = co_await resolve_ticket_with_retry(std::move(*client), std::move(request));
  if (!ticket) co_return R(BoxedError(ticket.error()));
  co_return R(std::move(*ticket));
}

// Both tickets of one session from the server at `endpoint`.
inline boost::asio::awaitable<Result<TicketPair, BoxedError>> obtain_tickets(std::string endpoint) {
  using R = Result<TicketPair, BoxedError>;
  using namespace boost::asio::experimental::awaitable_operators;
  auto listen = prepare_host_listen(endpoint);
  if (!listen) co_return R(listen.error());
  // Copied out first, because *listen is moved away in the expression that also needs the code.
  std::string code = listen->device_code;
  // The && operator runs both sides at once and waits for both. An error here is a returned
  // Result, not an exception, so it does not cancel the other side. If both fail, the host's error
  // is reported.
  auto [host, controller] =
      co_await (listen_as_host(std::move(*listen)) && resolve_as_controller(endpoint, code));
  if (!host) co_return R(host.error());
  if (!controller) co_return R(controller.error());
  co_return R(TicketPair{std::move(*host), std::move(*controller)});
}

// Leaves the ticket intact: the transport part is cloned, so callers can still inspect it
// afterwards.
inline SignalingClientConfig config_from(const ValidatedTicket& ticket, SignalingRole role) {
  return signaling_client_config_new(ticket.signaling_endpoint, ticket.session_id, role,
                                     ticket.bearer_token,
                                     clone_webrtc_transport_config(ticket.transport));
}

}  // namespace crossprobe::testing

// The controller of one test session: resolve the host's device code into a
// ticket, join the signaling session, and prove the credential of the mode
// to the host over the control data channel. Each long step is bounded by a
// time-out of the role.
#include "bin/crossprobe/control_channel.hpp"
#include "bin/crossprobe/roles.hpp"
#include "bin/crossprobe/settings.hpp"
#include "bin/crossprobe/step_timeout.hpp"
#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "remote_control/controller_handshake/controller_handshake.hpp"
#include "remote_control/rendezvous_client/rendezvous_client.hpp"
#include "remote_control/signaling_client/signaling_client.hpp"
#include "services/one_time_password/access_password.hpp"

#include <chrono>
#include <memory>

namespace crossprobe::driver {

namespace {

using namespace std::chrono_literals;

// One request may take 10 s and the whole resolve step, retries included, 20 s, so a single slow
// request cannot use up the step.
constexpr auto kResolveRequestTimeout = 10s;
constexpr auto kResolveStepTimeout = 20s;
constexpr auto kConnectStepTimeout = 20s;
constexpr auto kDataChannelsStepTimeout = 20s;
constexpr auto kHandshakeStepTimeout = 25s;
// Shorter than the 25 s of the step around it, so the handshake can end with its own error before
// the step is abandoned with a bare time-out text.
constexpr auto kHandshakeTimeout = 20s;

// The bounded steps own what they use (a step abandoned at its time-out may
// still be running when the role ends).
boost::asio::awaitable<Result<RemoteDataChannels, SignalingClientError>> wait_channels_of(
    std::shared_ptr<SignalingClient> client) {
  // The client is passed by reference, so the share held in this coroutine's frame is what keeps
  // it alive until the wait ends.
  co_return co_await wait_data_channels(*client);
}

boost::asio::awaitable<Result<ControllerHandshakeOutcome, ControllerHandshakeError>> handshake_on(
    std::shared_ptr<ControlChannel> control, ControllerHandshakeContext context, DevicePublicKey host_key) {
  co_return co_await run_controller_handshake(*control, std::move(context), std::move(host_key));
}

}  // namespace

// Each step feeds the next, and the first failure ends the role with its error. Stage lines are
// printed between the steps, so the last one in the output shows how far a run came; a line that
// cannot be written ends the role as well. The strings are taken by value because the coroutine
// still needs them after it has been suspended.
boost::asio::awaitable<BoxedResult<>> run_controller_role(std::string endpoint, std::string device_code,
                                                          AuthMode mode) {
  const std::string mode_text(to_text(mode));
  if (auto printed = print_stage("controller_resolve_start"); !printed) co_return BoxedError(printed.error());

  auto identity = generate_device_identity();
  if (!identity) co_return BoxedError(identity.error());
  auto rendezvous = rendezvous_client_new(endpoint + "/v1/rendezvous/resolve", kResolveRequestTimeout);
  if (!rendezvous) co_return BoxedError(rendezvous.error());

  // Nothing is sent for a code that the server would refuse anyway.
  auto code = normalize_device_code(device_code);
  if (!code) co_return BoxedError(code.error());
  // Copied out now because the identity is moved into the handshake context later. The same id
  // goes into the ticket request and the handshake.
  const std::string controller_id = identity->fingerprint();
  if (is_invalid_identifier(controller_id)) {
    co_return BoxedError(RendezvousPayloadError(RendezvousPayloadError::InvalidControllerDeviceId));
  }
  // SessionMode is RequestControl whatever the AuthMode is. The authentication mode is not part of
  // this request; it only selects the credential further down.
  RendezvousResolveRequest request{
      .device_code = *code,
      .controller_device_id = controller_id,
      .mode = SessionMode::RequestControl,
      .requested_capabilities = capabilities_for_mode(SessionMode::RequestControl, true),
      .protocol_version = kProtocolVersion,
  };

  auto resolved = co_await with_step_timeout(
      kResolveStepTimeout, resolve_ticket_with_retry(std::move(*rendezvous), std::move(request)));
  // The result has two layers: the outer one is empty when the step ran out of time, the inner one
  // holds the value or the error of the call. The outer must be tested first, since the inner may
  // be read only when it exists. The later bounded steps follow the same pattern.
  if (!resolved) co_return BoxedError::text("stage=controller_resolve_timeout");
  if (!*resolved) co_return BoxedError(resolved->error());
  ValidatedTicket ticket = std::move(**resolved);

  if (auto printed = print_stage("controller_ticket session=" + ticket.session_id +
                                 " signaling=" + ticket.signaling_endpoint +
                                 " transport=" + ticket.transport.debug());
      !printed) {
    co_return BoxedError(printed.error());
  }
  if (auto printed = print_stage("controller_signaling_connect_start"); !printed) {
    co_return BoxedError(printed.error());
  }

  auto config = signaling_client_config_new(ticket.signaling_endpoint, ticket.session_id,
                                            SignalingRole::Controller,
                                            ticket.bearer_token, ticket.transport);
  auto connected = co_await with_step_timeout(kConnectStepTimeout, connect_signaling_client(std::move(config)));
  if (!connected) co_return BoxedError::text("stage=controller_signaling_connect_timeout");
  if (!*connected) co_return BoxedError(connected->error());
  // Shared, because the bounded wait for the data channels takes a share of its own and may
  // outlast this function.
  auto client = std::make_shared<SignalingClient>(std::move(**connected));

  if (auto printed = print_stage("controller_signaling_connected"); !printed) {
    co_return BoxedError(printed.error());
  }
  if (auto ready = co_await wait_for_session_ready(client->events()); !ready) {
    co_return std::move(ready).error();
  }
  if (auto printed = print_stage("controller_webrtc_ready"); !printed) co_return BoxedError(printed.error());

  auto channels = co_await with_step_timeout(kDataChannelsStepTimeout, wait_channels_of(client));
  if (!channels) co_return BoxedError::text("stage=controller_data_channels_timeout");
  if (!*channels) co_return BoxedError(channels->error());
  if (auto printed = print_stage("controller_data_channels_ready"); !printed) {
    co_return BoxedError(printed.error());
  }

  SecretBytes credential;
  // Holds for the one-time and permanent modes; only the manual case replaces it.
  HandshakeAuthentication authentication = HandshakeAuthentication::Password;
  switch (mode) {
    case AuthMode::OneTime:
      credential = driver_one_time_secret();
      break;
    // The host derives its secret from its own device id, so the two secrets agree only if the
    // ticket names that same id.
    case AuthMode::Permanent: {
      // Known only now: the host's device id from the ticket salts the
      // derivation.
      auto derived = derive_access_password_secret(driver_access_password().view(), ticket.host_device_id);
      if (!derived) co_return BoxedError(derived.error());
      credential = std::move(*derived);
      break;
    }
    case AuthMode::Manual:
      credential = manual_approval_credential();
      authentication = HandshakeAuthentication::ManualApproval;
      break;
  }

  // The controller's nonce comes from the ticket, while the host draws its own at random.
  // Credential and identity are moved in and must not be used after this.
  auto context = controller_handshake_context_new(ControllerHandshakeContextFields{
      .session_id = ticket.session_id,
      .controller_fingerprint = controller_id,
      .host_fingerprint = ticket.host_device_id,
      .capabilities = ticket.capabilities,
      .controller_nonce = ticket.nonce,
      .secret = std::move(credential),
      .identity = std::move(*identity),
      .authentication = authentication,
      .mode = SessionMode::RequestControl,
      .timeout = kHandshakeTimeout,
  });
  if (!context) co_return BoxedError(context.error());
  // Parsed before the start line is printed, so a malformed key in the ticket ends the role before
  // the handshake begins.
  auto host_key = parse_device_public_key(ticket.host_public_key);
  if (!host_key) co_return BoxedError(host_key.error());

  if (auto printed = print_stage("controller_handshake_start"); !printed) co_return BoxedError(printed.error());
  {
    // The adapter gets its own copy of the control channel, and the bounded step shares the
    // adapter, so an abandoned handshake still has a channel to use. The block ends the outcome's
    // life before the pass line is printed.
    auto control = std::make_shared<ControlChannel>((*channels)->control);
    // The outcome (the authorization key with it) is released unused.
    auto outcome = co_await with_step_timeout(
        kHandshakeStepTimeout, handshake_on(control, std::move(*context), std::move(*host_key)));
    if (!outcome) co_return BoxedError::text("stage=controller_handshake_timeout");
    if (!*outcome) co_return BoxedError(outcome->error());
  }

  // Printed before the close, so a slow close does not hold back the verdict.
  if (auto printed = print_stage("PASS mode=" + mode_text + " role=controller"); !printed) {
    co_return BoxedError(printed.error());
  }
  // Whatever the close reports, the run has passed.
  (void)co_await close_signaling_client(std::move(*client), "e2e_complete");
  co_return BoxedResult<>{};
}

}  // namespace crossprobe::driver

// The steps with which a signaling session moves its peer connection
// forward: the controller's offer, the host's answer, ICE candidates,
// heartbeats and close messages applied to the session's state machine, the
// relay-only rebuild, and the label check of the data channels. Each step
// changes the machine only after its peer-connection work succeeded, and
// returns the actions (messages to send, state changes to report) that the
// session task then flushes in order.
#pragma once

#include "protocol/error.hpp"
#include "protocol/signaling_messages.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/transport/transport.hpp"
#include "remote_control/transport_config/transport_config.hpp"
#include "remote_control/transport_config/transport_error.hpp"
#include "remote_control/transport_signaling/transport_signaling.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crossprobe {

class TransportSignalingError final : public ErrorKind<TransportSignalingError> {
 public:
  enum class Code : std::uint8_t {
    Signaling,
    Transport,
    OfferRequiresController,
    OfferRequiresHost,
    AnswerRequiresController,
    AnswerRequiresHost,
    MissingDataChannel,
    InvalidDataChannelLabel,
  };
  using enum Code;

  TransportSignalingError() = default;
  TransportSignalingError(Code c) : code(c) {}  // NOLINT: fieldless variants
  static TransportSignalingError signaling(SignalingStateError e);
  static TransportSignalingError transport(WebRtcTransportError e);
  static TransportSignalingError missing_data_channel(std::string label);
  static TransportSignalingError invalid_data_channel_label(std::string expected,
                                                            std::string actual);

  Code code{};
  SignalingStateError state_error;       // Signaling
  WebRtcTransportError transport_error;  // Transport
  std::string label;                     // MissingDataChannel; InvalidDataChannelLabel: expected
  std::string actual;                    // InvalidDataChannelLabel

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override;
  bool operator==(const TransportSignalingError&) const = default;
};

// One item of an action list.
struct ClientAction {
  struct Send {
    SignalingMessage message;
  };
  using StateChanged = TransportStateChange;
  std::variant<Send, StateChanged> value;
};
using ClientActions = std::vector<ClientAction>;
using StepResult = Result<ClientActions, TransportSignalingError>;

// The session record the steps work on. The transport is shared so that the
// session task's readers of its queues keep it alive across a rebuild.
struct TransportSession {
  TransportSignalingMachine machine;
  WebRtcTransportConfig config;
  std::shared_ptr<WebRtcTransport> transport;
  SignalingRole role{};
};

// The machine event of a peer message, applied in place. Refuses a message
// of another session without changing anything.
Result<TransportSignalingOutcome, SignalingStateError> transport_signaling_apply_message(
    TransportSignalingMachine& machine, std::uint64_t now_ms, const SignalingMessage& message);

// The state changes of a record as actions.
ClientActions state_change_actions(std::vector<TransportStateChange> record);

// Controller: createOffer, setLocalDescription, the gathering wait; one OFFER.
boost::asio::awaitable<StepResult> queue_local_offer(TransportSession& session,
                                                     std::uint64_t now_ms,
                                                     std::uint64_t sent_at_ms);
// A message relayed by the server, or the controller's own heartbeat.
boost::asio::awaitable<StepResult> apply_signaling_message(TransportSession& session,
                                                           std::uint64_t now_ms,
                                                           const SignalingMessage& message);
// Every local candidate gathered so far, as ICE_CANDIDATE messages.
boost::asio::awaitable<StepResult> drain_local_candidates(TransportSession& session,
                                                          std::uint64_t now_ms);
// Rebuilds the peer connection relay-only after a failed direct attempt.
boost::asio::awaitable<StepResult> fall_back_to_relay(TransportSession& session,
                                                      std::uint64_t now_ms);

Result<void, TransportSignalingError> check_data_channel_label(const DataChannel& channel,
                                                               std::string_view expected);

}  // namespace crossprobe

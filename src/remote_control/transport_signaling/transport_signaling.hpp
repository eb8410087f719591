// Where one signaling session stands: the offer/answer exchange, the path of
// the connection, the session's expiry and the peer's last sign of life.
// Plain data with one pure transition function; the caller passes the time.
#pragma once

#include "protocol/error.hpp"
#include "protocol/vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe {

inline constexpr std::uint64_t kSignalingSessionLifetimeMs = 300'000;
inline constexpr std::uint64_t kSignalingHeartbeatTimeoutMs = 30'000;

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch, the
// largest value when it does not fit.
std::uint64_t now_unix_ms();

struct TransportSignalingEvent {
  enum class Kind : std::uint8_t {
    SendOffer,
    ReceiveOffer,
    SendAnswer,
    ReceiveAnswer,
    IceCandidate,
    DirectConnected,
    DirectFailed,
    RelayConnected,
    Touch,
    Heartbeat,
    Check,
    Close
  };
  using enum Kind;

  Kind kind{};
  std::uint64_t sequence = 0;  // Heartbeat only

  constexpr TransportSignalingEvent() = default;
  constexpr TransportSignalingEvent(Kind k) : kind(k) {}  // NOLINT: events without data
  static constexpr TransportSignalingEvent heartbeat(std::uint64_t sequence) {
    TransportSignalingEvent e(Heartbeat);
    e.sequence = sequence;
    return e;
  }
  bool operator==(const TransportSignalingEvent&) const = default;
};

// The event's name in error messages ("send_offer" ... "relay_connected");
// empty for Touch, Heartbeat, Check and Close.
std::string_view event_name(TransportSignalingEvent::Kind kind);

struct TransportSignalingOutcome {
  enum class Kind : std::uint8_t { Transitioned, HeartbeatAccepted, Unchanged };
  using enum Kind;

  Kind kind{};
  TransportSignalingState state{};  // Transitioned
  std::uint64_t sequence = 0;       // HeartbeatAccepted

  static TransportSignalingOutcome transitioned(TransportSignalingState s) {
    return {Transitioned, s, 0};
  }
  static TransportSignalingOutcome heartbeat_accepted(std::uint64_t seq) {
    return {HeartbeatAccepted, TransportSignalingState::New, seq};
  }
  static TransportSignalingOutcome unchanged() { return {Unchanged, TransportSignalingState::New, 0}; }
  std::string debug() const;
  bool operator==(const TransportSignalingOutcome&) const = default;
};

class SignalingStateError final : public ErrorKind<SignalingStateError> {
 public:
  enum class Code : std::uint8_t {
    EmptySessionId,
    InvalidExpiry,
    InvalidHeartbeatTimeout,
    WrongSession,
    Expired,
    HeartbeatTimeout,
    Closed,
    StaleHeartbeat,
    InvalidTransition
  };
  using enum Code;

  SignalingStateError() = default;
  SignalingStateError(Code c) : code(c) {}  // NOLINT: fieldless variants
  static SignalingStateError invalid_transition(TransportSignalingState state,
                                                std::string_view event);

  Code code{};
  TransportSignalingState state{};  // InvalidTransition
  std::string event;                // InvalidTransition

  std::string debug() const override;
  std::string display() const override;
  bool operator==(const SignalingStateError& o) const {
    return code == o.code && state == o.state && event == o.event;
  }
};

struct TransportSignalingMachine {
  std::string session_id;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t heartbeat_timeout_ms = kSignalingHeartbeatTimeoutMs;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t last_heartbeat_sequence = 0;
  SignalingRole role{};
  std::optional<TransportPath> path;
  TransportSignalingState state = TransportSignalingState::New;

  bool operator==(const TransportSignalingMachine&) const = default;
};

Result<TransportSignalingMachine, SignalingStateError> transport_signaling_machine_new(
    std::string session_id, SignalingRole role, std::uint64_t now_ms);

// Changes the machine in place. Refused transitions and stale heartbeats
// leave it exactly as it was; an expired or idle machine is left closed.
Result<TransportSignalingOutcome, SignalingStateError> transport_signaling_apply(
    TransportSignalingMachine& machine, std::uint64_t now_ms, TransportSignalingEvent event);

// An independent copy, for steps that must finish peer-connection work before
// an event may count: apply to the copy, then put it in place on success.
TransportSignalingMachine snapshot_transport_signaling_machine(
    const TransportSignalingMachine& machine);

// A state change to report to the application.
struct TransportStateChange {
  std::optional<TransportPath> path;
  TransportSignalingState state{};
  bool operator==(const TransportStateChange&) const = default;
};

// Empty when suppressed, else one change with the given path and state.
// Callers suppress it unless the outcome was Transitioned.
std::vector<TransportStateChange> state_change_record_new(std::optional<TransportPath> path,
                                                          TransportSignalingState state,
                                                          bool suppress);

}  // namespace crossprobe

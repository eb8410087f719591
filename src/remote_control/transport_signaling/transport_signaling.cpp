/*
 * Runs the signaling state machine of one session. An event first passes the closed, expiry and
 * idle checks; touch, heartbeat and check events are then settled directly, while the others are
 * looked up in a table chosen by role, with the state as row and the event as column. The cell
 * gives the next state or a refusal, and only an accepted event changes state, path and activity
 * time. Close bypasses all the checks. The tables are indexed by enum value, so their order has to
 * match the enums.
 */
#include "remote_control/transport_signaling/transport_signaling.hpp"

#include <array>
#include <chrono>
#include <limits>

namespace crossprobe {
namespace {

using State = TransportSignalingState;
using Event = TransportSignalingEvent::Kind;

// Counts Closed as well, which is why a table has one row fewer.
constexpr std::size_t kStates = 8;
// The first eight event kinds, SendOffer to RelayConnected, with values 0 to 7. Touch, the ninth,
// and those after it have no column, so a new table event must be placed before Touch.
constexpr std::size_t kTableEvents = 8;

// One cell of a role's table. `Refused` for "-"; `ConnectedIfDirect` and
// `ConnectedIfRelay` are the Connected row's conditional cells.
enum class Cell : std::uint8_t {
  // Being the zero value, this is also what a cell left out of a row's initializer would become.
  Refused,
  ToOfferSent,
  ToOfferReceived,
  ToAnswerSent,
  ToAnswerReceived,
  ToRelayPending,
  ToConnected,
  Stay,
  ConnectedIfDirect,
  ConnectedIfRelay
};

using Row = std::array<Cell, kTableEvents>;
using Table = std::array<Row, kStates - 1>;  // Closed has no row

constexpr Cell R = Cell::Refused;
constexpr Cell S = Cell::Stay;

// Columns: send_offer, receive_offer, send_answer, receive_answer,
// ice_candidate, direct_connected, direct_failed, relay_connected.
// A relay-only rebuild sends its own offer and answer, so its connection
// comes up after the machine has left RelayPending: relay_connected is taken
// wherever direct_connected is, before the first connection.
constexpr Table kControllerTable{{
    /* New */ {Cell::ToOfferSent, R, R, R, R, R, R, R},
    /* OfferSent */
    {R, R, R, Cell::ToAnswerReceived, S, Cell::ToConnected, Cell::ToRelayPending, Cell::ToConnected},
    /* OfferReceived */ {R, R, R, R, S, R, R, R},
    /* AnswerSent */
    {R, R, R, R, S, Cell::ToConnected, Cell::ToRelayPending, Cell::ToConnected},
    /* AnswerReceived */
    {R, R, R, R, S, Cell::ToConnected, Cell::ToRelayPending, Cell::ToConnected},
    /* RelayPending */ {Cell::ToOfferSent, R, R, R, S, R, R, Cell::ToConnected},
    /* Connected */
    {R, R, R, R, S, Cell::ConnectedIfDirect, Cell::ToRelayPending, Cell::ConnectedIfRelay},
}};

// The host answers where the controller offers: its usual course is New, OfferReceived,
// AnswerSent, Connected. From RelayPending it waits for a new offer, whereas the controller sends
// one.
constexpr Table kHostTable{{
    /* New */ {R, Cell::ToOfferReceived, R, R, R, R, R, R},
    /* OfferSent */
    {R, R, R, R, S, Cell::ToConnected, Cell::ToRelayPending, Cell::ToConnected},
    /* OfferReceived */ {R, R, Cell::ToAnswerSent, R, S, R, R, R},
    /* AnswerSent */
    {R, R, R, R, S, Cell::ToConnected, Cell::ToRelayPending, Cell::ToConnected},
    /* AnswerReceived */
    {R, R, R, R, S, Cell::ToConnected, Cell::ToRelayPending, Cell::ToConnected},
    /* RelayPending */ {R, Cell::ToOfferReceived, R, R, S, R, R, Cell::ToConnected},
    /* Connected */
    {R, R, R, R, S, Cell::ConnectedIfDirect, Cell::ToRelayPending, Cell::ConnectedIfRelay},
}};

// The state after the event, or none when the cell refuses it.
std::optional<State> cell_target(Cell cell, State before, const std::optional<TransportPath>& path) {
  switch (cell) {
    case Cell::Refused: return std::nullopt;
    case Cell::ToOfferSent: return State::OfferSent;
    case Cell::ToOfferReceived: return State::OfferReceived;
    case Cell::ToAnswerSent: return State::AnswerSent;
    case Cell::ToAnswerReceived: return State::AnswerReceived;
    case Cell::ToRelayPending: return State::RelayPending;
    case Cell::ToConnected: return State::Connected;
    // Accepts the event without moving. The caller still treats this as a transition, to the same
    // state.
    case Cell::Stay: return before;
    case Cell::ConnectedIfDirect:
      // An empty path equals neither value and is refused. A repeated direct_connected on a direct
      // connection is therefore accepted, but one arriving while the path is Relay is not.
      if (path == TransportPath::Direct) return State::Connected;
      return std::nullopt;
    case Cell::ConnectedIfRelay:
      if (path == TransportPath::Relay) return State::Connected;
      return std::nullopt;
  }
  return std::nullopt;
}

// Clears the path with the state, so a closed machine does not claim a connection. Session id,
// role, times and heartbeat sequence stay as they were.
void close_machine(TransportSignalingMachine& machine) {
  machine.state = State::Closed;
  machine.path.reset();
}

}  // namespace

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time.
  if (since.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart so that each step can be checked for
  // overflow. For 1.234567 s this gives 1 and 234, joined to 1234; the rest is cut off.
  const auto secs = duration_cast<seconds>(since);
  const auto ms = duration_cast<milliseconds>(since - secs);
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > kMax / 1000) return kMax;
  const std::uint64_t whole = s * 1000;
  const auto part = static_cast<std::uint64_t>(ms.count());
  // The product can fit while the sum does not, so the remainder needs its own check, written as a
  // subtraction that cannot wrap.
  return whole > kMax - part ? kMax : whole + part;
}

// Names the table events for refusal errors. The other kinds are settled before the lookup and so
// need no name.
std::string_view event_name(TransportSignalingEvent::Kind kind) {
  switch (kind) {
    case Event::SendOffer: return "send_offer";
    case Event::ReceiveOffer: return "receive_offer";
    case Event::SendAnswer: return "send_answer";
    case Event::ReceiveAnswer: return "receive_answer";
    case Event::IceCandidate: return "ice_candidate";
    case Event::DirectConnected: return "direct_connected";
    case Event::DirectFailed: return "direct_failed";
    case Event::RelayConnected: return "relay_connected";
    default: return "";
  }
}

std::string TransportSignalingOutcome::debug() const {
  switch (kind) {
    case Transitioned: return DebugTuple("Transitioned").field(debug_name(state)).str();
    case HeartbeatAccepted: return DebugTuple("HeartbeatAccepted").number(sequence).str();
    case Unchanged: return "Unchanged";
  }
  return "Unchanged";
}

// Copies the name into a string, so the error does not depend on the lifetime of the view.
SignalingStateError SignalingStateError::invalid_transition(TransportSignalingState state,
                                                            std::string_view event) {
  SignalingStateError e(InvalidTransition);
  e.state = state;
  e.event = std::string(event);
  return e;
}

std::string SignalingStateError::debug() const {
  switch (code) {
    case EmptySessionId: return "EmptySessionId";
    case InvalidExpiry: return "InvalidExpiry";
    case InvalidHeartbeatTimeout: return "InvalidHeartbeatTimeout";
    case WrongSession: return "WrongSession";
    case Expired: return "Expired";
    case HeartbeatTimeout: return "HeartbeatTimeout";
    case Closed: return "Closed";
    case StaleHeartbeat: return "StaleHeartbeat";
    case InvalidTransition:
      return DebugStruct("InvalidTransition")
          .field("state", debug_name(state))
          .text("event", event)
          .str();
  }
  return "Closed";
}

std::string SignalingStateError::display() const {
  switch (code) {
    case EmptySessionId: return "信令会话 ID 不能为空";
    case InvalidExpiry: return "信令会话有效期溢出";
    case InvalidHeartbeatTimeout: return "信令心跳超时时间必须大于零";
    case WrongSession: return "信令消息不属于当前会话";
    case Expired: return "信令会话已过期";
    case HeartbeatTimeout: return "信令会话心跳超时";
    case Closed: return "信令会话已关闭";
    case StaleHeartbeat: return "信令心跳序号必须递增";
    case InvalidTransition:
      // The template has two placeholders: the inner call puts in the state, the outer one the
      // event.
      return fill_message(fill_message("信令状态不允许处理事件: {} -> {}", debug_name(state)),
                          event);
  }
  return "信令会话已关闭";
}

Result<TransportSignalingMachine, SignalingStateError> transport_signaling_machine_new(
    std::string session_id, SignalingRole role, std::uint64_t now_ms) {
  // Trimming serves only this test, which refuses ids made of blanks. The id is stored untrimmed.
  if (trim_unicode_space(session_id).empty()) return SignalingStateError::EmptySessionId;
  // Compared by subtraction, because the sum itself could wrap and yield an expiry in the past.
  // The largest accepted time is exactly 300,000 below the maximum.
  if (now_ms > std::numeric_limits<std::uint64_t>::max() - kSignalingSessionLifetimeMs) {
    return SignalingStateError::InvalidExpiry;
  }
  TransportSignalingMachine machine;
  machine.session_id = std::move(session_id);
  machine.expires_at_ms = now_ms + kSignalingSessionLifetimeMs;
  machine.heartbeat_timeout_ms = kSignalingHeartbeatTimeoutMs;
  // Creation counts as activity. A machine made at 1,000 times out at 31,000 if nothing happens,
  // and expires at 301,000 regardless of activity.
  machine.last_activity_ms = now_ms;
  // Heartbeats must exceed this, so the first valid sequence is 1.
  machine.last_heartbeat_sequence = 0;
  machine.role = role;
  machine.path.reset();
  machine.state = State::New;
  return machine;
}

Result<TransportSignalingOutcome, SignalingStateError> transport_signaling_apply(
    TransportSignalingMachine& machine, std::uint64_t now_ms, TransportSignalingEvent event) {
  // Handled ahead of the checks, so closing succeeds on an expired or already closed machine too
  // and reports Transitioned each time.
  if (event.kind == Event::Close) {
    close_machine(machine);
    return TransportSignalingOutcome::transitioned(State::Closed);
  }
  if (machine.state == State::Closed) return SignalingStateError::Closed;
  // The expiry moment itself already counts as expired. The error appears once: the machine is now
  // closed, so later events other than Close get Closed.
  if (now_ms >= machine.expires_at_ms) {
    close_machine(machine);
    return SignalingStateError::Expired;
  }
  // If the clock stepped back, the plain difference would wrap and close a live session; it counts
  // as no idle time instead.
  const std::uint64_t idle =
      now_ms > machine.last_activity_ms ? now_ms - machine.last_activity_ms : 0;
  // With the default timeout, 29,999 ms of silence passes and 30,000 closes the machine.
  if (idle >= machine.heartbeat_timeout_ms) {
    close_machine(machine);
    return SignalingStateError::HeartbeatTimeout;
  }

  switch (event.kind) {
    case Event::Touch:
      machine.last_activity_ms = now_ms;
      return TransportSignalingOutcome::unchanged();
    case Event::Heartbeat:
      // Gaps are allowed, repeats are not: after 3, 7 is accepted, and then 7 or 5 is refused.
      // Returning before the activity time is set means a replayed heartbeat does not keep the
      // session alive.
      if (event.sequence <= machine.last_heartbeat_sequence) {
        return SignalingStateError::StaleHeartbeat;
      }
      machine.last_heartbeat_sequence = event.sequence;
      machine.last_activity_ms = now_ms;
      return TransportSignalingOutcome::heartbeat_accepted(event.sequence);
    // Exists for the expiry and idle checks above. It leaves the activity time alone, so polling
    // cannot prolong a session.
    case Event::Check:
      return TransportSignalingOutcome::unchanged();
    default:
      break;
  }

  // Closed has returned by now and the event is one of the table kinds, which keeps both indexes
  // within the table.
  const Table& table = machine.role == SignalingRole::Controller ? kControllerTable : kHostTable;
  const auto row = static_cast<std::size_t>(machine.state);
  const auto column = static_cast<std::size_t>(event.kind);
  const auto target = cell_target(table[row][column], machine.state, machine.path);
  // Leaves before any field is written, so a refused event does not count as activity either.
  if (!target) return SignalingStateError::invalid_transition(machine.state, event_name(event.kind));

  machine.state = *target;
  // The path changes only after the lookup, since the Connected row's conditional cells compare
  // the old one. A failed direct path is forgotten; the remaining events, such as an ICE
  // candidate, keep it.
  if (event.kind == Event::DirectConnected) {
    machine.path = TransportPath::Direct;
  } else if (event.kind == Event::RelayConnected) {
    machine.path = TransportPath::Relay;
  } else if (event.kind == Event::DirectFailed) {
    machine.path.reset();
  }
  machine.last_activity_ms = now_ms;
  // Also returned when the state stayed the same, as for an ICE candidate, so Transitioned does
  // not prove that the state differs.
  return TransportSignalingOutcome::transitioned(*target);
}

TransportSignalingMachine snapshot_transport_signaling_machine(
    const TransportSignalingMachine& machine) {
  // The members are all plain values, so the copy shares nothing with the original.
  return machine;
}

std::vector<TransportStateChange> state_change_record_new(std::optional<TransportPath> path,
                                                          TransportSignalingState state,
                                                          bool suppress) {
  if (suppress) return {};
  return {TransportStateChange{path, state}};
}

}  // namespace crossprobe

// The session state machine: every role, state and event; the time limits;
// heartbeats; and the trial copies that steps commit only after their work.
#include "remote_control/transport_signaling/transport_signaling.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using State = TransportSignalingState;
using Event = TransportSignalingEvent::Kind;
using Err = SignalingStateError::Code;

// Base for the times in the machine tests, which are written as offsets from it. It lies far
// enough above zero that kStart - 50'000 does not wrap, and far enough below the maximum that
// adding the session lifetime does not overflow.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Gives a machine in state New whose clocks both start at now: 300'000 ms until expiry and 30'000
// ms of permitted idleness.
TransportSignalingMachine machine_for(SignalingRole role, std::uint64_t now = kStart) {
  auto m = transport_signaling_machine_new("session-1", role, now);
  EXPECT_TRUE(m);
  return *m;
}

// The two tables as a reader would copy them: the state after each of the
// eight table events, "-" for a refusal, "Connected if Direct" / "Connected
// if Relay" for the conditional cells. relay_connected is taken where
// direct_connected is, for the connection of a relay-only rebuild.
using TableText = std::array<std::array<const char*, 8>, 7>;
// Rows follow kAllStates and columns follow kEventNames. There are seven rows for eight states
// because Closed is handled before a table is consulted.
constexpr const char* X = "-";
// The controller sends offers and receives answers, so the receive_offer and send_answer columns
// hold refusals throughout. To read a cell: row OfferSent, column receive_answer gives
// AnswerReceived. An offer may start from New or, for a rebuild, from RelayPending.
const TableText kControllerText = {{
    {"OfferSent", X, X, X, X, X, X, X},
    {X, X, X, "AnswerReceived", "OfferSent", "Connected", "RelayPending", "Connected"},
    {X, X, X, X, "OfferReceived", X, X, X},
    {X, X, X, X, "AnswerSent", "Connected", "RelayPending", "Connected"},
    {X, X, X, X, "AnswerReceived", "Connected", "RelayPending", "Connected"},
    {"OfferSent", X, X, X, "RelayPending", X, X, "Connected"},
    {X, X, X, X, "Connected", "Connected if Direct", "RelayPending", "Connected if Relay"},
}};
// The mirror image: the host receives offers and sends answers, and send_offer and receive_answer
// are refused in each row. OfferSent and AnswerReceived still have rows, although the host's own
// offer and answer events do not lead there, because the machine must answer for a state set
// directly.
const TableText kHostText = {{
    {X, "OfferReceived", X, X, X, X, X, X},
    {X, X, X, X, "OfferSent", "Connected", "RelayPending", "Connected"},
    {X, X, "AnswerSent", X, "OfferReceived", X, X, X},
    {X, X, X, X, "AnswerSent", "Connected", "RelayPending", "Connected"},
    {X, X, X, X, "AnswerReceived", "Connected", "RelayPending", "Connected"},
    {X, "OfferReceived", X, X, "RelayPending", X, X, "Connected"},
    {X, X, X, X, "Connected", "Connected if Direct", "RelayPending", "Connected if Relay"},
}};

// The index of a state here is its table row. Closed must stay last, since it has no row.
const std::array<State, 8> kAllStates = {State::New,           State::OfferSent,
                                         State::OfferReceived, State::AnswerSent,
                                         State::AnswerReceived, State::RelayPending,
                                         State::Connected,     State::Closed};
// The index is both the table column and the numeric value of the event kind. The texts are also
// expected inside InvalidTransition errors, so they must match the machine's own names.
const std::array<const char*, 8> kEventNames = {
    "send_offer",   "receive_offer",    "send_answer",  "receive_answer",
    "ice_candidate", "direct_connected", "direct_failed", "relay_connected"};

// Turns a cell into the expected state, or into nothing for a refusal. A conditional cell is a
// refusal when the path differs: "Connected if Direct" with path Relay, or with no path, gives
// nullopt, the same as "-".
std::optional<State> expected_target(const char* cell, std::optional<TransportPath> path) {
  const std::string text = cell;
  if (text == "-") return std::nullopt;
  if (text == "Connected if Direct") {
    return path == TransportPath::Direct ? std::optional(State::Connected) : std::nullopt;
  }
  if (text == "Connected if Relay") {
    return path == TransportPath::Relay ? std::optional(State::Connected) : std::nullopt;
  }
  for (State s : kAllStates) {
    if (debug_name(s) == text) return s;
  }
  // A misspelt cell would otherwise pass for a refusal, so it is reported as a failure in its own
  // right.
  ADD_FAILURE() << "bad cell " << text;
  return std::nullopt;
}

// Runs the full product of roles, states, paths and events, and compares the whole machine after
// each step, so a field changed by mistake is caught as well as a wrong state.
TEST(TransportSignalingMachine, EveryRoleStateAndEvent) {
  // Paths are combined with states where they would not normally occur, such as New with Relay.
  // This shows that the path decides the outcome in the conditional Connected cells and nowhere
  // else in the table.
  const std::array<std::optional<TransportPath>, 3> paths = {std::nullopt, TransportPath::Direct,
                                                             TransportPath::Relay};
  int checked = 0;
  for (SignalingRole role : {SignalingRole::Controller, SignalingRole::Host}) {
    const TableText& table = role == SignalingRole::Controller ? kControllerText : kHostText;
    for (std::size_t s = 0; s < kAllStates.size(); ++s) {
      for (const auto& path : paths) {
        // Kinds 0 to 7 are the table columns. The remaining four, Heartbeat, Touch, Check and
        // Close, are handled by their own branches before the lookup.
        for (int e = 0; e < 12; ++e) {
          const auto kind = static_cast<Event>(e);
          SCOPED_TRACE(std::string(debug_name(role)) + " " +
                       std::string(debug_name(kAllStates[s])) + " path " +
                       (path ? std::string(debug_name(*path)) : "none") + " event " +
                       std::to_string(e));
          TransportSignalingMachine before = machine_for(role);
          // The fields are set directly instead of being reached through events, which allows
          // combinations that no sequence of events would produce.
          before.state = kAllStates[s];
          before.path = path;
          // One below the sequence sent later, so heartbeat(5) counts as newer.
          before.last_heartbeat_sequence = 4;
          TransportSignalingMachine m = before;
          // One second on: well inside both time limits, yet different from the creation time, so
          // a refreshed last_activity_ms can be told from an untouched one.
          const std::uint64_t now = kStart + 1000;
          const TransportSignalingEvent event =
              kind == Event::Heartbeat ? TransportSignalingEvent::heartbeat(5)
                                       : TransportSignalingEvent(kind);
          auto r = transport_signaling_apply(m, now, event);
          // Counted before the branches below, because several of them leave the pass with
          // continue.
          ++checked;

          // Comes first because Close succeeds even on a machine that is already closed. It clears
          // the path but does not count as activity, so last_activity_ms keeps its old value.
          if (kind == Event::Close) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, TransportSignalingOutcome::transitioned(State::Closed));
            EXPECT_EQ(m.state, State::Closed);
            EXPECT_EQ(m.path, std::nullopt);
            EXPECT_EQ(m.last_activity_ms, before.last_activity_ms);
            continue;
          }
          // Must stand before the table lookup: Closed has index 7, and the table ends at row 6.
          if (kAllStates[s] == State::Closed) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), SignalingStateError(Err::Closed));
            EXPECT_EQ(m, before);
            continue;
          }
          // Both succeed without a transition in each open state. Touch renews the activity time,
          // while Check leaves the machine exactly as it was.
          if (kind == Event::Touch || kind == Event::Check) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, TransportSignalingOutcome::unchanged());
            TransportSignalingMachine expected = before;
            if (kind == Event::Touch) expected.last_activity_ms = now;
            EXPECT_EQ(m, expected);
            continue;
          }
          // Accepted in each open state, whatever the path. It moves the sequence and the activity
          // time and leaves the state alone.
          if (kind == Event::Heartbeat) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, TransportSignalingOutcome::heartbeat_accepted(5));
            TransportSignalingMachine expected = before;
            expected.last_heartbeat_sequence = 5;
            expected.last_activity_ms = now;
            EXPECT_EQ(m, expected);
            continue;
          }

          // The branches above have removed Closed and the last four kinds, so s is at most 6 and
          // e at most 7 here.
          const auto target = expected_target(table[s][e], path);
          if (!target) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(),
                      SignalingStateError::invalid_transition(kAllStates[s], kEventNames[e]));
            // A refused event must leave no trace, not even a new activity time.
            EXPECT_EQ(m, before);
            continue;
          }
          ASSERT_TRUE(r) << r.error().debug();
          EXPECT_EQ(*r, TransportSignalingOutcome::transitioned(*target));
          TransportSignalingMachine expected = before;
          expected.state = *target;
          expected.last_activity_ms = now;
          // Three events touch the path. Offers, answers and candidates leave it as it was, so an
          // expected machine that starts with Relay still has Relay after them.
          if (kind == Event::DirectConnected) expected.path = TransportPath::Direct;
          if (kind == Event::RelayConnected) expected.path = TransportPath::Relay;
          if (kind == Event::DirectFailed) expected.path = std::nullopt;
          EXPECT_EQ(m, expected);
        }
      }
    }
  }
  // 2 roles, 8 states, 3 paths and 12 events make 576 passes. The count fails if a loop is
  // shortened or a pass is skipped.
  EXPECT_EQ(checked, 2 * 8 * 3 * 12);
}

// Creation derives the end of the session from now and stores the id unchanged, including its
// outer spaces; blankness is tested without trimming what is kept.
TEST(TransportSignalingMachine, Creation) {
  auto m = transport_signaling_machine_new("  abc ", SignalingRole::Host, kStart);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_id, "  abc ");
  EXPECT_EQ(m->expires_at_ms, kStart + 300'000);
  EXPECT_EQ(m->heartbeat_timeout_ms, 30'000u);
  EXPECT_EQ(m->last_activity_ms, kStart);
  EXPECT_EQ(m->last_heartbeat_sequence, 0u);
  EXPECT_EQ(m->role, SignalingRole::Host);
  EXPECT_EQ(m->path, std::nullopt);
  EXPECT_EQ(m->state, State::New);

  // Blank includes Unicode spaces: the last text holds an ideographic space and a no-break space,
  // which an ASCII-only test would take for content.
  for (const char* blank : {"", "   ", "\t\n", "\u3000 \u00a0"}) {
    auto r = transport_signaling_machine_new(blank, SignalingRole::Controller, kStart);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignalingStateError(Err::EmptySessionId));
  }

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The lifetime of 300'000 ms is added to now in 64 bits. From kMax - 300'000 the sum is exactly
  // kMax and still fits. One millisecond later it would wrap to 0, so creation reports
  // InvalidExpiry.
  auto last = transport_signaling_machine_new("s", SignalingRole::Controller, kMax - 300'000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->expires_at_ms, kMax);
  auto over = transport_signaling_machine_new("s", SignalingRole::Controller, kMax - 299'999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SignalingStateError(Err::InvalidExpiry));
}

TEST(TransportSignalingMachine, ExpiryClosesAtTheExactMillisecond) {
  auto m = machine_for(SignalingRole::Controller);
  // Keep the session alive up to one millisecond before its end.
  for (std::uint64_t t = kStart + 20'000; t < kStart + 299'999; t += 20'000) {
    ASSERT_TRUE(transport_signaling_apply(m, t, Event::Touch));
  }
  // The last touch was at +280'000, so the machine has been idle for 19'999 ms and is one
  // millisecond short of its end: neither limit applies yet.
  ASSERT_TRUE(transport_signaling_apply(m, kStart + 299'999, Event::SendOffer));
  EXPECT_EQ(m.state, State::OfferSent);

  // Expiry is inclusive: now equal to expires_at_ms is already too late. The previous event was 1
  // ms ago and a candidate is allowed in OfferSent, so nothing but the expiry can cause this
  // refusal. Unlike an ordinary refusal, it changes the machine to Closed.
  auto r = transport_signaling_apply(m, kStart + 300'000, Event::IceCandidate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingStateError(Err::Expired));
  EXPECT_EQ(m.state, State::Closed);
  EXPECT_EQ(m.path, std::nullopt);

  // Expired is reported once, by the event that discovers it. Afterwards the closed state answers
  // first, although the time limit is still exceeded.
  auto again = transport_signaling_apply(m, kStart + 300'001, Event::Check);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SignalingStateError(Err::Closed));
  // Closing again succeeds even past the end of the session, so a caller can close without first
  // asking for the state.
  auto close = transport_signaling_apply(m, kStart + 300'002, Event::Close);
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, TransportSignalingOutcome::transitioned(State::Closed));
}

TEST(TransportSignalingMachine, ExpiryWinsOverIdle) {
  auto m = machine_for(SignalingRole::Host);
  // At +400'000 both limits are exceeded, 300'000 for expiry and 30'000 for idleness, so the error
  // shows which one is examined first.
  auto r = transport_signaling_apply(m, kStart + 400'000, Event::Check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingStateError(Err::Expired));
}

// Idle time is measured from last_activity_ms, and the session ends when it reaches 30'000 ms. The
// blocks show what renews that time and what does not.
TEST(TransportSignalingMachine, IdleLimit) {
  {
    auto m = machine_for(SignalingRole::Controller);
    m.state = State::Connected;
    m.path = TransportPath::Direct;
    // One millisecond under the limit is accepted and renews the activity time. The next event
    // comes exactly 30'000 ms after that and is refused, so the limit itself already counts as
    // idle.
    ASSERT_TRUE(transport_signaling_apply(m, kStart + 29'999, Event::IceCandidate));
    EXPECT_EQ(m.last_activity_ms, kStart + 29'999);
    auto r = transport_signaling_apply(m, kStart + 29'999 + 30'000, Event::IceCandidate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignalingStateError(Err::HeartbeatTimeout));
    EXPECT_EQ(m.state, State::Closed);
    EXPECT_EQ(m.path, std::nullopt);
  }
  {
    // Check looks at the limits without counting as activity.
    auto m = machine_for(SignalingRole::Controller);
    // Had this Check renewed the activity time, the next one would see 10'000 ms of idleness and
    // pass. It sees 30'000 ms since creation instead.
    ASSERT_TRUE(transport_signaling_apply(m, kStart + 20'000, Event::Check));
    auto r = transport_signaling_apply(m, kStart + 30'000, Event::Check);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignalingStateError(Err::HeartbeatTimeout));
  }
  {
    // A refused event is no activity either.
    auto m = machine_for(SignalingRole::Host);
    // A host may not send an offer. The later ReceiveOffer would be legal in New, so its failure
    // comes from the idle limit, still measured from creation.
    auto refused = transport_signaling_apply(m, kStart + 20'000, Event::SendOffer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(m.last_activity_ms, kStart);
    auto r = transport_signaling_apply(m, kStart + 30'000, Event::ReceiveOffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignalingStateError(Err::HeartbeatTimeout));
  }
  {
    // A clock that went back counts as no idle time.
    auto m = machine_for(SignalingRole::Host);
    // Now lies before the last activity. A plain unsigned subtraction would wrap to a huge idle
    // time and close the session. The event is accepted instead, and the activity time follows the
    // clock back.
    ASSERT_TRUE(transport_signaling_apply(m, kStart - 50'000, Event::ReceiveOffer));
    EXPECT_EQ(m.state, State::OfferReceived);
    EXPECT_EQ(m.last_activity_ms, kStart - 50'000);
  }
}

// A sequence must be greater than the last accepted one. Stale heartbeats are refused without
// renewing the activity time, so repeating an old one cannot keep a session alive.
TEST(TransportSignalingMachine, Heartbeats) {
  auto m = machine_for(SignalingRole::Host);
  // The stored sequence starts at 0, so 0 is not newer and the first usable number is 1.
  auto zero = transport_signaling_apply(m, kStart + 10, TransportSignalingEvent::heartbeat(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), SignalingStateError(Err::StaleHeartbeat));
  EXPECT_EQ(m.last_activity_ms, kStart);

  auto first = transport_signaling_apply(m, kStart + 20, TransportSignalingEvent::heartbeat(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, TransportSignalingOutcome::heartbeat_accepted(1));
  EXPECT_EQ(m.last_activity_ms, kStart + 20);
  EXPECT_EQ(m.state, State::New);

  auto repeat = transport_signaling_apply(m, kStart + 30, TransportSignalingEvent::heartbeat(1));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error(), SignalingStateError(Err::StaleHeartbeat));
  EXPECT_EQ(m.last_activity_ms, kStart + 20);
  EXPECT_EQ(m.last_heartbeat_sequence, 1u);

  // Gaps are allowed: 7 may follow 1. After that the missing numbers are stale, as 3 shows.
  ASSERT_TRUE(transport_signaling_apply(m, kStart + 40, TransportSignalingEvent::heartbeat(7)));
  auto older = transport_signaling_apply(m, kStart + 50, TransportSignalingEvent::heartbeat(3));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), SignalingStateError(Err::StaleHeartbeat));
  EXPECT_EQ(m.last_heartbeat_sequence, 7u);

  // Heartbeats keep a session alive beyond the idle limit.
  for (std::uint64_t i = 1; i <= 5; ++i) {
    // Steps of 25'000 ms stay under the idle limit of 30'000 ms. The fifth arrives at +125'040
    // with sequence 12, more than four idle limits after the start and still before expiry.
    ASSERT_TRUE(transport_signaling_apply(m, kStart + 40 + i * 25'000,
                                          TransportSignalingEvent::heartbeat(7 + i)));
  }
  // Sequence 99 would be new and the idle time is just 5'060 ms, so the closed state is the sole
  // reason for the refusal.
  m.state = State::Closed;
  auto closed = transport_signaling_apply(m, kStart + 130'100, TransportSignalingEvent::heartbeat(99));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SignalingStateError(Err::Closed));
}

// Drives a controller and a host side by side through an offer and answer, a failed direct attempt
// and a second exchange, as the two ends of one session would see it.
TEST(TransportSignalingMachine, RoadsOfADirectAndARelayedSession) {
  auto c = machine_for(SignalingRole::Controller);
  auto h = machine_for(SignalingRole::Host);
  std::uint64_t t = kStart;
  // The clock advances by 1 ms per step, so time limits play no part. ASSERT_TRUE inside the
  // lambda ends just this step and not the test, and it must precede the dereference of r.
  auto step = [&](TransportSignalingMachine& m, Event e, State expected) {
    auto r = transport_signaling_apply(m, ++t, e);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, TransportSignalingOutcome::transitioned(expected));
  };
  step(c, Event::SendOffer, State::OfferSent);
  step(h, Event::ReceiveOffer, State::OfferReceived);
  step(h, Event::SendAnswer, State::AnswerSent);
  step(c, Event::ReceiveAnswer, State::AnswerReceived);
  step(c, Event::DirectFailed, State::RelayPending);
  step(h, Event::DirectFailed, State::RelayPending);
  EXPECT_EQ(c.path, std::nullopt);
  // The second exchange starts from RelayPending and passes through the same states as the first.
  step(c, Event::SendOffer, State::OfferSent);
  step(h, Event::ReceiveOffer, State::OfferReceived);
  step(h, Event::SendAnswer, State::AnswerSent);
  step(c, Event::ReceiveAnswer, State::AnswerReceived);
  // The path follows the event that reports the connection, not the earlier failure. Here the
  // controller ends with Direct while the host, told of a relayed connection, ends with Relay.
  step(c, Event::DirectConnected, State::Connected);
  EXPECT_EQ(c.path, TransportPath::Direct);
  // The rebuild's own offer and answer have moved the host on from
  // RelayPending when its relayed connection comes up.
  step(h, Event::RelayConnected, State::Connected);
  EXPECT_EQ(h.path, TransportPath::Relay);

  // The state is set directly to show that a relayed connection may also come up straight from
  // RelayPending, without a new offer and answer.
  auto relay_pending = machine_for(SignalingRole::Host);
  relay_pending.state = State::RelayPending;
  step(relay_pending, Event::RelayConnected, State::Connected);
  EXPECT_EQ(relay_pending.path, TransportPath::Relay);
  // A relayed connection can fail as well: DirectFailed leads from Connected back to RelayPending
  // and clears the path, whichever one was in use.
  step(relay_pending, Event::DirectFailed, State::RelayPending);
  EXPECT_EQ(relay_pending.path, std::nullopt);
}

// A step can be tried on a copy and dropped if the work around it fails. This holds only if the
// copy shares nothing with the machine, so the state, the id text and the activity time are each
// read back unchanged.
TEST(TransportSignalingMachine, SnapshotsAreCommittedOnlyOnSuccess) {
  auto m = machine_for(SignalingRole::Controller);
  auto trial = snapshot_transport_signaling_machine(m);
  ASSERT_TRUE(transport_signaling_apply(trial, kStart + 5, Event::SendOffer));
  trial.session_id += "-changed";
  EXPECT_EQ(m.state, State::New);
  EXPECT_EQ(m.session_id, "session-1");
  EXPECT_EQ(m.last_activity_ms, kStart);
  // The work succeeded: the trial copy takes the machine's place.
  m = std::move(trial);
  EXPECT_EQ(m.state, State::OfferSent);
}

// Checks both texts of each error. InvalidTransition carries the state and the event name, and its
// debug form names both fields, while the other codes print as their bare name.
TEST(SignalingStateError, Forms) {
  struct Case {
    SignalingStateError error;
    const char* debug;
    const char* display;
  };
  const std::vector<Case> cases = {
      {Err::EmptySessionId, "EmptySessionId", "信令会话 ID 不能为空"},
      {Err::InvalidExpiry, "InvalidExpiry", "信令会话有效期溢出"},
      {Err::InvalidHeartbeatTimeout, "InvalidHeartbeatTimeout", "信令心跳超时时间必须大于零"},
      {Err::WrongSession, "WrongSession", "信令消息不属于当前会话"},
      {Err::Expired, "Expired", "信令会话已过期"},
      {Err::HeartbeatTimeout, "HeartbeatTimeout", "信令会话心跳超时"},
      {Err::Closed, "Closed", "信令会话已关闭"},
      {Err::StaleHeartbeat, "StaleHeartbeat", "信令心跳序号必须递增"},
      {SignalingStateError::invalid_transition(State::New, "receive_offer"),
       "InvalidTransition { state: New, event: \"receive_offer\" }",
       "信令状态不允许处理事件: New -> receive_offer"},
      {SignalingStateError::invalid_transition(State::OfferSent, "send_offer"),
       "InvalidTransition { state: OfferSent, event: \"send_offer\" }",
       "信令状态不允许处理事件: OfferSent -> send_offer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

TEST(StateChangeRecord, OneChangeUnlessSuppressed) {
  // Suppression gives an empty record even when there is a path and a state to report.
  EXPECT_TRUE(state_change_record_new(TransportPath::Direct, State::Connected, true).empty());
  const auto one = state_change_record_new(std::nullopt, State::RelayPending, false);
  // Must be an ASSERT, because one[0] on an empty vector would be undefined.
  ASSERT_EQ(one.size(), 1u);
  // The extra parentheses keep the comma inside the braces from being read as a separator between
  // macro arguments.
  EXPECT_EQ(one[0], (TransportStateChange{std::nullopt, State::RelayPending}));
}

// Reads the system clock on both sides of the call, so the value must fall between them. Equality
// is allowed because the readings can share a millisecond, and the order assumes the clock is not
// set back in between.
TEST(Clock, UnixMillisecondsFollowTheWallClock) {
  using namespace std::chrono;
  const auto before = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  const auto now = now_unix_ms();
  const auto after = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace crossprobe

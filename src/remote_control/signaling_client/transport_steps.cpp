/*
 * Carries out the steps of a session that touch both the signaling state machine and the WebRTC
 * peer connection, and returns the state changes and messages the caller must deliver. A step
 * tries its event on a snapshot of the machine, does the peer connection work, and stores the
 * snapshot only once that work succeeded. A refused event therefore costs no peer connection work,
 * though a failure does not undo what the peer connection has already done. Steps must not overlap
 * on one session: each suspends between taking and storing its snapshot, and the later store would
 * overwrite the earlier one. The start of the code builds and words the errors these steps return.
 */
#include "remote_control/signaling_client/transport_steps.hpp"

#include <algorithm>

namespace crossprobe {

namespace asio = boost::asio;

// The code decides which fields carry meaning: debug, display and source read state_error only
// under this code and transport_error only under Transport.
TransportSignalingError TransportSignalingError::signaling(SignalingStateError e) {
  TransportSignalingError out(Signaling);
  out.state_error = std::move(e);
  return out;
}

TransportSignalingError TransportSignalingError::transport(WebRtcTransportError e) {
  TransportSignalingError out(Transport);
  out.transport_error = std::move(e);
  return out;
}

TransportSignalingError TransportSignalingError::missing_data_channel(std::string label) {
  TransportSignalingError out(MissingDataChannel);
  out.label = std::move(label);
  return out;
}

// label is shared between two codes: here it holds the expected label, under MissingDataChannel
// the name of the absent channel.
TransportSignalingError TransportSignalingError::invalid_data_channel_label(std::string expected,
                                                                            std::string actual) {
  TransportSignalingError out(InvalidDataChannelLabel);
  out.label = std::move(expected);
  out.actual = std::move(actual);
  return out;
}

std::string TransportSignalingError::debug() const {
  switch (code) {
    case Signaling: return DebugTuple("Signaling").field(state_error.debug()).str();
    case Transport: return DebugTuple("Transport").field(transport_error.debug()).str();
    case OfferRequiresController: return "OfferRequiresController";
    case OfferRequiresHost: return "OfferRequiresHost";
    case AnswerRequiresController: return "AnswerRequiresController";
    case AnswerRequiresHost: return "AnswerRequiresHost";
    case MissingDataChannel: return DebugTuple("MissingDataChannel").text(label).str();
    case InvalidDataChannelLabel:
      return DebugStruct("InvalidDataChannelLabel").text("expected", label).text("actual", actual).str();
  }
  return "Signaling";
}

std::string TransportSignalingError::display() const {
  switch (code) {
    case Signaling: return fill_message("信令状态机失败: {}", state_error.display());
    case Transport: return fill_message("WebRTC 传输失败: {}", transport_error.display());
    case OfferRequiresController: return "Controller 才能创建 Offer";
    case OfferRequiresHost: return "Host 才能处理 Offer";
    case AnswerRequiresController: return "Controller 才能处理 Answer";
    case AnswerRequiresHost: return "Host 才能创建 Answer";
    case MissingDataChannel: return fill_message("远控数据通道不存在: {}", label);
    case InvalidDataChannelLabel:
      return "远控数据通道标签无效，期望 " + label + "，实际 " + actual;
  }
  return "";
}

// The pointer refers to a member of this error, so it is valid only as long as the error itself.
// Role and data channel errors have no cause beneath them and give null.
const Error* TransportSignalingError::source() const {
  if (code == Signaling) return &state_error;
  if (code == Transport) return &transport_error;
  return nullptr;
}

// ---------------------------------------------------------------------------

Result<TransportSignalingOutcome, SignalingStateError> transport_signaling_apply_message(
    TransportSignalingMachine& machine, std::uint64_t now_ms, const SignalingMessage& message) {
  // Checked before the type of the message, so even a CLOSE for another session leaves this
  // machine alone.
  if (message.session_id() != machine.session_id) return SignalingStateError::WrongSession;
  using E = TransportSignalingEvent;
  // Changes the machine it is given, which is why the steps below pass a snapshot. Only the kind
  // of message counts here; SDP and candidate text are left to the steps.
  if (message.is<SignalingMessage::Offer>()) return transport_signaling_apply(machine, now_ms, E::ReceiveOffer);
  if (message.is<SignalingMessage::Answer>()) return transport_signaling_apply(machine, now_ms, E::ReceiveAnswer);
  if (message.is<SignalingMessage::IceCandidate>()) {
    return transport_signaling_apply(machine, now_ms, E::IceCandidate);
  }
  // The one event that carries a value from the message: its sequence number goes to the machine.
  if (auto* hb = message.get_if<SignalingMessage::Heartbeat>()) {
    return transport_signaling_apply(machine, now_ms, E::heartbeat(hb->sequence));
  }
  // CLOSE closes the machine whatever state it is in, as the Close event does.
  machine.state = TransportSignalingState::Closed;
  // A closed session has no connection path, so a state change recorded afterwards reports none.
  machine.path.reset();
  return TransportSignalingOutcome::transitioned(TransportSignalingState::Closed);
}

// Keeps the order of the record, so the application sees the changes in the order they were
// recorded.
ClientActions state_change_actions(std::vector<TransportStateChange> record) {
  ClientActions out;
  for (auto& change : record) out.push_back(ClientAction{change});
  return out;
}

namespace {

// Only a real transition counts as news; an accepted event with another outcome marks the record
// as suppressed.
bool suppressed(const TransportSignalingOutcome& outcome) {
  return outcome.kind != TransportSignalingOutcome::Transitioned;
}

// Reads path and state from the machine as it stands now, so call it after the snapshot was
// stored. Called earlier with the session's machine, it would report the old state.
std::vector<TransportStateChange> record_of(const TransportSignalingMachine& m,
                                            const TransportSignalingOutcome& outcome) {
  return state_change_record_new(m.path, m.state, suppressed(outcome));
}

TransportSignalingError transport_failure(WebRtcTransportError e) {
  return TransportSignalingError::transport(std::move(e));
}

// The gathering wait and the local SDP after an offer or an answer was set.
asio::awaitable<Result<std::string, TransportSignalingError>> gathered_local_sdp(
    const WebRtcTransport& transport) {
  using R = Result<std::string, TransportSignalingError>;
  // A local description gains candidates while gathering runs. Reading it before gathering ends
  // could give an SDP that lacks some of them.
  auto gathered = co_await wait_ice_gathering_complete(transport);
  if (!gathered) co_return R(transport_failure(gathered.error()));
  auto sdp = co_await local_description_sdp(transport);
  if (!sdp) co_return R(transport_failure(sdp.error()));
  co_return R(std::move(*sdp));
}

}  // namespace

// Offers come from the controller only. The two times have separate uses: now_ms drives the
// machine, and sent_at_ms is stamped on the message.
asio::awaitable<StepResult> queue_local_offer(TransportSession& session, std::uint64_t now_ms,
                                              std::uint64_t sent_at_ms) {
  if (session.role == SignalingRole::Host) {
    co_return StepResult(TransportSignalingError(TransportSignalingError::OfferRequiresController));
  }
  auto snapshot = snapshot_transport_signaling_machine(session.machine);
  // The outcome is checked for refusal only. The offer step returns the message to send and no
  // state change.
  auto applied = transport_signaling_apply(snapshot, now_ms, TransportSignalingEvent::SendOffer);
  if (!applied) co_return StepResult(TransportSignalingError::signaling(applied.error()));
  auto created = co_await create_local_offer(*session.transport);
  if (!created) co_return StepResult(transport_failure(created.error()));
  auto sdp = co_await gathered_local_sdp(*session.transport);
  if (!sdp) co_return StepResult(sdp.error());
  // Stored only now, after the offer exists and its SDP could be read. Had either failed, the
  // machine would still stand before SendOffer and the step could be tried from there.
  session.machine = std::move(snapshot);
  ClientActions out;
  out.push_back(ClientAction{ClientAction::Send{
      SignalingMessage::offer(session.machine.session_id, std::move(*sdp), sent_at_ms)}});
  co_return StepResult(std::move(out));
}

// Session and message are held by reference across the awaits, so both must outlive the step; the
// offer, answer and candidate pointers below point into the message.
asio::awaitable<StepResult> apply_signaling_message(TransportSession& session,
                                                    std::uint64_t now_ms,
                                                    const SignalingMessage& message) {
  // The machine step repeats this check, but here it comes before the role checks: an offer for
  // another session is reported as WrongSession, not as a role error.
  if (message.session_id() != session.machine.session_id) {
    co_return StepResult(TransportSignalingError::signaling(SignalingStateError::WrongSession));
  }
  auto snapshot = snapshot_transport_signaling_machine(session.machine);

  if (auto* offer = message.get_if<SignalingMessage::Offer>()) {
    if (session.role == SignalingRole::Controller) {
      co_return StepResult(TransportSignalingError(TransportSignalingError::OfferRequiresHost));
    }
    // One snapshot takes both events of this branch, ReceiveOffer here and SendAnswer once the
    // answer's SDP is ready. The session's machine never shows the state between them, and a
    // failure in between leaves it before the offer.
    auto received = transport_signaling_apply_message(snapshot, now_ms, message);
    if (!received) co_return StepResult(TransportSignalingError::signaling(received.error()));
    auto answered = co_await answer_remote_offer(*session.transport, offer->sdp);
    if (!answered) co_return StepResult(transport_failure(answered.error()));
    auto sdp = co_await gathered_local_sdp(*session.transport);
    if (!sdp) co_return StepResult(sdp.error());
    auto sent = transport_signaling_apply(snapshot, now_ms, TransportSignalingEvent::SendAnswer);
    if (!sent) co_return StepResult(TransportSignalingError::signaling(sent.error()));
    session.machine = std::move(snapshot);
    // The record comes from the SendAnswer outcome, so the application hears of the final state
    // alone. State changes are placed ahead of the answer, and the queue is worked off in order.
    ClientActions out = state_change_actions(record_of(session.machine, *sent));
    // The answer is never stamped earlier than the offer, even if this clock runs behind the
    // peer's: now 1,000 with an offer sent at 1,200 gives 1,200, while an offer sent at 900 gives
    // 1,000.
    out.push_back(ClientAction{ClientAction::Send{SignalingMessage::answer(
        session.machine.session_id, std::move(*sdp), std::max(now_ms, offer->sent_at_ms))}});
    co_return StepResult(std::move(out));
  }

  // Mirror of the offer branch for the controller. Nothing is sent back, so no local SDP is needed
  // and one machine event is enough.
  if (auto* answer = message.get_if<SignalingMessage::Answer>()) {
    if (session.role == SignalingRole::Host) {
      co_return StepResult(TransportSignalingError(TransportSignalingError::AnswerRequiresController));
    }
    auto received = transport_signaling_apply_message(snapshot, now_ms, message);
    if (!received) co_return StepResult(TransportSignalingError::signaling(received.error()));
    auto applied = co_await apply_remote_answer(*session.transport, answer->sdp);
    if (!applied) co_return StepResult(transport_failure(applied.error()));
    session.machine = std::move(snapshot);
    co_return StepResult(state_change_actions(record_of(session.machine, *received)));
  }

  // Both roles accept candidates, so there is no role check.
  if (auto* candidate = message.get_if<SignalingMessage::IceCandidate>()) {
    auto received = transport_signaling_apply_message(snapshot, now_ms, message);
    if (!received) co_return StepResult(TransportSignalingError::signaling(received.error()));
    // Comes after the machine's verdict: a blank candidate in a state that refuses candidates is
    // reported as a signaling error. Text of spaces alone counts as blank, and the snapshot is
    // then dropped.
    if (trim_unicode_space(candidate->candidate).empty()) {
      co_return StepResult(
          transport_failure(WebRtcTransportError::invalid_ice_url("远端 ICE Candidate 不能为空")));
    }
    auto added = co_await add_remote_candidate(*session.transport, candidate->candidate,
                                               candidate->sdp_mid, candidate->sdp_mline_index);
    if (!added) co_return StepResult(transport_failure(added.error()));
    session.machine = std::move(snapshot);
    co_return StepResult(state_change_actions(record_of(session.machine, *received)));
  }

  // HEARTBEAT and CLOSE.
  auto received = transport_signaling_apply_message(snapshot, now_ms, message);
  if (!received) co_return StepResult(TransportSignalingError::signaling(received.error()));
  // These two messages involve no peer connection work, so the snapshot is stored at once. A CLOSE
  // only marks the machine closed here; the transport is left as it is.
  session.machine = std::move(snapshot);
  co_return StepResult(state_change_actions(record_of(session.machine, *received)));
}

// Turns the queued local candidates into messages in two passes: first empty the queue, then run
// each candidate through the machine.
asio::awaitable<StepResult> drain_local_candidates(TransportSession& session,
                                                   std::uint64_t now_ms) {
  // Waiting first means the candidates of this gathering are already queued, so the non-blocking
  // reads below can find them.
  auto gathered = co_await wait_ice_gathering_complete(*session.transport);
  if (!gathered) co_return StepResult(transport_failure(gathered.error()));
  // Only the session task reads the queue, one step at a time; the items
  // queued now are taken without waiting for more.
  std::vector<LocalIceCandidate> candidates;
  while (auto item = session.transport->local_candidates.try_receive()) {
    // The queue carries either a candidate or an error text. One error fails the whole step before
    // the machine is touched: two candidates followed by an error give no message.
    if (auto* failure = std::get_if<std::string>(&*item)) {
      co_return StepResult(transport_failure(WebRtcTransportError::webrtc(*failure)));
    }
    candidates.push_back(std::get<LocalIceCandidate>(std::move(*item)));
  }
  ClientActions out;
  for (auto& c : candidates) {
    // Built before the machine is asked, because the outgoing candidate goes through the same
    // message check as an incoming one. It uses the machine's own session id, so that comparison
    // passes.
    SignalingMessage message = SignalingMessage::ice_candidate(
        session.machine.session_id, std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index);
    // A fresh snapshot per candidate, so the second is judged against the state the first one
    // left.
    auto snapshot = snapshot_transport_signaling_machine(session.machine);
    auto applied = transport_signaling_apply_message(snapshot, now_ms, message);
    if (!applied) co_return StepResult(TransportSignalingError::signaling(applied.error()));
    session.machine = std::move(snapshot);
    // The message is moved away here, so this must stay after the machine has read it.
    out.push_back(ClientAction{ClientAction::Send{std::move(message)}});
  }
  co_return StepResult(std::move(out));
}

// Replaces the peer connection with one limited to relay candidates. It queues no offer; the new
// connection needs its own negotiation through the other steps.
asio::awaitable<StepResult> fall_back_to_relay(TransportSession& session, std::uint64_t now_ms) {
  // Makes a repeated call harmless: while the relay attempt is pending, it returns no actions and
  // keeps the transport already built.
  if (session.machine.state == TransportSignalingState::RelayPending) co_return StepResult{};
  auto snapshot = snapshot_transport_signaling_machine(session.machine);
  auto failed = transport_signaling_apply(snapshot, now_ms, TransportSignalingEvent::DirectFailed);
  if (!failed) co_return StepResult(TransportSignalingError::signaling(failed.error()));

  // Works on a copy because creating the transport takes the configuration over, and the session's
  // own must keep its original policy.
  auto relay_config = clone_webrtc_transport_config(session.config);
  relay_config.ice_policy = IcePolicy::Relay;
  // The replacement is built before the old connection is touched, so a failure here leaves the
  // session with the transport it had.
  auto rebuilt = co_await create_transport(std::move(relay_config), session.role);
  if (!rebuilt) co_return StepResult(transport_failure(rebuilt.error()));
  auto fresh = std::make_shared<WebRtcTransport>(std::move(*rebuilt));

  auto closed = co_await await_peer_operation(session.transport->peer_connection);
  if (!closed) {
    // The old connection stays in use; the new one is not kept.
    co_await await_peer_operation(fresh->peer_connection);
    co_return StepResult(transport_failure(closed.error()));
  }
  // Transport and machine change together, after the last step that can fail. Code that kept the
  // old shared pointer still holds the old transport, and local candidates are from now on read
  // from the new one's queue.
  session.transport = std::move(fresh);
  session.machine = std::move(snapshot);
  co_return StepResult(state_change_actions(record_of(session.machine, *failed)));
}

// Compares exactly, including case: "Input" does not match "input". The error takes the expected
// label first, then the actual one.
Result<void, TransportSignalingError> check_data_channel_label(const DataChannel& channel,
                                                               std::string_view expected) {
  const std::string& actual = channel.label();
  if (actual != expected) {
    return TransportSignalingError::invalid_data_channel_label(std::string(expected), actual);
  }
  return {};
}

}  // namespace crossprobe

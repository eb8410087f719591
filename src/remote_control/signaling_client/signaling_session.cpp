// The session task. Every source of the session (the close command, the
// WebSocket, the peer connection's states, the application's stall reports,
// the remote video track, the screen sender's feedback and the timers) is
// read by a small pump of its own that hands each item to one inbox; the
// loop takes the items one at a time and runs each branch to its end before
// the next, so nothing a source delivered is lost to a race between sources.
#include "remote_control/signaling_client/signaling_session.hpp"

#include "protocol/json.hpp"
#include "protocol/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace crossprobe::signaling {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using SResult = Result<void, SignalingClientError>;

namespace {

// Limit for the whole of data_channel_readiness: getting the channels, checking their labels and
// waiting for two of them to open share these 10 s.
constexpr std::chrono::seconds kDataChannelReadyLimit{10};
constexpr std::chrono::seconds kMachineCheckPeriod{1};
// wait_data_channel_open samples the state at this interval, so it may notice an opening about 10
// ms late.
constexpr std::chrono::milliseconds kOpenStatePoll{10};

constexpr std::string_view kTurnFailed = "TURN 中继连接失败，请检查中继服务和 UDP Relay 端口";
constexpr std::string_view kServerClosedSocket = "服务端关闭了信令 WebSocket";
constexpr std::string_view kDetachedConnectionFailed = "WebRTC PeerConnection 连接失败，且信令已断开";
// Used as the reason when the close source ends without giving one; it passes through the same
// normalisation as a given reason.
constexpr std::string_view kHandleDropped = "client_handle_dropped";

std::string path_debug(const std::optional<TransportPath>& path) {
  if (!path) return "None";
  return "Some(" + std::string(debug_name(*path)) + ")";
}

// The role by its debug name, as in every stage line with a role field.
std::string stage_prefix(SignalingRole role) {
  return "远程连接阶段: role=" + std::string(debug_name(role)) + " stage=";
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending.

void push_signaling_event(UnboundedQueue<SignalingClientEvent>::Sender& events,
                          SignalingClientEvent event) {
  // An application that dropped its receiver does not stop the session.
  events.push(std::move(event));
}

namespace {
// The size is checked on the finished text, so an oversized message fails before anything is
// written. The error is the same InvalidServerMessage that malformed input gives, so the code
// alone does not tell the direction.
asio::awaitable<SResult> send_text_checked(SignalingSocket& socket, std::string_view text) {
  if (text.size() > kMaxSignalingMessageBytes) {
    co_return SResult(SignalingClientError(SignalingClientError::InvalidServerMessage));
  }
  co_return co_await socket.send_text(text);
}
}  // namespace

asio::awaitable<SResult> send_signaling_message(SignalingSocket& socket,
                                                const SignalingMessage& message) {
  json::Writer writer;
  auto written = serialize_signaling_message(message, writer);
  if (!written) co_return SResult(SignalingClientError::serialization(written.error()));
  // Awaiting here keeps writer in this coroutine's frame until the send has ended;
  // send_text_checked holds only a view of the text.
  co_return co_await send_text_checked(socket, writer.view());
}

asio::awaitable<SResult> send_transport_status(SignalingSocket& socket,
                                               std::string_view session_id,
                                               TransportStatus status) {
  json::Writer writer;
  auto written = serialize_transport_status(TransportStatusMessage{status, std::string(session_id)},
                                            writer);
  if (!written) co_return SResult(SignalingClientError::serialization(written.error()));
  co_return co_await send_text_checked(socket, writer.view());
}

asio::awaitable<SResult> flush_outbound_queue(
    ClientActions actions, SignalingSocket& socket,
    UnboundedQueue<SignalingClientEvent>::Sender& events) {
  // Actions are carried out strictly in their order, events for the application mixed with
  // messages for the server. The first failed send stops the walk, and the actions after it, state
  // events included, are dropped.
  for (auto& action : actions) {
    if (auto* changed = std::get_if<ClientAction::StateChanged>(&action.value)) {
      push_signaling_event(events, SignalingClientEvent{SignalingClientEvent::StateChanged{
                                       changed->path, changed->state}});
      continue;
    }
    // An action that is not StateChanged must be a Send, since std::get throws for another
    // alternative. A new kind of action needs a branch of its own above this line.
    auto& send = std::get<ClientAction::Send>(action.value);
    auto sent = co_await send_signaling_message(socket, send.message);
    if (!sent) co_return sent;
  }
  co_return SResult{};
}

asio::awaitable<SResult> wait_data_channel_open(const DataChannel& channel,
                                                std::string_view name) {
  // There is no limit in here: the loop runs until the channel is open or closing. The caller's
  // limit ends it by cancelling the timer wait, which then throws out of this coroutine.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The stack answers the ready state from its own record; reading it
    // cannot fail here.
    switch (channel.ready_state()) {
      case DataChannelState::Open:
        co_return SResult{};
      case DataChannelState::Closing:
      case DataChannelState::Closed:
        co_return SResult(SignalingClientError::data_channels_unavailable(
            std::string(name) + " DataChannel 在打开前已关闭"));
      default:
        break;
    }
    timer.expires_after(kOpenStatePoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------
// Setting up.

asio::awaitable<Result<SessionSetup, SignalingClientError>> prepare_session(
    std::unique_ptr<SignalingSocket> socket, const SignalingClientConfig& config) {
  using R = Result<SessionSetup, SignalingClientError>;
  // Ownership of the socket comes in with the call, so each failure path abandons it before
  // returning. Once it has moved into SessionSetup, the teardown in run closes it.
  auto machine = transport_signaling_machine_new(config.session_id, config.role, now_unix_ms());
  if (!machine) {
    socket->abandon();
    co_return R(SignalingClientError::bridge(TransportSignalingError::signaling(machine.error())));
  }
  auto transport_config = clone_webrtc_transport_config(config.transport);
  // The configuration belongs to the caller and is const, so create_transport consumes one clone
  // while the session keeps the other.
  auto transport = co_await create_transport(clone_webrtc_transport_config(config.transport),
                                             config.role);
  if (!transport) {
    socket->abandon();
    co_return R(
        SignalingClientError::bridge(TransportSignalingError::transport(transport.error())));
  }
  SessionSetup setup{
      .socket = std::move(socket),
      .session = TransportSession{std::move(*machine), std::move(transport_config),
                                  std::make_shared<WebRtcTransport>(std::move(*transport)),
                                  config.role},
      .heartbeat_interval = config.heartbeat_interval,
      .direct_connection_timeout = config.direct_connection_timeout,
  };
  co_return R(std::move(setup));
}

// ---------------------------------------------------------------------------
// The task.

namespace {

// One item handed from a pump to the loop.
struct CloseCommand {
  // None means that the close source ended without a reason; on_close_command then falls back to
  // kHandleDropped.
  std::optional<std::string> reason;
};
struct SocketItem {
  WsItem item;
};
struct PeerStateItem {
  // The value of transport_generation_ when the pump was started. loop_pass compares it with the
  // current value and drops the item if a rebuild has happened in between.
  std::uint64_t generation;
  std::optional<PeerConnectionState> state;  // none: the channel ended
};
struct MediaStallItem {
  // True when the source of stall reports has ended, false for one report of a stall.
  bool ended;
};
struct RemoteTrackItem {
  std::uint64_t generation;
  std::optional<RemoteTrack> track;  // none: the channel ended
};
struct FeedbackItem {
  std::uint64_t generation;
  // A report, the end of the source (none), or a failure of reading it.
  std::variant<std::monostate, VideoSenderFeedback, WebRtcTransportError> value;
};
// Carries no due time: loop_pass compares the clock with each deadline itself, so a Wake that
// comes too early just finds nothing to do.
struct Wake {};
using InboxItem = std::variant<CloseCommand, SocketItem, PeerStateItem, MediaStallItem,
                               RemoteTrackItem, FeedbackItem, Wake>;

using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, InboxItem)>;
using Credit = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What one branch decided.
enum class Next { Continue, EndOk };

// Pumps only read their source and post to inbox_; the branches that change the loop state run one
// after the other in the loop, so they never interleave with each other. The pumps hold a plain
// pointer to this object, which therefore has to outlive them; run ends only after stop_pumps has
// seen the last one finish.
class SessionTask {
 public:
  // The executor must not run two handlers at once, because live_pumps_, stopping_ and wake_timer_
  // are touched by pumps and loop without a lock. Members are initialised in the order of their
  // declaration, so session_ must stay declared ahead of role_, which reads it. The inbox gets the
  // largest possible capacity so that post need not wait or drop for lack of room.
  SessionTask(asio::any_io_executor ex, SessionSetup setup, SessionChannels channels)
      : ex_(ex),
        socket_(std::move(setup.socket)),
        session_(std::move(setup.session)),
        role_(session_.role),
        heartbeat_interval_(setup.heartbeat_interval),
        direct_timeout_(setup.direct_connection_timeout),
        channels_(std::move(channels)),
        inbox_(ex, std::numeric_limits<std::size_t>::max()),
        socket_credit_(ex, 1),
        wake_timer_(ex),
        pumps_done_(ex, 1) {}

  asio::awaitable<SResult> run();

 private:
  // Loop and branches.
  asio::awaitable<Result<Next, SignalingClientError>> loop_pass(InboxItem item);
  asio::awaitable<SResult> signaling_session_loop();
  asio::awaitable<Result<Next, SignalingClientError>> on_close_command(CloseCommand cmd);
  asio::awaitable<Result<Next, SignalingClientError>> on_socket_item(WsItem item);
  asio::awaitable<Result<Next, SignalingClientError>> on_peer_state(
      std::optional<PeerConnectionState> state);
  asio::awaitable<SResult> on_deadline();
  asio::awaitable<SResult> on_media_stall(bool ended);
  void on_remote_track(std::optional<RemoteTrack> track);
  SResult on_feedback(FeedbackItem item);
  asio::awaitable<SResult> on_heartbeat();
  SResult on_machine_check();
  asio::awaitable<SResult> data_channel_readiness();
  asio::awaitable<SResult> data_channel_readiness_steps();
  void after_message_rules();

  // Outcomes of one text message.
  struct TextOutcome {
    // PeerClose carries in text the sentence that becomes the end reason, or the detach log line
    // after the hand-over. Continue leaves text empty.
    enum Kind { Continue, PeerClose } kind = Continue;
    std::string text;
  };
  asio::awaitable<Result<TextOutcome, SignalingClientError>> on_text(std::string_view text);
  asio::awaitable<SResult> message_error_or_detach(SignalingClientError error, bool pending,
                                                   Next& next);

  // Helpers.
  bool pending() const { return static_cast<bool>(channels_.data_channels); }
  // Asked of the current transport each time, because a relay rebuild can replace it in the middle
  // of the session.
  bool relay_only() const { return session_.transport->ice_policy == IcePolicy::Relay; }
  asio::awaitable<SResult> flush(StepResult r);
  // A detached session has no WebSocket left to report on; its connection
  // carries on without the server (a failure of it ends the session instead).
  asio::awaitable<SResult> send_status(TransportStatus status) {
    if (!attached_) co_return SResult{};
    co_return co_await send_transport_status(*socket_, session_.machine.session_id, status);
  }
  asio::awaitable<SResult> offer_and_candidates();
  void detach(std::string_view reason_log);
  asio::awaitable<void> close_socket_quietly();
  void arm_wake_timer();
  void advance_heartbeat(Clock::time_point now);
  // Heartbeats are the controller's task. They begin after SESSION_READY and stop with a detach,
  // when there is no server left to receive them.
  bool heartbeat_enabled() const {
    return attached_ && session_ready_ && role_ == SignalingRole::Controller;
  }

  // Pumps.
  void start_pumps();
  void start_transport_pumps();
  template <class F>
  void spawn_pump(std::shared_ptr<asio::cancellation_signal>& signal, F&& body);
  asio::awaitable<void> close_pump();
  asio::awaitable<void> socket_pump();
  asio::awaitable<void> peer_state_pump(std::uint64_t generation,
                                        std::shared_ptr<WebRtcTransport> transport);
  asio::awaitable<void> media_stall_pump();
  asio::awaitable<void> remote_track_pump(std::uint64_t generation,
                                          std::shared_ptr<WebRtcTransport> transport);
  asio::awaitable<void> feedback_pump(std::uint64_t generation,
                                      std::shared_ptr<WebRtcTransport> transport);
  asio::awaitable<void> wake_pump();
  asio::awaitable<void> stop_pumps();
  // try_send does not wait, and with this capacity it is refused in practice only after stop_pumps
  // has closed the inbox. An item lost then has no loop left to read it, so the result is ignored.
  void post(InboxItem item) { inbox_.try_send(boost::system::error_code{}, std::move(item)); }

  asio::any_io_executor ex_;
  std::unique_ptr<SignalingSocket> socket_;
  TransportSession session_;
  SignalingRole role_;
  std::chrono::nanoseconds heartbeat_interval_;
  std::chrono::nanoseconds direct_timeout_;
  SessionChannels channels_;

  Inbox inbox_;
  // One credit allows socket_pump one more read. At most one frame waits in the inbox, so a fast
  // server is held back at the socket instead of filling memory.
  Credit socket_credit_;
  asio::steady_timer wake_timer_;
  // Set once by stop_pumps and not cleared again. Each pump looks at it after a wait, so something
  // that arrives during the teardown is not posted.
  bool stopping_ = false;

  // Pump bookkeeping: each pump has a cancellation signal; the last one to
  // finish tells `pumps_done_`.
  std::size_t live_pumps_ = 0;
  Credit pumps_done_;
  std::shared_ptr<asio::cancellation_signal> close_sig_, socket_sig_, state_sig_, stall_sig_,
      track_sig_, feedback_sig_, wake_sig_;
  // Becomes 1 with the first start_transport_pumps and grows by one with each rebuild. Pumps and
  // items stamped with an older number belong to a replaced peer connection.
  std::uint64_t transport_generation_ = 0;

  // Loop state.
  bool attached_ = true;
  bool session_ready_ = false;
  bool offer_sent_ = false;
  // Stays true once set, which keeps after_message_rules from starting another direct-connection
  // limit.
  bool direct_connected_ = false;
  // The direct attempt has been given up, through the deadline, a failed connection, a media stall
  // or a relay-only transport. It is not cleared again, so DirectFailed goes to the server at most
  // once.
  bool fallen_back_ = false;
  // Chooses the final text in run: an ended session if a track was published before, a track that
  // never became ready if not.
  bool track_registered_ = false;
  // Set while the controller waits for a direct connection; empty means that no such limit is
  // running.
  std::optional<Clock::time_point> deadline_;
  std::uint64_t heartbeat_sequence_ = 0;
  // Filled by the branches that return EndOk. run uses it only if the loop ended without an error.
  std::optional<std::string> end_reason_;
  Clock::time_point heartbeat_start_{};
  Clock::time_point heartbeat_next_{};
  Clock::time_point check_next_{};
};

// ---------------------------------------------------------------------------

asio::awaitable<SResult> SessionTask::run() {
  // The first tick of the heartbeat completes at once; the first heartbeat
  // can fire one period later.
  auto start = Clock::now();
  heartbeat_start_ = start;
  heartbeat_next_ = start + heartbeat_interval_;
  check_next_ = start + kMachineCheckPeriod;
  start_pumps();

  // Whether the loop returns an error or success, everything below is the common teardown. Its
  // order counts: the waiting application is answered first, the pumps are stopped near the end,
  // and the event queue is finished last.
  SResult result = co_await signaling_session_loop();

  std::string end_reason;
  if (!result) {
    end_reason = "信令后台任务失败: " + result.error().display();
  } else if (end_reason_) {
    end_reason = *end_reason_;
  } else {
    end_reason = "信令会话在 WebRTC 数据通道就绪前结束，未收到关闭原因";
  }

  const auto& m = session_.machine;
  // If the sender is still there, the application has had neither channels nor a failure. It gets
  // the end reason now, so that it does not go on waiting for a result.
  if (channels_.data_channels) {
    log::warn(stage_prefix(role_) + "signaling_ended_before_data_channels state=" +
              std::string(debug_name(m.state)) + " path=" + path_debug(m.path) +
              " reason=" + end_reason);
    channels_.data_channels.send(DataChannelResult(end_reason));
  } else if (!result) {
    log::warn(stage_prefix(role_) + "signaling_driver_failed state=" +
              std::string(debug_name(m.state)) + " path=" + path_debug(m.path) +
              " error=" + result.error().display());
  }

  auto closed = co_await await_peer_operation(session_.transport->peer_connection);
  if (closed) {
    // Written directly instead of through transport_signaling_apply, so no StateChanged event
    // follows. If the operation on the peer connection failed, the machine keeps its last state
    // and path.
    session_.machine.state = TransportSignalingState::Closed;
    session_.machine.path.reset();
  }

  if (channels_.video_track) {
    std::string text = track_registered_ ? "WebRTC 会话已结束: " + end_reason
                                         : end_reason + "; 视频轨道未就绪";
    // The last text has to be published before release gives up the sender.
    channels_.video_track.publish(RemoteVideoTrackState(std::move(text)));
    channels_.video_track.release();
  }

  co_await socket_->close();
  // This must be awaited before run returns, since a pump still alive would use a destroyed
  // object. After it nothing is left that could push an event, and the queue can be finished.
  co_await stop_pumps();
  channels_.events.finish();
  co_return result;
}

asio::awaitable<SResult> SessionTask::signaling_session_loop() {
  for (;;) {
    // Re-armed before each wait, because the branch that just ran may have set, moved or cleared a
    // due time.
    arm_wake_timer();
    auto [ec, item] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SResult(SignalingClientError::task_join(ec.message()));
    auto next = co_await loop_pass(std::move(item));
    if (!next) co_return SResult(next.error());
    if (*next == Next::EndOk) co_return SResult{};
  }
}

// Sends one item to its branch and returns what that branch decided. Outdated items are also
// dropped here, not only in the pumps, because they may have been queued before the detach or
// rebuild that made them void.
asio::awaitable<Result<Next, SignalingClientError>> SessionTask::loop_pass(InboxItem item) {
  using R = Result<Next, SignalingClientError>;
  if (auto* close = std::get_if<CloseCommand>(&item)) {
    co_return co_await on_close_command(std::move(*close));
  }
  if (auto* s = std::get_if<SocketItem>(&item)) {
    // The pump may read the next frame once this one is taken.
    socket_credit_.try_send(boost::system::error_code{});
    // After a detach socket_pump may still deliver frames. They are taken, paid for with a credit
    // and thrown away, so the pump can reach the end of its stream.
    if (!attached_) co_return R(Next::Continue);
    co_return co_await on_socket_item(std::move(s->item));
  }
  if (auto* p = std::get_if<PeerStateItem>(&item)) {
    // States of a peer connection that the relay rebuild replaced.
    if (p->generation != transport_generation_) co_return R(Next::Continue);
    co_return co_await on_peer_state(p->state);
  }
  if (auto* m = std::get_if<MediaStallItem>(&item)) {
    // Once signaling is gone a stall can no longer be reported, and once on_media_stall has
    // released the source, reports still queued from it no longer count.
    if (!attached_ || !channels_.media_stall) co_return R(Next::Continue);
    auto r = co_await on_media_stall(m->ended);
    if (!r) co_return R(r.error());
    co_return R(Next::Continue);
  }
  if (auto* t = std::get_if<RemoteTrackItem>(&item)) {
    if (t->generation == transport_generation_) on_remote_track(std::move(t->track));
    co_return R(Next::Continue);
  }
  if (auto* f = std::get_if<FeedbackItem>(&item)) {
    if (f->generation != transport_generation_) co_return R(Next::Continue);
    auto r = on_feedback(std::move(*f));
    if (!r) co_return R(r.error());
    co_return R(Next::Continue);
  }
  // A timer is due: the machine check while the channels are pending, the
  // direct-connection deadline, the heartbeat.
  auto now = Clock::now();
  // Each due time is tested on its own, so one Wake can serve several. The machine check goes
  // first; if it fails, neither the deadline report nor a heartbeat is sent. Its next time counts
  // from now, whereas the heartbeat keeps to its original schedule.
  if (pending() && now >= check_next_) {
    check_next_ = now + kMachineCheckPeriod;
    auto r = on_machine_check();
    if (!r) co_return R(r.error());
  }
  if (attached_ && deadline_ && now >= *deadline_) {
    auto r = co_await on_deadline();
    if (!r) co_return R(r.error());
  }
  if (heartbeat_enabled() && now >= heartbeat_next_) {
    advance_heartbeat(now);
    auto r = co_await on_heartbeat();
    if (!r) co_return R(r.error());
  }
  co_return R(Next::Continue);
}

void SessionTask::advance_heartbeat(Clock::time_point now) {
  // Missed ticks are skipped: the next one stays on the initial schedule.
  auto elapsed = now - heartbeat_start_;
  // Integer division drops the started period. With an interval of 10 s and 34 s elapsed, 34 / 10
  // + 1 gives 4 and the next heartbeat is due at 40 s; at exactly 30 s the result is 40 s as well,
  // so it lies after now. The interval must not be zero; build_signaling_url accepts 1 s to 20 s.
  auto periods = elapsed / heartbeat_interval_ + 1;
  heartbeat_next_ = heartbeat_start_ + periods * heartbeat_interval_;
}

void SessionTask::arm_wake_timer() {
  // One timer serves all due times: the earliest that applies wins. If none applies, the expiry
  // stays at the maximum and the loop is woken only by its other sources.
  auto next = Clock::time_point::max();
  if (pending()) next = std::min(next, check_next_);
  if (attached_ && deadline_) next = std::min(next, *deadline_);
  if (heartbeat_enabled()) next = std::min(next, heartbeat_next_);
  // Setting an expiry aborts the wait in progress and sends wake_pump round once more, so an
  // unchanged time is left alone.
  if (wake_timer_.expiry() != next) wake_timer_.expires_at(next);
}

// --- Branch 0 --------------------------------------------------------------

asio::awaitable<Result<Next, SignalingClientError>> SessionTask::on_close_command(
    CloseCommand cmd) {
  std::string reason = close_reason_message(cmd.reason ? *cmd.reason : std::string(kHandleDropped));
  if (attached_) {
    // Only an attached session has a server to say goodbye to. A failed send is ignored and the
    // command still ends the session without an error.
    SignalingMessage close = SignalingMessage::close(session_.machine.session_id, reason);
    // The session ends either way.
    co_await send_signaling_message(*socket_, close);
  }
  end_reason_ = "客户端主动结束信令: " + reason;
  co_return Result<Next, SignalingClientError>(Next::EndOk);
}

// --- Branch 1 --------------------------------------------------------------

void SessionTask::detach(std::string_view reason_log) {
  log::warn(stage_prefix(role_) + "signaling_detached_after_data_channels reason=" +
            std::string(reason_log));
  // From here send_status reports success without sending, loop_pass drops socket items, and
  // heartbeats and the direct-connection limit no longer apply. Nothing sets attached_ back to
  // true.
  attached_ = false;
  deadline_.reset();
}

asio::awaitable<void> SessionTask::close_socket_quietly() { co_await socket_->close(); }

asio::awaitable<SResult> SessionTask::message_error_or_detach(SignalingClientError error,
                                                              bool was_pending, Next& next) {
  // What a bad message costs depends on the hand-over. Before it the error is returned and ends
  // the session; after it only signaling is given up, and the caller gets success with next set to
  // Continue while the peer connection carries on.
  if (was_pending) co_return SResult(std::move(error));
  log::warn(stage_prefix(role_) + "signaling_protocol_detached_after_data_channels error=" +
            error.display());
  attached_ = false;
  deadline_.reset();
  co_await close_socket_quietly();
  next = Next::Continue;
  co_return SResult{};
}

asio::awaitable<Result<Next, SignalingClientError>> SessionTask::on_socket_item(WsItem item) {
  using R = Result<Next, SignalingClientError>;
  // Taken once at the start, so every outcome of this item is judged by the same answer.
  const bool was_pending = pending();

  // Before the hand-over a plain end of the stream ends the session without an error, while a read
  // error in the same phase is returned as one. After the hand-over both merely detach.
  if (std::holds_alternative<WsEnd>(item)) {
    if (was_pending) {
      end_reason_ = std::string(kServerClosedSocket) + "，且 WebRTC 数据通道尚未就绪";
      co_return R(Next::EndOk);
    }
    detach(kServerClosedSocket);
    co_return R(Next::Continue);
  }
  if (auto* err = std::get_if<WsReadError>(&item)) {
    if (was_pending) co_return R(std::move(err->error));
    detach(err->error.display());
    co_return R(Next::Continue);
  }

  Next next = Next::Continue;
  // Messages are exchanged as text only, so a binary frame is treated like a malformed message.
  if (std::holds_alternative<WsBinary>(item)) {
    auto r = co_await message_error_or_detach(
        SignalingClientError(SignalingClientError::InvalidServerMessage), was_pending, next);
    if (!r) co_return R(r.error());
    co_return R(next);
  }
  if (auto* closed = std::get_if<WsClosed>(&item)) {
    std::string reason = closed->reason ? close_reason_message(*closed->reason) : "no_close_reason";
    std::string text = "服务端 WebSocket CLOSE: " + reason;
    if (was_pending) {
      end_reason_ = std::move(text);
      co_return R(Next::EndOk);
    }
    detach(text);
    co_await close_socket_quietly();
    co_return R(Next::Continue);
  }

  // on_text receives a view into item. The item is a parameter kept in this coroutine's frame, so
  // the text stays valid across the await.
  auto& text = std::get<WsText>(item).text;
  auto outcome = co_await on_text(text);
  if (!outcome) {
    auto r = co_await message_error_or_detach(std::move(outcome.error()), was_pending, next);
    if (!r) co_return R(r.error());
    co_return R(next);
  }
  if (outcome->kind == TextOutcome::PeerClose) {
    if (was_pending) {
      end_reason_ = std::move(outcome->text);
      co_return R(Next::EndOk);
    }
    // With the data channels in the application's hands, the peer's CLOSE
    // ends the signaling part only: the application may still be reading
    // what the peer sent on them before it closed.
    detach(outcome->text);
    co_await close_socket_quietly();
    co_return R(Next::Continue);
  }
  auto rules = [&]() -> SResult {
    // Reached only after a message that was handled without an error and without a CLOSE from the
    // peer.
    after_message_rules();
    return SResult{};
  }();
  if (!rules) co_return R(rules.error());
  co_return R(Next::Continue);
}

void SessionTask::after_message_rules() {
  // The message just handled may have rebuilt the transport, so the slot is given the track of the
  // current one each time.
  if (auto track = session_.transport->screen_track) {
    channels_.screen_track_slot->set(track);
  }
  const auto& m = session_.machine;
  if (m.state == TransportSignalingState::Connected && m.path == TransportPath::Direct) {
    direct_connected_ = true;
    deadline_.reset();
  }
  // Starts the direct-connection limit once for the controller, after its offer has gone out.
  // Later messages find deadline_ set and do not extend it; after it has fired, fallen_back_ keeps
  // it from starting again. With the default configuration it ends 6 s after the message that
  // triggered it.
  if (role_ == SignalingRole::Controller && offer_sent_ && !relay_only() && !direct_connected_ &&
      !fallen_back_ && !deadline_) {
    deadline_ = Clock::now() + direct_timeout_;
  }
  // A limit started before the rebuild to relay is void, since no direct attempt is left to be
  // timed.
  if (relay_only()) {
    deadline_.reset();
    fallen_back_ = true;
  }
}

asio::awaitable<SResult> SessionTask::flush(StepResult r) {
  // The step itself has already run on session_ when its result arrives here. A failed step sends
  // nothing, and a failed send does not undo what the step changed.
  if (!r) co_return SResult(SignalingClientError::bridge(r.error()));
  co_return co_await flush_outbound_queue(std::move(*r), *socket_, channels_.events);
}

asio::awaitable<SResult> SessionTask::offer_and_candidates() {
  auto offer = co_await queue_local_offer(session_, now_unix_ms(), now_unix_ms());
  auto flushed = co_await flush(std::move(offer));
  // Candidates are useful to the peer only once it has the session description, so the offer must
  // be out first. If it cannot be sent, the local candidates are not drained at all.
  if (!flushed) co_return flushed;
  auto candidates = co_await drain_local_candidates(session_, now_unix_ms());
  co_return co_await flush(std::move(candidates));
}

asio::awaitable<Result<SessionTask::TextOutcome, SignalingClientError>> SessionTask::on_text(
    std::string_view text) {
  using R = Result<TextOutcome, SignalingClientError>;
  auto parsed = deserialize_signaling_server_message(text);
  if (!parsed) co_return R(SignalingClientError(SignalingClientError::InvalidServerMessage));
  SignalingServerMessage& message = *parsed;
  // Checked before any branch touches the state, so a message for another session changes nothing
  // here.
  if (message.session_id() != session_.machine.session_id) {
    co_return R(SignalingClientError(SignalingClientError::WrongSession));
  }

  if (auto* ready = std::get_if<SignalingServerMessage::SessionReady>(&message.value)) {
    // The two ends must have different roles and ours must be the configured one. For a
    // controller, Controller with peer Host passes; Controller with Controller, or Host with
    // Controller, is WrongRole.
    if (ready->role == ready->peer_role || ready->role != role_) {
      co_return R(SignalingClientError(SignalingClientError::WrongRole));
    }
    // Lets heartbeats begin. Their schedule started with run, so if SESSION_READY took longer than
    // one interval, the first heartbeat is due at once.
    session_ready_ = true;
    push_signaling_event(channels_.events,
                         SignalingClientEvent{SignalingClientEvent::SessionReady{
                             ready->session_id, ready->role, ready->peer_role}});
    // A repeated SESSION_READY pushes its event again but causes no second offer. offer_sent_ is
    // set only after the offer and the candidates have been sent; a failure before that leaves
    // through the error path.
    if (role_ == SignalingRole::Controller && !offer_sent_) {
      auto r = co_await offer_and_candidates();
      if (!r) co_return R(r.error());
      offer_sent_ = true;
    }
    co_return R(TextOutcome{});
  }

  if (auto* state = std::get_if<SignalingServerMessage::SessionState>(&message.value)) {
    // Returns ahead of the event below, so the application is not told of this state either.
    if (state->state == TransportSignalingState::Closed) {
      log::warn("忽略服务端无原因 SESSION_STATE Closed，等待显式 CLOSE 或 WebRTC/DataChannel 状态");
      co_return R(TextOutcome{});
    }
    if (state->state == TransportSignalingState::RelayPending) {
      // Channels already handed over are bound to the present peer connection and would be lost
      // with it, so the request is dropped without an event.
      if (!pending()) {
        log::warn("忽略 DataChannel 就绪后的 RelayPending：业务通道不支持跨 PeerConnection 热迁移");
        co_return R(TextOutcome{});
      }
      // Kept only to be compared, never dereferenced. The comparison comes before the result is
      // examined, because the transport may have been replaced even if sending the queued actions
      // then failed. Restarting the pumps for an unchanged transport would needlessly cancel its
      // readers.
      const WebRtcTransport* before = session_.transport.get();
      auto r = co_await flush(co_await fall_back_to_relay(session_, now_unix_ms()));
      if (session_.transport.get() != before) start_transport_pumps();
      if (!r) co_return R(r.error());
      // A rebuilt connection needs a negotiation of its own, so the controller offers again
      // although offer_sent_ is already true. A host waits for that offer.
      if (role_ == SignalingRole::Controller &&
          session_.machine.state == TransportSignalingState::RelayPending) {
        auto offered = co_await offer_and_candidates();
        if (!offered) co_return R(offered.error());
      }
    }
    // Passes on the path and state as the server named them, not those of the local machine.
    push_signaling_event(channels_.events, SignalingClientEvent{SignalingClientEvent::StateChanged{
                                               state->path, state->state}});
    co_return R(TextOutcome{});
  }

  if (auto* error = std::get_if<SignalingServerMessage::Error>(&message.value)) {
    // The caller hands this to message_error_or_detach, so a server error ends the session before
    // the hand-over and only detaches it afterwards.
    co_return R(SignalingClientError::server(error->code, error->message));
  }

  // A message relayed from the peer.
  auto peer_message = message.to_signaling_message();
  if (!peer_message) co_return R(SignalingClientError(SignalingClientError::InvalidServerMessage));
  SignalingMessage relayed = std::move(*peer_message);
  std::optional<std::string> close_reason;
  if (auto* close = relayed.get_if<SignalingMessage::Close>()) {
    // Written back into the message, so that the step applied below, the log and the end reason
    // all use the same trimmed and shortened text.
    close->reason = close_reason_message(close->reason);
    close_reason = close->reason;
    log::warn("远端信令发送 CLOSE: reason=" + *close_reason);
    if (!pending()) {
      // Past the hand-over the signaling state no longer drives the
      // connection; the caller only detaches.
      co_return R(TextOutcome{TextOutcome::PeerClose, "远端信令 CLOSE: " + *close_reason});
    }
  }
  const bool is_offer = relayed.is<SignalingMessage::Offer>();
  auto applied = co_await flush(co_await apply_signaling_message(session_, now_unix_ms(), relayed));
  if (!applied) co_return R(applied.error());
  // Candidates go out only after the actions of the offer itself have been flushed, the same order
  // that offer_and_candidates keeps.
  if (is_offer) {
    auto drained = co_await flush(co_await drain_local_candidates(session_, now_unix_ms()));
    if (!drained) co_return R(drained.error());
  }
  // Before the hand-over a CLOSE is still applied to the session like other messages; only then is
  // the caller told to end.
  if (close_reason) {
    co_return R(TextOutcome{TextOutcome::PeerClose, "远端信令 CLOSE: " + *close_reason});
  }
  co_return R(TextOutcome{});
}

// --- Branch 2 --------------------------------------------------------------

asio::awaitable<Result<Next, SignalingClientError>> SessionTask::on_peer_state(
    std::optional<PeerConnectionState> state) {
  using R = Result<Next, SignalingClientError>;
  // An end of the state stream is an error rather than a normal close: without it the loop could
  // no longer learn that the connection failed.
  if (!state) co_return R(SignalingClientError(SignalingClientError::InvalidServerMessage));
  switch (*state) {
    case PeerConnectionState::Failed: {
      // A relay-only connection has nothing left to fall back to, whether or
      // not the direct attempt was given up before.
      if (relay_only()) {
        // An application still waiting for its channels gets this specific text, ahead of the more
        // general end reason from run.
        if (channels_.data_channels) {
          channels_.data_channels.send(DataChannelResult(std::string(kTurnFailed)));
        }
        co_return R(SignalingClientError::data_channels_unavailable(std::string(kTurnFailed)));
      }
      // Without signaling the failure can be neither reported nor answered
      // by a rebuild: the connection is gone for good, and so is the session.
      if (!attached_) {
        co_return R(
            SignalingClientError::data_channels_unavailable(std::string(kDetachedConnectionFailed)));
      }
      // A host leaves the report to the controller, and after a fallback there is nothing new to
      // report. Both stay in the session and wait for what the server sends next.
      if (fallen_back_ || role_ == SignalingRole::Host) co_return R(Next::Continue);
      // This only reports the failure. The rebuild follows when the server answers with
      // RelayPending, which on_text handles.
      auto sent = co_await send_status(TransportStatus::DirectFailed);
      if (!sent) co_return R(sent.error());
      deadline_.reset();
      fallen_back_ = true;
      co_return R(Next::Continue);
    }
    case PeerConnectionState::Connected: {
      // The channel result goes out before the Connected event and the status message. The loop
      // takes no other item during this wait, so for up to 10 s socket frames, the close command
      // and due heartbeats stay where they are.
      if (channels_.data_channels) {
        auto ready = co_await data_channel_readiness();
        if (!ready) co_return R(ready.error());
      }
      // A relay-only transport reports its connection as relayed, whatever
      // state the renegotiation left the machine in.
      auto event = (relay_only() || session_.machine.state == TransportSignalingState::RelayPending)
                       ? TransportSignalingEvent::RelayConnected
                       : TransportSignalingEvent::DirectConnected;
      // The event is applied to a snapshot that replaces the machine only on success, so a refused
      // event leaves session_.machine as it was.
      auto snapshot = snapshot_transport_signaling_machine(session_.machine);
      auto outcome = transport_signaling_apply(snapshot, now_unix_ms(), event);
      if (!outcome) {
        co_return R(SignalingClientError::bridge(TransportSignalingError::signaling(outcome.error())));
      }
      session_.machine = std::move(snapshot);
      auto record = state_change_record_new(
          session_.machine.path, session_.machine.state,
          outcome->kind != TransportSignalingOutcome::Transitioned);
      auto flushed = co_await flush_outbound_queue(state_change_actions(std::move(record)),
                                                   *socket_, channels_.events);
      if (!flushed) co_return R(flushed.error());
      // Read after the event has been applied, so the server is told the path that the machine now
      // records.
      auto status = session_.machine.path == TransportPath::Relay ? TransportStatus::RelayConnected
                                                                  : TransportStatus::DirectConnected;
      auto sent = co_await send_status(status);
      if (!sent) co_return R(sent.error());
      deadline_.reset();
      if (!relay_only()) direct_connected_ = true;
      co_return R(Next::Continue);
    }
    case PeerConnectionState::Disconnected: {
      // A disconnected peer connection can recover by itself, so the session goes on and the
      // machine only gets a Touch. Should it not recover, the Failed state decides.
      auto outcome = transport_signaling_apply(session_.machine, now_unix_ms(),
                                               TransportSignalingEvent::Touch);
      if (!outcome) {
        co_return R(SignalingClientError::bridge(TransportSignalingError::signaling(outcome.error())));
      }
      co_return R(Next::Continue);
    }
    case PeerConnectionState::Closed: {
      // The session ends in any case, so neither a refused Close event nor a failed flush is
      // turned into an error; a refused event is simply recorded as no transition.
      auto outcome = transport_signaling_apply(session_.machine, now_unix_ms(),
                                               TransportSignalingEvent::Close);
      auto record = state_change_record_new(
          session_.machine.path, session_.machine.state,
          !(outcome && outcome->kind == TransportSignalingOutcome::Transitioned));
      co_await flush_outbound_queue(state_change_actions(std::move(record)), *socket_,
                                    channels_.events);
      end_reason_ = channels_.data_channels ? "WebRTC PeerConnection 在数据通道就绪前关闭"
                                            : "WebRTC PeerConnection 已关闭";
      co_return R(Next::EndOk);
    }
    default:
      co_return R(Next::Continue);
  }
}

asio::awaitable<SResult> SessionTask::data_channel_readiness() {
  asio::steady_timer limit(ex_, kDataChannelReadyLimit);
  // The first operand to finish wins and the other is cancelled. A returned SResult counts as
  // finished even when it holds an error, since the operator looks only at exceptions.
  auto outcome = co_await (data_channel_readiness_steps() ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The steps have already given the application their channels or their failure. Only when the
  // limit wins is the text sent below, so the application gets one answer.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  std::string text = "等待控制与剪贴板通道超过 " +
                     std::to_string(kDataChannelReadyLimit.count()) + " 秒";
  if (channels_.data_channels) channels_.data_channels.send(DataChannelResult(text));
  co_return SResult(SignalingClientError::data_channels_unavailable(std::move(text)));
}

asio::awaitable<SResult> SessionTask::data_channel_readiness_steps() {
  // Gives the application the error's text and the loop the error itself, so both sides learn of
  // the same failure.
  auto fail = [this](SignalingClientError e) -> SResult {
    if (channels_.data_channels) channels_.data_channels.send(DataChannelResult(e.display()));
    return SResult(std::move(e));
  };
  auto missing = [&](std::string_view label) {
    return fail(SignalingClientError::bridge(
        TransportSignalingError::missing_data_channel(std::string(label))));
  };
  // A receive that gives nothing before its stream has ended was cancelled:
  // the time limit passed first, and the limit's branch reports that. A
  // cancelled wait is no missing channel, so nothing goes to the application.
  auto none_received = [&](const EventQueue<DataChannel>::Receiver& incoming,
                           std::string_view label) {
    if (!incoming.ended()) {
      return SResult(SignalingClientError::data_channels_unavailable("cancelled"));
    }
    return missing(label);
  };
  auto transport = session_.transport;
  DataChannel control, clipboard;
  std::optional<DataChannel> file;
  if (role_ == SignalingRole::Controller) {
    // The controller finds its channels in the transport and need not wait for them to arrive; a
    // missing one is an error at once.
    if (!transport->control_channel) co_return missing(kControlChannelLabel);
    if (!transport->clipboard_channel) co_return missing(kClipboardChannelLabel);
    control = *transport->control_channel;
    clipboard = *transport->clipboard_channel;
    // May be empty on the controller and is then handed over empty. A host, in contrast, fails if
    // its file channel does not arrive.
    file = transport->file_channel;
  } else {
    // Received one after the other, but each channel has its own queue, so the order in which the
    // peer's channels arrive does not matter.
    auto c = co_await transport->incoming_control.receive();
    if (!c) co_return none_received(transport->incoming_control, kControlChannelLabel);
    auto b = co_await transport->incoming_clipboard.receive();
    if (!b) co_return none_received(transport->incoming_clipboard, kClipboardChannelLabel);
    auto f = co_await transport->incoming_file.receive();
    if (!f) co_return none_received(transport->incoming_file, kFileChannelLabel);
    control = std::move(*c);
    clipboard = std::move(*b);
    file = std::move(*f);
  }
  // Each further check runs only while the earlier ones passed, so checked keeps the first
  // mismatch.
  auto checked = check_data_channel_label(control, kControlChannelLabel);
  if (checked) checked = check_data_channel_label(clipboard, kClipboardChannelLabel);
  if (checked && file) checked = check_data_channel_label(*file, kFileChannelLabel);
  if (!checked) co_return fail(SignalingClientError::bridge(checked.error()));

  // Only control and clipboard have to be open. The file channel, if there is one, is handed over
  // in whatever state it has.
  auto open = co_await wait_data_channel_open(control, "控制");
  if (!open) co_return fail(std::move(open.error()));
  open = co_await wait_data_channel_open(clipboard, "剪贴板");
  if (!open) co_return fail(std::move(open.error()));
  // This is the hand-over: until now a signaling failure ended the session, from now on it only
  // detaches it.
  channels_.data_channels.send(DataChannelResult(
      RemoteDataChannels{std::move(control), std::move(clipboard), std::move(file)}));
  co_return SResult{};
}

// --- Timers ----------------------------------------------------------------

SResult SessionTask::on_machine_check() {
  // Lets the machine judge the present time while the channels are pending. Success sends nothing;
  // an error ends the session through loop_pass.
  auto outcome =
      transport_signaling_apply(session_.machine, now_unix_ms(), TransportSignalingEvent::Check);
  if (!outcome) {
    return SResult(SignalingClientError::bridge(TransportSignalingError::signaling(outcome.error())));
  }
  return SResult{};
}

asio::awaitable<SResult> SessionTask::on_deadline() {
  // Both fields change before the send, which keeps after_message_rules from starting the limit
  // again. No rebuild happens here; it waits for the server's RelayPending. The log line names the
  // controller outright because only that role starts the limit.
  deadline_.reset();
  fallen_back_ = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(direct_timeout_).count();
  log::warn("远程连接阶段: role=controller stage=direct_fallback_timeout timeout_ms=" +
            std::to_string(ms));
  co_return co_await send_status(TransportStatus::DirectFailed);
}

asio::awaitable<SResult> SessionTask::on_heartbeat() {
  // The first heartbeat carries 1. At the largest value the number stays put instead of wrapping
  // to 0.
  if (heartbeat_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++heartbeat_sequence_;
  SignalingMessage heartbeat =
      SignalingMessage::heartbeat(session_.machine.session_id, heartbeat_sequence_, now_unix_ms());
  // The heartbeat passes through the local session first, so one that is refused there never
  // reaches the socket.
  auto applied = co_await flush(co_await apply_signaling_message(session_, now_unix_ms(), heartbeat));
  if (!applied) co_return applied;
  co_return co_await send_signaling_message(*socket_, heartbeat);
}

// --- Branches 4 to 6 -------------------------------------------------------

asio::awaitable<SResult> SessionTask::on_media_stall(bool ended) {
  // The end of the source is not a stall. Releasing it makes loop_pass skip this branch from then
  // on.
  if (ended) {
    channels_.media_stall.release();
    co_return SResult{};
  }
  if (!pending()) {
    log::warn("远程连接阶段: role=controller stage=media_stall_detected action=keep_existing_peer");
    co_return SResult{};
  }
  // Only a controller that is connected, not relay-only and not yet fallen back acts on a stall.
  // The source is released because one fallback is all there can be; a report that does not meet
  // the condition is dropped and the next one is judged afresh.
  if (role_ == SignalingRole::Controller && !relay_only() &&
      session_.machine.state == TransportSignalingState::Connected && !fallen_back_) {
    channels_.media_stall.release();
    deadline_.reset();
    fallen_back_ = true;
    log::warn("远程连接阶段: role=controller stage=media_stall_fallback");
    co_return co_await send_status(TransportStatus::DirectFailed);
  }
  co_return SResult{};
}

void SessionTask::on_remote_track(std::optional<RemoteTrack> track) {
  if (!channels_.video_track || role_ != SignalingRole::Controller) return;
  if (track) {
    track_registered_ = true;
    log::warn("远程视频阶段: role=controller stage=track_registered");
    channels_.video_track.publish(RemoteVideoTrackState(std::move(*track)));
  } else {
    // The end of the track stream only changes the published state. The session goes on and
    // track_registered_ keeps its value for the final text.
    channels_.video_track.publish(RemoteVideoTrackState(std::string("视频轨道通道已关闭")));
  }
}

SResult SessionTask::on_feedback(FeedbackItem item) {
  if (auto* report = std::get_if<VideoSenderFeedback>(&item.value)) {
    channels_.feedback.publish(std::optional<VideoSenderFeedback>(std::move(*report)));
    return SResult{};
  }
  if (auto* failure = std::get_if<WebRtcTransportError>(&item.value)) {
    return SResult(SignalingClientError::bridge(TransportSignalingError::transport(*failure)));
  }
  // What remains is the end of the source, which is no failure: the last published report stays
  // and the session goes on.
  return SResult{};
}

// --- Pumps -----------------------------------------------------------------

template <class F>
void SessionTask::spawn_pump(std::shared_ptr<asio::cancellation_signal>& signal, F&& body) {
  // A pump of a replaced peer connection stops; its completion handler keeps
  // its signal alive until then.
  if (signal) signal->emit(asio::cancellation_type::all);
  signal = std::make_shared<asio::cancellation_signal>();
  // Counted before the coroutine is spawned, so the decrement in its completion handler cannot
  // come first.
  ++live_pumps_;
  // The handler ignores the exception it is given, so a pump that ends by a throw, as a cancelled
  // wait may cause, is counted like one that returns.
  asio::co_spawn(ex_, std::forward<F>(body),
                 asio::bind_cancellation_slot(signal->slot(), [this, keep = signal](std::exception_ptr) {
                   // Without the test of stopping_, a count that fell to zero while the session
                   // runs would leave a stale signal in pumps_done_.
                   if (--live_pumps_ == 0 && stopping_) {
                     pumps_done_.try_send(boost::system::error_code{});
                   }
                 }));
}

void SessionTask::start_pumps() {
  spawn_pump(close_sig_, close_pump());
  spawn_pump(socket_sig_, socket_pump());
  spawn_pump(wake_sig_, wake_pump());
  if (channels_.media_stall) spawn_pump(stall_sig_, media_stall_pump());
  start_transport_pumps();
}

void SessionTask::start_transport_pumps() {
  // Raised before the new pumps start, so an old pump that wakes up sees a foreign number and
  // leaves without posting.
  ++transport_generation_;
  auto transport = session_.transport;
  spawn_pump(state_sig_, peer_state_pump(transport_generation_, transport));
  if (role_ == SignalingRole::Controller && channels_.video_track) {
    spawn_pump(track_sig_, remote_track_pump(transport_generation_, transport));
  }
  // Feedback needs both the track and its sender. If the new transport lacks one, no spawn_pump
  // call replaces the old pump, so it is cancelled explicitly below.
  if (transport->screen_track && transport->screen_sender) {
    spawn_pump(feedback_sig_, feedback_pump(transport_generation_, transport));
  } else if (feedback_sig_) {
    feedback_sig_->emit(asio::cancellation_type::all);
  }
}

asio::awaitable<void> SessionTask::close_pump() {
  // The pump ends after one item, be it a reason or the end of the source, so a session gets at
  // most one close command.
  auto reason = co_await channels_.close_reason.receive();
  if (stopping_) co_return;
  post(CloseCommand{std::move(reason)});
}

asio::awaitable<void> SessionTask::socket_pump() {
  for (;;) {
    WsItem item = co_await socket_->read();
    if (stopping_) co_return;
    // Worked out before the item is moved away. Reading goes on only after a text or binary frame;
    // a close, an error or the end of the stream is the last item.
    bool last = !std::holds_alternative<WsText>(item) && !std::holds_alternative<WsBinary>(item);
    post(SocketItem{std::move(item)});
    if (last) co_return;
    // Waits until loop_pass has taken the frame. Closing the channel in stop_pumps makes this fail
    // and ends the pump.
    auto [ec] = co_await socket_credit_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || stopping_) co_return;
  }
}

// The pumps of one peer connection keep its record alive while they wait,
// also after a rebuild has put another one in its place.
asio::awaitable<void> SessionTask::peer_state_pump(std::uint64_t generation,
                                                   std::shared_ptr<WebRtcTransport> transport) {
  for (;;) {
    auto state = co_await transport->connection_states.receive();
    if (stopping_ || generation != transport_generation_) co_return;
    post(PeerStateItem{generation, state});
    if (!state) co_return;
  }
}

asio::awaitable<void> SessionTask::media_stall_pump() {
  for (;;) {
    auto report = co_await channels_.media_stall.receive();
    if (stopping_) co_return;
    // A cancelled receive and an ended source both give nothing. Only a true end may be posted, or
    // the loop would release a source that is still alive.
    if (!report && !channels_.media_stall.ended()) co_return;  // cancelled
    post(MediaStallItem{!report.has_value()});
    if (!report) co_return;
  }
}

asio::awaitable<void> SessionTask::remote_track_pump(std::uint64_t generation,
                                                     std::shared_ptr<WebRtcTransport> transport) {
  for (;;) {
    auto track = co_await transport->remote_tracks.receive();
    if (stopping_ || generation != transport_generation_) co_return;
    bool last = !track.has_value();
    post(RemoteTrackItem{generation, std::move(track)});
    if (last) co_return;
  }
}

asio::awaitable<void> SessionTask::feedback_pump(std::uint64_t generation,
                                                 std::shared_ptr<WebRtcTransport> transport) {
  for (;;) {
    auto item = co_await read_screen_feedback(*transport);
    if (stopping_ || generation != transport_generation_) co_return;
    FeedbackItem out{generation, {}};
    // A read error is the last item of this pump; on_feedback turns it into the end of the
    // session.
    bool last = !item;
    if (!item) {
      out.value = item.error();
    } else {
      out.value = std::move(*item);
    }
    post(std::move(out));
    if (last) co_return;
  }
}

asio::awaitable<void> SessionTask::wake_pump() {
  for (;;) {
    auto [ec] = co_await wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping_) co_return;
    // A new expiry aborts the wait with the same code as a cancellation, so the coroutine's own
    // cancellation state has to tell them apart. If the pump left on every abort, the first
    // re-arming would end it and no timer would be served again.
    if (ec == asio::error::operation_aborted) {
      // Re-armed by the loop, or the pump itself is being cancelled.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    // Until the loop re-arms it, the timer must not fire again.
    wake_timer_.expires_at(Clock::time_point::max());
    // The expiry now stands at the maximum, so arm_wake_timer sees a difference and sets it again
    // even if the next due time equals the old one.
    post(Wake{});
  }
}

asio::awaitable<void> SessionTask::stop_pumps() {
  // Must come first: pumps woken by the steps below leave without posting because of it, and the
  // last completion handler signals pumps_done_ only when it is set.
  stopping_ = true;
  for (auto* sig : {&close_sig_, &socket_sig_, &state_sig_, &stall_sig_, &track_sig_,
                    &feedback_sig_, &wake_sig_}) {
    if (*sig) (*sig)->emit(asio::cancellation_type::all);
  }
  wake_timer_.cancel();
  socket_credit_.close();
  inbox_.close();
  socket_->abandon();
  // With no pump left nobody would send the signal and the wait would not end. If the last pump
  // finishes before the receive starts, the channel's one slot keeps the signal.
  if (live_pumps_ > 0) {
    co_await pumps_done_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<SResult> run_signaling_session(SessionSetup setup, SessionChannels channels) {
  auto ex = co_await asio::this_coro::executor;
  // The task lives in this coroutine's frame and its pumps point to it. Awaiting run here, instead
  // of returning its awaitable, keeps the frame until they have stopped.
  SessionTask task(ex, std::move(setup), std::move(channels));
  co_return co_await task.run();
}

}  // namespace crossprobe::signaling

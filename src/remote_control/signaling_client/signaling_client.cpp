// The handle side of a signaling session.
#include "remote_control/signaling_client/signaling_client.hpp"

#include "remote_control/signaling_client/signaling_session.hpp"
#include "remote_control/signaling_client/signaling_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace crossprobe {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kDataChannelsTaken = "数据通道已被获取";
constexpr std::string_view kEndedWithoutReason =
    "信令任务在数据通道就绪前结束，且未返回关闭原因";
constexpr std::string_view kClosedEarly = "信令连接提前关闭";
constexpr std::string_view kHandleDropped = "client_handle_dropped";

// Rethrowing is how the exception's type is reached. `e` must not be null, which
// std::rethrow_exception requires; the completion handler below tests it first.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace

// The old session is dropped before any member is replaced. Otherwise assigning close_tx_ would
// release the old sender without a value, and the old task would get no kHandleDropped reason. The
// self-check keeps a self-move from ending its own session.
SignalingClient& SignalingClient::operator=(SignalingClient&& other) noexcept {
  if (this != &other) {
    drop();
    close_tx_ = std::move(other.close_tx_);
    events_ = std::move(other.events_);
    data_channels_ = std::move(other.data_channels_);
    video_track_ = std::move(other.video_track_);
    media_stall_ = std::move(other.media_stall_);
    feedback_ = std::move(other.feedback_);
    screen_track_slot_ = std::move(other.screen_track_slot_);
    task_ = std::move(other.task_);
  }
  return *this;
}

SignalingClient::~SignalingClient() { drop(); }

// Sending consumes close_tx_, so a second drop(), or one on a moved-from client, sends no reason.
// Releasing task_ marks its receiver as gone but does not wait for the task to end.
void SignalingClient::drop() {
  if (close_tx_) close_tx_.send(std::string(kHandleDropped));
  events_.release();
  data_channels_.release();
  video_track_ = {};
  media_stall_.finish();
  feedback_ = {};
  screen_track_slot_.reset();
  task_.release();
}

asio::awaitable<Result<SignalingClient, SignalingClientError>> connect_signaling_client(
    SignalingClientConfig config) {
  using R = Result<SignalingClient, SignalingClientError>;
  // The URL and the header are both built before the socket is opened, so a failure in either
  // returns without a connection to clean up.
  auto url = build_signaling_url(config);
  if (!url) co_return R(url.error());
  auto authorization = signaling::authorization_header_value(config.bearer_token.view());
  if (!authorization) co_return R(SignalingClientError(SignalingClientError::InvalidAuthorizationHeader));

  auto outer = co_await asio::this_coro::executor;
  // The socket, the channels and the session task share this strand, so the task's steps do not
  // overlap even on a multi-threaded runtime. This coroutine itself stays on the outer executor.
  asio::any_io_executor strand = asio::make_strand(outer);
  auto socket = co_await signaling::SignalingSocket::open(strand, *url, std::move(*authorization));
  if (!socket) co_return R(socket.error());

  auto setup = co_await signaling::prepare_session(std::move(*socket), config);
  if (!setup) co_return R(setup.error());

  // Each pair made below is split between these two. Close reasons and stall reports travel from
  // client to task, so the client keeps those senders; for the other pairs it keeps the receiving
  // end.
  SignalingClient client;
  signaling::SessionChannels channels;
  {
    auto [tx, rx] = signaling::OneShot<std::string>::make(strand);
    client.close_tx_ = std::move(tx);
    channels.close_reason = std::move(rx);
  }
  {
    auto [tx, rx] = signaling::UnboundedQueue<SignalingClientEvent>::make(strand);
    channels.events = std::move(tx);
    client.events_ = std::move(rx);
  }
  {
    auto [tx, rx] = signaling::OneShot<SignalingClient::DataChannelResult>::make(strand);
    channels.data_channels = std::move(tx);
    client.data_channels_ = std::move(rx);
  }
  // On a host these members stay default-constructed. The video reader then tests false and must
  // not be asked for latest(), which dereferences its state.
  if (config.role == SignalingRole::Controller) {
    auto [pub, reader] =
        signaling::LatestValue<RemoteVideoTrackState>::make(strand, RemoteVideoTrackState{});
    channels.video_track = std::move(pub);
    client.video_track_ = std::move(reader);
    auto [tx, rx] = signaling::UnboundedQueue<MediaStallReport>::make(strand);
    client.media_stall_ = std::move(tx);
    channels.media_stall = std::move(rx);
  }
  {
    auto [pub, reader] = signaling::LatestValue<std::optional<VideoSenderFeedback>>::make(
        strand, std::optional<VideoSenderFeedback>{});
    channels.feedback = std::move(pub);
    client.feedback_ = std::move(reader);
  }
  channels.screen_track_slot = std::make_shared<ScreenTrackSlot>();
  client.screen_track_slot_ = channels.screen_track_slot;

  auto [task_tx, task_rx] = signaling::OneShot<SignalingClient::TaskResult>::make(strand);
  client.task_ = std::move(task_rx);
  // The shared_ptr makes the handler copyable although Sender is move-only. If the handler is
  // destroyed without running, the last copy releases the sender, and await_signaling_task()
  // reports a dropped task instead of waiting forever.
  asio::co_spawn(
      strand, signaling::run_signaling_session(std::move(*setup), std::move(channels)),
      [tx = std::make_shared<signaling::OneShot<SignalingClient::TaskResult>::Sender>(
           std::move(task_tx))](std::exception_ptr e,
                                Result<void, SignalingClientError> result) mutable {
        if (e) {
          tx->send(SignalingClientError::task_join(exception_text(e)));
        } else {
          tx->send(std::move(result));
        }
      });
  // The moved-from local is still destroyed here, but its close_tx_ is empty, so its drop() does
  // not end the new session.
  co_return R(std::move(client));
}

asio::awaitable<std::optional<SignalingClientEvent>> recv_signaling_event(
    SignalingClient& client) {
  co_return co_await client.events_.receive();
}

asio::awaitable<BoxedResult<>> wait_for_session_ready(SignalingEventReceiver& events) {
  // One timer serves the whole loop, so state changes do not extend the limit: if they use up 4 s
  // of a 10 s limit, 6 s remain.
  asio::steady_timer timer(co_await asio::this_coro::executor, kSessionReadyTimeout);
  for (;;) {
    auto outcome =
        co_await (events.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return BoxedError(ElapsedError{});
    auto& event = std::get<0>(outcome);
    if (!event) {
      // A receive that gave up because of the timer is not the end of the
      // stream; the timer branch decides then.
      if (!events.ended()) continue;
      co_return BoxedError::text(std::string(kClosedEarly));
    }
    if (std::holds_alternative<SignalingClientEvent::StateChanged>(event->value)) continue;
    // The event that ends the wait is taken from the queue and discarded, as are the state changes
    // before it; a caller that needs its content must read the queue itself.
    co_return BoxedResult<>{};
  }
}

asio::awaitable<Result<RemoteDataChannels, SignalingClientError>> wait_data_channels(
    SignalingClient& client) {
  using R = Result<RemoteDataChannels, SignalingClientError>;
  if (!client.data_channels_) {
    co_return R(SignalingClientError::data_channels_unavailable(std::string(kDataChannelsTaken)));
  }
  // Moving the receiver out before waiting empties the member, so a second call fails at the check
  // above, even while this one is still suspended.
  auto receiver = std::move(client.data_channels_);
  auto delivered = co_await receiver.receive();
  if (delivered) {
    if (auto* channels = std::get_if<RemoteDataChannels>(&*delivered)) {
      co_return R(std::move(*channels));
    }
    co_return R(SignalingClientError::data_channels_unavailable(
        std::move(std::get<std::string>(*delivered))));
  }
  // The task ended without serving the wait: its own result says why.
  auto task = co_await await_signaling_task(client);
  // This wait has used up client.task_, so a later await_signaling_task() or
  // close_signaling_client() on the same client returns success whatever the task's result was.
  if (!task) co_return R(task.error());
  co_return R(SignalingClientError::data_channels_unavailable(std::string(kEndedWithoutReason)));
}

asio::awaitable<Result<void, SignalingClientError>> await_signaling_task(SignalingClient& client) {
  using R = Result<void, SignalingClientError>;
  if (!client.task_) co_return R{};
  auto receiver = std::move(client.task_);
  auto result = co_await receiver.receive();
  // None arrives when the completion handler was destroyed unrun, or when this wait itself was
  // cancelled.
  if (!result) co_return R(SignalingClientError::task_join("signaling task was dropped"));
  co_return std::move(*result);
}

asio::awaitable<Result<void, SignalingClientError>> close_signaling_client(
    SignalingClient client, std::string_view reason) {
  // A task that has already ended takes no reason; that is not a failure.
  if (client.close_tx_) client.close_tx_.send(close_reason_message(reason));
  // The wait must come before drop(): drop() releases task_, and an empty task_ counts as success,
  // so the reverse order would return at once and lose the task's result.
  auto result = co_await await_signaling_task(client);
  client.drop();
  co_return result;
}

}  // namespace crossprobe

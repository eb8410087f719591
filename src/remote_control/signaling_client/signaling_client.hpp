// The signaling client: what a host or a controller holds while it takes
// part in one signaling session. Connecting opens the signaling WebSocket,
// makes the session's state machine and peer connection and starts the
// session task, which from then on does all the work; the handle only
// receives events, receives the opened data channels once, and ends or
// abandons the session.
#pragma once

#include "protocol/error.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/signaling_client/channels.hpp"
#include "remote_control/signaling_client/signaling_client_error.hpp"
#include "remote_control/signaling_client/signaling_config.hpp"
#include "remote_control/transport/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace crossprobe {

struct SignalingClientEvent {
  struct SessionReady {
    std::string session_id;
    SignalingRole role{};
    SignalingRole peer_role{};
    bool operator==(const SessionReady&) const = default;
  };
  struct StateChanged {
    std::optional<TransportPath> path;
    TransportSignalingState state{};
    bool operator==(const StateChanged&) const = default;
  };
  std::variant<SessionReady, StateChanged> value;
  bool operator==(const SignalingClientEvent&) const = default;
};

// The data channels of a connected session. `control` and `clipboard` are
// open when delivered; `file` is absent on a controller whose connection has
// none.
struct RemoteDataChannels {
  DataChannel control;
  DataChannel clipboard;
  std::optional<DataChannel> file;
};

using SignalingEventReceiver = signaling::UnboundedQueue<SignalingClientEvent>::Receiver;

// What the session task publishes about the controller's remote video
// track: the track, or why there is none.
using RemoteVideoTrackState = std::variant<std::monostate, RemoteTrack, std::string>;
// One report by the application that the received video stalled.
struct MediaStallReport {};

// What a host's session task publishes about its screen sender.
using VideoSenderFeedback = ScreenFeedback;

// Always holds the current transport's screen track (host).
class ScreenTrackSlot {
 public:
  void set(std::shared_ptr<ScreenVideoTrack> track) {
    std::lock_guard lock(mutex_);
    track_ = std::move(track);
  }
  std::shared_ptr<ScreenVideoTrack> get() const {
    std::lock_guard lock(mutex_);
    return track_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ScreenVideoTrack> track_;
};

namespace signaling {
struct SessionChannels;  // the session task's ends
}  // namespace signaling

class SignalingClient {
 public:
  SignalingClient() = default;
  SignalingClient(SignalingClient&&) noexcept = default;
  SignalingClient& operator=(SignalingClient&& other) noexcept;
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  // Releasing a client that was not closed abandons its session: the task
  // receives "client_handle_dropped", tells the server and cleans up.
  ~SignalingClient();

  SignalingEventReceiver& events() { return events_; }

  // Controller: the remote video track, or the text of why there is none.
  signaling::LatestValue<RemoteVideoTrackState>::Reader& remote_video_track() {
    return video_track_;
  }
  // Controller: where the application reports stalls of the received video.
  signaling::UnboundedQueue<MediaStallReport>::Sender& media_stall_reports() {
    return media_stall_;
  }
  // Host: the latest feedback on the screen sender.
  signaling::LatestValue<std::optional<VideoSenderFeedback>>::Reader& video_feedback() {
    return feedback_;
  }
  // Host: the current transport's screen track.
  const std::shared_ptr<ScreenTrackSlot>& screen_track_slot() const { return screen_track_slot_; }

 private:
  friend boost::asio::awaitable<Result<SignalingClient, SignalingClientError>>
  connect_signaling_client(SignalingClientConfig config);
  friend boost::asio::awaitable<Result<RemoteDataChannels, SignalingClientError>>
  wait_data_channels(SignalingClient& client);
  friend boost::asio::awaitable<Result<void, SignalingClientError>> await_signaling_task(
      SignalingClient& client);
  friend boost::asio::awaitable<Result<void, SignalingClientError>> close_signaling_client(
      SignalingClient client, std::string_view reason);
  friend boost::asio::awaitable<std::optional<SignalingClientEvent>> recv_signaling_event(
      SignalingClient& client);

  using DataChannelResult = std::variant<RemoteDataChannels, std::string>;
  using TaskResult = Result<void, SignalingClientError>;

  void drop();

  signaling::OneShot<std::string>::Sender close_tx_;
  SignalingEventReceiver events_;
  signaling::OneShot<DataChannelResult>::Receiver data_channels_;
  signaling::LatestValue<RemoteVideoTrackState>::Reader video_track_;
  signaling::UnboundedQueue<MediaStallReport>::Sender media_stall_;
  signaling::LatestValue<std::optional<VideoSenderFeedback>>::Reader feedback_;
  std::shared_ptr<ScreenTrackSlot> screen_track_slot_;
  signaling::OneShot<TaskResult>::Receiver task_;
};

// Checks the configuration, opens the WebSocket, makes the machine and the
// peer connection and starts the session task.
boost::asio::awaitable<Result<SignalingClient, SignalingClientError>> connect_signaling_client(
    SignalingClientConfig config);

// The next event, or none once the session task has ended and every queued
// event has been taken.
boost::asio::awaitable<std::optional<SignalingClientEvent>> recv_signaling_event(
    SignalingClient& client);

// Waits up to 10 s for the first event that is not a state change.
// Fails with the text "信令连接提前关闭" when the session ends first, or with
// the time-out error.
boost::asio::awaitable<BoxedResult<>> wait_for_session_ready(SignalingEventReceiver& events);

// The opened data channels, once.
boost::asio::awaitable<Result<RemoteDataChannels, SignalingClientError>> wait_data_channels(
    SignalingClient& client);

// The session task's own result; success when it was already taken.
boost::asio::awaitable<Result<void, SignalingClientError>> await_signaling_task(
    SignalingClient& client);

// Sends the normalised reason to the session task and waits for it to end.
boost::asio::awaitable<Result<void, SignalingClientError>> close_signaling_client(
    SignalingClient client, std::string_view reason);

}  // namespace crossprobe

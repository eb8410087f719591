// The signaling session task: owns the WebSocket, the session's state
// machine and its peer connection, and answers every event of the session
// until it ends.
#pragma once

#include "remote_control/signaling_client/channels.hpp"
#include "remote_control/signaling_client/signaling_client.hpp"
#include "remote_control/signaling_client/signaling_client_error.hpp"
#include "remote_control/signaling_client/signaling_socket.hpp"
#include "remote_control/signaling_client/transport_steps.hpp"
#include "remote_control/transport/transport.hpp"
#include "remote_control/transport_signaling/transport_signaling.hpp"
#include "protocol/signaling.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace crossprobe::signaling {

using DataChannelResult = std::variant<RemoteDataChannels, std::string>;

// The task's ends of the channels shared with the client handle.
struct SessionChannels {
  UnboundedQueue<SignalingClientEvent>::Sender events;
  OneShot<std::string>::Receiver close_reason;
  OneShot<DataChannelResult>::Sender data_channels;
  // Controller only.
  LatestValue<RemoteVideoTrackState>::Publisher video_track;
  UnboundedQueue<MediaStallReport>::Receiver media_stall;
  // Host: published from the screen sender's feedback.
  LatestValue<std::optional<VideoSenderFeedback>>::Publisher feedback;
  std::shared_ptr<ScreenTrackSlot> screen_track_slot;
};

// What connecting made for the task: the open WebSocket and the session
// record (machine, transport configuration, peer connection, role).
struct SessionSetup {
  std::unique_ptr<SignalingSocket> socket;
  TransportSession session;
  std::chrono::nanoseconds heartbeat_interval{};
  std::chrono::nanoseconds direct_connection_timeout{};
};

// Makes the machine and the peer connection for an opened socket. On
// failure the socket is released without a close frame.
boost::asio::awaitable<Result<SessionSetup, SignalingClientError>> prepare_session(
    std::unique_ptr<SignalingSocket> socket, const SignalingClientConfig& config);

boost::asio::awaitable<Result<void, SignalingClientError>> run_signaling_session(
    SessionSetup setup, SessionChannels channels);

// One message as one text frame, refused above 262,144 bytes.
boost::asio::awaitable<Result<void, SignalingClientError>> send_signaling_message(
    SignalingSocket& socket, const SignalingMessage& message);
boost::asio::awaitable<Result<void, SignalingClientError>> send_transport_status(
    SignalingSocket& socket, std::string_view session_id, TransportStatus status);
// Delivers state changes to the application and sends messages, in order;
// the first failed send stops the rest.
boost::asio::awaitable<Result<void, SignalingClientError>> flush_outbound_queue(
    ClientActions actions, SignalingSocket& socket,
    UnboundedQueue<SignalingClientEvent>::Sender& events);
// Polls the channel's state every 10 ms until it is open.
boost::asio::awaitable<Result<void, SignalingClientError>> wait_data_channel_open(
    const DataChannel& channel, std::string_view name);
void push_signaling_event(UnboundedQueue<SignalingClientEvent>::Sender& events,
                          SignalingClientEvent event);

}  // namespace crossprobe::signaling

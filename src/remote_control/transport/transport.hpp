// One WebRTC peer connection of a host or a controller, and what the session
// does with it: building it from a transport configuration, the events the
// stack reports (local candidates, gathering, connection states, the remote
// side's data channels and tracks), the data channels themselves, the offer
// and answer steps, remote candidates, the screen sender's feedback and the
// closing. This header keeps the WebRTC stack's own types out of sight, so
// the rest of the system does not compile against them.
#pragma once

#include "protocol/error.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/transport/event_queue.hpp"
#include "remote_control/transport_config/transport_config.hpp"
#include "remote_control/transport_config/transport_error.hpp"
#include "remote_control/video_track/screen_video_track.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace crossprobe {

namespace transport_detail {
class TransportCore;
class DataChannelCore;
class RemoteTrackCore;
}  // namespace transport_detail

inline constexpr const char* kControlChannelLabel = "remote-control";
inline constexpr const char* kClipboardChannelLabel = "remote-clipboard";
inline constexpr const char* kFileChannelLabel = "remote-file";

// The standard peer-connection states.
enum class PeerConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view debug_name(PeerConnectionState state);

// A gathered local candidate in its init form.
struct LocalIceCandidate {
  std::string candidate;  // "candidate:..." line
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const LocalIceCandidate&) const = default;
};
// One item of the local-candidate queue: a candidate, or the text of why one
// could not be converted.
using LocalCandidateItem = std::variant<LocalIceCandidate, std::string>;

// The standard data-channel ready states.
enum class DataChannelState : std::uint8_t { Connecting, Open, Closing, Closed };
std::string_view debug_name(DataChannelState state);

// What a reader of a data channel gets next. Messages that arrived before the
// channel closed always come before its end.
struct DataChannelEvent {
  enum class Kind : std::uint8_t { Message, End, Error };
  Kind kind = Kind::End;
  SecretBytes data;   // Message: the bytes, wiped when released
  bool binary = false;  // Message: sent as binary (else as text)
  std::string error;  // Error: the stack's text
};

// A shared handle of one data channel; copies refer to the same channel.
class DataChannel {
 public:
  DataChannel() = default;
  explicit DataChannel(std::shared_ptr<transport_detail::DataChannelCore> core);

  explicit operator bool() const { return core_ != nullptr; }
  const std::string& label() const;
  DataChannelState ready_state() const;

  // Queues one message. Fails with WebRtc when the channel is not open or the
  // stack refuses the message.
  boost::asio::awaitable<Result<void, WebRtcTransportError>> send(std::span<const std::uint8_t> bytes,
                                                                  bool binary = false);
  boost::asio::awaitable<Result<void, WebRtcTransportError>> send_text(std::string_view text) {
    return send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()),
                false);
  }

  // The next event; one reader at a time. After the end (or an error) every
  // further call returns the same end again.
  boost::asio::awaitable<DataChannelEvent> next_event();

  // Starts the closing handshake; the end reaches the readers of both sides.
  void close();

  bool same_channel(const DataChannel& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<transport_detail::DataChannelCore> core_;
};

// A remote media track (the controller's view of the host's screen track).
class RemoteTrack {
 public:
  RemoteTrack() = default;
  explicit RemoteTrack(std::shared_ptr<transport_detail::RemoteTrackCore> core);
  explicit operator bool() const { return core_ != nullptr; }
  const std::string& id() const;
  const std::string& kind() const;  // "video"

 private:
  std::shared_ptr<transport_detail::RemoteTrackCore> core_;
};

// A shared handle of the peer connection itself; the record below and the
// closing operation use it.
class PeerConnection {
 public:
  PeerConnection() = default;
  explicit PeerConnection(std::shared_ptr<transport_detail::TransportCore> core);
  explicit operator bool() const { return core_ != nullptr; }
  transport_detail::TransportCore* core() const { return core_.get(); }
  const std::shared_ptr<transport_detail::TransportCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<transport_detail::TransportCore> core_;
};

// The RTP sender that adding the screen track returned (host only).
struct ScreenSender {
  std::uint32_t ssrc = 0;  // the SSRC the sender announces
};

struct WebRtcTransport {
  std::chrono::nanoseconds gathering_timeout{};
  PeerConnection peer_connection;
  EventQueue<LocalCandidateItem>::Receiver local_candidates;
  EventQueue<PeerConnectionState>::Receiver connection_states;
  EventQueue<DataChannel>::Receiver incoming_control;
  EventQueue<DataChannel>::Receiver incoming_clipboard;
  EventQueue<DataChannel>::Receiver incoming_file;
  EventQueue<RemoteTrack>::Receiver remote_tracks;
  std::optional<DataChannel> control_channel;
  std::optional<DataChannel> clipboard_channel;
  std::optional<DataChannel> file_channel;
  std::shared_ptr<ScreenVideoTrack> screen_track;
  std::optional<ScreenSender> screen_sender;
  SignalingRole role = SignalingRole::Controller;
  IcePolicy ice_policy = IcePolicy::All;

  // Set once ICE gathering has completed; never cleared.
  bool gathering_complete() const;
};

// Builds the peer connection of one session. The host's screen track draws
// its SSRC from `random`.
boost::asio::awaitable<Result<WebRtcTransport, WebRtcTransportError>> create_transport(
    WebRtcTransportConfig config, SignalingRole role,
    SecureRandomSource random = system_secure_random);

// Waits, at most the transport's gathering time-out, until ICE gathering has
// completed.
boost::asio::awaitable<Result<void, WebRtcTransportError>> wait_ice_gathering_complete(
    const WebRtcTransport& transport);

// The SDP of the current local description.
boost::asio::awaitable<Result<std::string, WebRtcTransportError>> local_description_sdp(
    const WebRtcTransport& transport);

// Closes the peer connection and waits until the close has finished.
boost::asio::awaitable<Result<void, WebRtcTransportError>> await_peer_operation(
    const PeerConnection& peer_connection);

// The peer-connection steps of the offer/answer exchange. Each finishes when
// the stack has applied it; none waits for gathering.
// createOffer (no options), then setLocalDescription with it.
boost::asio::awaitable<Result<void, WebRtcTransportError>> create_local_offer(
    const WebRtcTransport& transport);
// setRemoteDescription with the offer, createAnswer, setLocalDescription.
boost::asio::awaitable<Result<void, WebRtcTransportError>> answer_remote_offer(
    const WebRtcTransport& transport, const std::string& offer_sdp);
// setRemoteDescription with the answer.
boost::asio::awaitable<Result<void, WebRtcTransportError>> apply_remote_answer(
    const WebRtcTransport& transport, const std::string& answer_sdp);
// addIceCandidate.
boost::asio::awaitable<Result<void, WebRtcTransportError>> add_remote_candidate(
    const WebRtcTransport& transport, const std::string& candidate,
    const std::optional<std::string>& sdp_mid, std::optional<std::uint16_t> sdp_mline_index);

// What the receiver of the screen track last reported about it, with the
// sender's own figures at that moment.
struct ReceiverReportFigures {
  double fraction_lost = 0;   // 0 to below 1
  std::int64_t packets_lost = 0;  // cumulative
  double jitter_seconds = 0;
  std::optional<double> round_trip_time_seconds;
  double reported_at_ms = 0;  // when the report was received
};
struct OutboundRtpFigures {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t nack_count = 0;
};
struct ScreenFeedback {
  std::optional<ReceiverReportFigures> report;
  std::uint32_t pli_count = 0;
  std::uint32_t fir_count = 0;
  OutboundRtpFigures outbound;
  std::optional<double> current_round_trip_time_seconds;  // nominated candidate pair
};

// Waits until the peer's RTCP for the screen track has brought something new
// (a receiver report, a picture loss indication or a full intra request),
// updates the track's counters and returns the figures. Host only.
boost::asio::awaitable<Result<ScreenFeedback, WebRtcTransportError>> read_screen_feedback(
    const WebRtcTransport& transport);

}  // namespace crossprobe

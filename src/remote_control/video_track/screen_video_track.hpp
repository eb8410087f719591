// The host's outgoing screen track: the system's one video codec (H.264,
// constrained baseline 42e01f, packetization mode 1), the track's identifiers
// and SSRC, its RTP packetizer settings and the counters of the receiver's
// picture-loss and full-intra requests. This header stays free of the WebRTC
// stack; the transport turns the record into the stack's own track.
#pragma once

#include "protocol/error.hpp"
#include "remote_control/transport_config/video_track_error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace crossprobe {

inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint32_t kVideoClockRate = 90000;
inline constexpr std::size_t kScreenTrackMtu = 1200;
inline constexpr const char* kScreenStreamId = "remote-screen-stream";
inline constexpr const char* kScreenTrackLabel = "远程屏幕";

struct RtcpFeedbackEntry {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedbackEntry&) const = default;
};

// The codec as the media engine registers it and as the track carries it.
struct H264CodecParameters {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedbackEntry> rtcp_feedback;
  std::uint8_t payload_type = 0;
};

H264CodecParameters h264_codec_parameters();

// The profile-level-id and packetization mode that the fmtp line names; the
// transport picks the stack's matching codec by them.
inline constexpr const char* kH264ProfileLevelId = "42e01f";
inline constexpr const char* kH264PacketizationMode = "1";

struct RtpPacketizerSettings {
  std::size_t mtu = kScreenTrackMtu;
  std::uint8_t payload_type = kH264PayloadType;
  std::uint32_t ssrc = 0;
  std::string payloader;  // the MIME type whose payloader is used
  std::uint32_t clock_rate = kVideoClockRate;
  std::uint16_t first_sequence_number = 0;
  std::uint32_t first_timestamp = 0;
};

class ScreenVideoTrack {
 public:
  std::uint32_t ssrc() const { return ssrc_; }
  const std::string& stream_id() const { return stream_id_; }
  const std::string& track_id() const { return track_id_; }
  const std::string& label() const { return label_; }
  const H264CodecParameters& codec() const { return codec_; }

  // Nothing in this system writes frames, so neither lock is taken by it;
  // they exist for a frame writer.
  struct PacketizerState {
    RtpPacketizerSettings packetizer;
    std::vector<std::vector<std::uint8_t>> pending;
  };
  struct FrameState {};
  std::mutex& packetizer_mutex() const { return packetizer_mutex_; }
  PacketizerState& packetizer_state() { return packetizer_state_; }
  std::mutex& frame_mutex() const { return frame_mutex_; }
  FrameState& frame_state() { return frame_state_; }

  std::atomic<std::uint32_t> pli_count{0};
  std::atomic<std::uint32_t> fir_count{0};

  // Use create_screen_video_track.
  ScreenVideoTrack(std::uint32_t ssrc, H264CodecParameters codec, RtpPacketizerSettings packetizer);

 private:
  std::uint32_t ssrc_;
  std::string stream_id_;
  std::string track_id_;
  std::string label_;
  H264CodecParameters codec_;
  mutable std::mutex packetizer_mutex_;
  PacketizerState packetizer_state_;
  mutable std::mutex frame_mutex_;
  FrameState frame_state_;
};

// Fills the buffer with secure random bytes; on failure returns the source's
// error text.
using SecureRandomSource = std::function<std::optional<std::string>(std::span<std::uint8_t>)>;

// The operating system's entropy call.
std::optional<std::string> system_secure_random(std::span<std::uint8_t> out);

Result<std::shared_ptr<ScreenVideoTrack>, VideoTrackError> create_screen_video_track(
    const SecureRandomSource& random = system_secure_random);

}  // namespace crossprobe

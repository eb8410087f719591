/*
 * Creates the record of the outgoing screen track. Random bytes from a replaceable source become
 * the SSRC, which then goes into the track id and the packetizer settings alike, so that the three
 * agree. The codec parameters are fixed, and a failing random source ends creation with an error
 * before a track exists.
 */
#include "remote_control/video_track/screen_video_track.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace crossprobe {

H264CodecParameters h264_codec_parameters() {
  H264CodecParameters c;
  c.mime_type = "video/H264";
  c.clock_rate = kVideoClockRate;
  c.channels = 0;
  // Only the profile comes from its constant; the packetization mode is spelled out here and must
  // be kept equal to kH264PacketizationMode.
  c.sdp_fmtp_line = fill_message("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}",
                                 kH264ProfileLevelId);
  // Offers the receiver both ways to ask for a fresh picture, matching the track's two request
  // counters.
  c.rtcp_feedback = {{"ccm", "fir"}, {"nack", "pli"}};
  c.payload_type = kH264PayloadType;
  return c;
}

// The SSRC makes the track id distinct, for example "remote-screen-7" for 7, while stream id and
// label are constant.
ScreenVideoTrack::ScreenVideoTrack(std::uint32_t ssrc, H264CodecParameters codec,
                                   RtpPacketizerSettings packetizer)
    : ssrc_(ssrc),
      stream_id_(kScreenStreamId),
      track_id_("remote-screen-" + std::to_string(ssrc)),
      label_(kScreenTrackLabel),
      codec_(std::move(codec)) {
  packetizer_state_.packetizer = std::move(packetizer);
}

std::optional<std::string> system_secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, hence the loop and the offset. With flags 0 it blocks
    // until the kernel's entropy pool is ready.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; trying again is enough.
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

Result<std::shared_ptr<ScreenVideoTrack>, VideoTrackError> create_screen_video_track(
    const SecureRandomSource& random) {
  std::uint8_t bytes[4] = {};
  // A value here means failure: the optional holds the error text, not the bytes.
  if (auto failure = random(std::span<std::uint8_t>(bytes, sizeof bytes))) {
    return VideoTrackError::random(std::move(*failure));
  }
  std::uint32_t ssrc = 0;
  std::memcpy(&ssrc, bytes, sizeof ssrc);
  // Zero is kept out of use as an SSRC by mapping it to 1.
  if (ssrc == 0) ssrc = 1;

  H264CodecParameters codec = h264_codec_parameters();
  // The stack has a payloader for H.264 only; any other codec would be a
  // programming error of this module.
  if (codec.mime_type != "video/H264") {
    return VideoTrackError::webrtc("no payloader for " + codec.mime_type);
  }

  // Sequence numbers and timestamps only need to be unpredictable enough to
  // avoid collisions between streams, not secret.
  std::minstd_rand fast(std::random_device{}());
  // MTU, payload type and clock rate keep the struct's defaults, which share their constants with
  // the codec parameters.
  RtpPacketizerSettings packetizer;
  packetizer.ssrc = ssrc;
  packetizer.payloader = codec.mime_type;
  packetizer.first_sequence_number = static_cast<std::uint16_t>(fast());
  // One draw stays below 2^31 and would leave the top bit clear; the second, shifted by 16, lets
  // the start cover the full 32 bits.
  packetizer.first_timestamp = static_cast<std::uint32_t>(fast()) ^ (static_cast<std::uint32_t>(fast()) << 16);
  return std::make_shared<ScreenVideoTrack>(ssrc, std::move(codec), std::move(packetizer));
}

}  // namespace crossprobe

/*
 * Builds the video track's errors and renders them in a debug and a display form. As with the
 * transport error that wraps this type, a factory pairs a code with its single payload field, and
 * both renderers choose by code which field to read. A new variant needs a case in each of the two
 * switches.
 */
#include "remote_control/transport_config/video_track_error.hpp"

namespace crossprobe {

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view debug_name(H264Bitstream v) {
  switch (v) {
    case H264Bitstream::AnnexB: return "AnnexB";
    case H264Bitstream::Avcc: return "Avcc";
    case H264Bitstream::Unknown: return "Unknown";
  }
  return "Unknown";
}

VideoTrackError VideoTrackError::random(std::string text) {
  VideoTrackError e(Random);
  e.text = std::move(text);
  return e;
}

VideoTrackError VideoTrackError::invalid_frame_rate(std::uint32_t rate) {
  VideoTrackError e(InvalidFrameRate);
  e.frame_rate = rate;
  return e;
}

// Records the form that was actually received, which the display text names next to the one that
// is accepted.
VideoTrackError VideoTrackError::unsupported_bitstream(H264Bitstream bitstream) {
  VideoTrackError e(UnsupportedBitstream);
  e.bitstream = bitstream;
  return e;
}

VideoTrackError VideoTrackError::webrtc(std::string text) {
  VideoTrackError e(WebRtc);
  e.text = std::move(text);
  return e;
}

std::string VideoTrackError::debug() const {
  switch (code) {
    case Random: return DebugTuple("Random").text(text).str();
    case EmptyFrame: return "EmptyFrame";
    case InvalidFrameRate: return DebugTuple("InvalidFrameRate").number(frame_rate).str();
    case UnsupportedBitstream:
      // The variant name goes in as a ready-made field, unlike the free text of Random and WebRtc,
      // which goes through text().
      return DebugTuple("UnsupportedBitstream").field(debug_name(bitstream)).str();
    case InvalidAnnexB: return "InvalidAnnexB";
    case WebRtc: return DebugTuple("WebRtc").text(text).str();
    case TrackStateUnavailable: return "TrackStateUnavailable";
  }
  // Reached only by a code value outside the enumerators; display() falls back to the same
  // variant, so both forms agree.
  return "EmptyFrame";
}

std::string VideoTrackError::display() const {
  switch (code) {
    case Random: return fill_message("无法生成视频轨道 SSRC: {}", text);
    case EmptyFrame: return "H.264 视频帧不能为空";
    case InvalidFrameRate:
      return fill_message("H.264 视频帧率无效: {}", std::to_string(frame_rate));
    case UnsupportedBitstream:
      // For example, an Avcc stream fills the placeholder with "Avcc", the same name the debug
      // form uses.
      return fill_message("WebRTC 视频轨道只接受 Annex B H.264，实际为 {}", debug_name(bitstream));
    case InvalidAnnexB: return "Annex B H.264 缺少 NAL 起始码";
    case WebRtc: return fill_message("WebRTC 视频轨道操作失败: {}", text);
    case TrackStateUnavailable: return "Host video track state is unavailable";
  }
  return "H.264 视频帧不能为空";
}

}  // namespace crossprobe

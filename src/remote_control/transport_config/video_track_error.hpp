// The failures of the host's screen video track. The type lives beside the
// transport's own error, which wraps it, so that both stay free of the WebRTC
// stack's headers.
#pragma once

#include "protocol/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace crossprobe {

// The form of an H.264 byte stream.
enum class H264Bitstream : std::uint8_t { AnnexB, Avcc, Unknown };
// Debug and display forms: the variant name.
std::string_view debug_name(H264Bitstream v);

class VideoTrackError final : public ErrorKind<VideoTrackError> {
 public:
  enum class Code : std::uint8_t {
    Random,
    EmptyFrame,
    InvalidFrameRate,
    UnsupportedBitstream,
    InvalidAnnexB,
    WebRtc,
    TrackStateUnavailable
  };
  using enum Code;

  VideoTrackError() = default;
  VideoTrackError(Code c) : code(c) {}  // NOLINT: fieldless variants
  static VideoTrackError random(std::string text);
  static VideoTrackError invalid_frame_rate(std::uint32_t rate);
  static VideoTrackError unsupported_bitstream(H264Bitstream bitstream);
  static VideoTrackError webrtc(std::string text);

  Code code{};
  std::string text;           // Random, WebRtc
  std::uint32_t frame_rate{};  // InvalidFrameRate
  H264Bitstream bitstream{};  // UnsupportedBitstream

  std::string debug() const override;
  std::string display() const override;
  bool operator==(const VideoTrackError& o) const {
    return code == o.code && text == o.text && frame_rate == o.frame_rate &&
           bitstream == o.bitstream;
  }
};

}  // namespace crossprobe

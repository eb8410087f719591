// The errors of the signaling client and its session task.
#pragma once

#include "protocol/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crossprobe {

// What the URL parser says about an endpoint that is no absolute URL.
class UrlParseError final : public ErrorKind<UrlParseError> {
 public:
  UrlParseError() = default;
  static UrlParseError with(std::string message) {
    UrlParseError e;
    e.message_ = std::move(message);
    return e;
  }
  std::string debug() const override { return DebugTuple("UrlParseError").text(message_).str(); }
  std::string display() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The runtime's time-out error of a bounded wait.
class ElapsedError final : public ErrorKind<ElapsedError> {
 public:
  std::string debug() const override { return "Elapsed(())"; }
  std::string display() const override { return "deadline has elapsed"; }
};

class SignalingClientError final : public ErrorKind<SignalingClientError> {
 public:
  enum class Code : std::uint8_t {
    InvalidEndpointLength,
    InvalidSessionId,
    InvalidBearerToken,
    InvalidHeartbeatInterval,
    InvalidDirectConnectionTimeout,
    UnsupportedScheme,
    MissingHost,
    EndpointContainsQueryOrFragment,
    InvalidUrl,
    InvalidAuthorizationHeader,
    WebSocket,
    Bridge,
    Serialization,
    WrongSession,
    WrongRole,
    InvalidServerMessage,
    Server,
    TaskJoin,
    DataChannelsUnavailable,
    VideoTrackUnavailable,
  };
  using enum Code;

  SignalingClientError() = default;
  // The fieldless variants.
  SignalingClientError(Code c) : code_(c) {}  // NOLINT: lets callers write the bare variant

  static SignalingClientError invalid_url(UrlParseError e);
  static SignalingClientError websocket(std::string text);
  // `e` is a TransportSignalingError.
  static SignalingClientError bridge(const Error& e);
  // `e` is the JSON writer's error.
  static SignalingClientError serialization(const Error& e);
  static SignalingClientError server(std::string code, std::string message);
  static SignalingClientError task_join(std::string text);
  static SignalingClientError data_channels_unavailable(std::string text);
  static SignalingClientError video_track_unavailable(std::string text);

  Code code() const { return code_; }
  // The text of WebSocket, TaskJoin, DataChannelsUnavailable and
  // VideoTrackUnavailable; the code of Server.
  const std::string& text() const { return text_; }
  // The message of Server.
  const std::string& server_message() const { return message_; }
  // The wrapped error of InvalidUrl, Bridge and Serialization, as its kind.
  template <class E>
  const E* wrapped() const {
    return dynamic_cast<const E*>(inner_.get());
  }

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override { return inner_.get(); }

  bool operator==(const SignalingClientError& o) const {
    return code_ == o.code_ && text_ == o.text_ && message_ == o.message_ &&
           (inner_ ? (o.inner_ && inner_->debug() == o.inner_->debug()) : !o.inner_);
  }

 private:
  static SignalingClientError with_text(Code c, std::string text) {
    SignalingClientError out(c);
    out.text_ = std::move(text);
    return out;
  }

  Code code_{};
  std::string text_;
  std::string message_;
  std::shared_ptr<const Error> inner_;
};

std::string_view debug_name(SignalingClientError::Code code);

inline BoxedError box_signaling_client_error(SignalingClientError e) {
  return BoxedError(std::move(e));
}

}  // namespace crossprobe

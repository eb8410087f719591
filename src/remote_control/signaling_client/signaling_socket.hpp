// The client end of the signaling WebSocket, over plain TCP (ws) or TLS
// (wss), with the session's message limits.
#pragma once

#include "protocol/error.hpp"
#include "protocol/secret.hpp"
#include "protocol/signaling_messages.hpp"
#include "remote_control/signaling_client/signaling_client_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace crossprobe::signaling {

inline constexpr std::size_t kWriteBufferBytes = 131'072;
// Bounds the TCP connect, the TLS handshake and the upgrade together.
inline constexpr std::chrono::seconds kOpenTimeout{30};

// One item read from the socket.
struct WsText {
  std::string text;
};
struct WsBinary {};
// A close frame; no reason when the frame carried no payload.
struct WsClosed {
  std::optional<std::string> reason;
};
// The server ended the connection without a close frame.
struct WsEnd {};
struct WsReadError {
  SignalingClientError error;
};
using WsItem = std::variant<WsText, WsBinary, WsClosed, WsEnd, WsReadError>;

// The WebSocket library's error as the client's `WebSocket` error.
SignalingClientError websocket_error_text(const boost::system::error_code& ec);
// The same conversion for failures while the connection is opened.
SignalingClientError signaling_error_from_websocket(const boost::system::error_code& ec);

// The value of the "Authorization" header, or none when it cannot be one.
std::optional<SecretString> authorization_header_value(std::string_view bearer_token);

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;

  // Connects to the URL (ws or wss) and performs the upgrade with the given
  // "Authorization" value and no other header of ours. `executor` should be
  // a strand: every later operation runs through it.
  static boost::asio::awaitable<Result<std::unique_ptr<SignalingSocket>, SignalingClientError>>
  open(boost::asio::any_io_executor executor, boost::urls::url_view url,
       SecretString authorization);

  // One read may be outstanding at a time; it may overlap a send or a close.
  virtual boost::asio::awaitable<WsItem> read() = 0;
  // One text message.
  virtual boost::asio::awaitable<Result<void, SignalingClientError>> send_text(
      std::string_view text) = 0;
  // A normal close frame; waits for the library to finish. Failures are the
  // caller's to ignore.
  virtual boost::asio::awaitable<boost::system::error_code> close() = 0;
  // Releases the connection without a close frame.
  virtual void abandon() = 0;
};

}  // namespace crossprobe::signaling

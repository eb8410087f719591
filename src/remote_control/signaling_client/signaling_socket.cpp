/*
 * Carries signaling messages over one WebSocket and hands every outcome back as a value: each
 * asynchronous call uses as_tuple, so network errors arrive as error codes instead of exceptions.
 * open resolves the host, connects TCP, performs the TLS handshake for wss and then the upgrade,
 * in that order, and returns the socket only when all of them succeeded. An early return destroys
 * the half-built socket, which drops the connection without a close frame. The deadline lives on
 * the TCP layer under the stream and is lifted at the end of open, so later reads wait without
 * limit. Plain and TLS sockets share one template and differ only in the layer below the
 * WebSocket.
 */
#include "remote_control/signaling_client/signaling_socket.hpp"

#include "remote_control/tls/tls_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/scheme.hpp>

#include <utility>

namespace crossprobe::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

SignalingClientError websocket_error_text(const boost::system::error_code& ec) {
  return SignalingClientError::websocket(ec.message());
}

SignalingClientError signaling_error_from_websocket(const boost::system::error_code& ec) {
  return SignalingClientError::websocket(ec.message());
}

// Prefixes the token and checks the whole result byte by byte: "abc" gives "Bearer abc", while a
// token holding a line break, a DEL (0x7F) or a non-ASCII byte gives none.
std::optional<SecretString> authorization_header_value(std::string_view bearer_token) {
  SecretString value("Bearer ");
  value.str() += bearer_token;
  // The bytes are read as unsigned char; with a signed char, values from 0x80 up would compare as
  // negative numbers.
  for (unsigned char c : value.view()) {
    // Visible ASCII, the space and the tab: nothing that could end or
    // split the header line.
    bool ok = c == '\t' || (c >= 0x20 && c < 0x7F);
    if (!ok) return std::nullopt;
  }
  return value;
}

namespace {

// Covers the ways a peer can vanish without a close frame: TCP end of file, a TLS connection cut
// without its closing alert, and an HTTP stream that ended.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

template <class NextLayer>
class WebSocketImpl final : public SignalingSocket {
 public:
  // The arguments after the context go to the WebSocket stream and through it to the layer below.
  // A plain socket passes a null context.
  template <class... Args>
  explicit WebSocketImpl(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }

  // Must run before the handshake, as upgrade does, so that the limits hold from the first message
  // on. An incoming message above the maximum makes the read fail.
  void apply_limits() {
    ws_.read_message_max(kMaxSignalingMessageBytes);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    // One frame per message.
    ws_.auto_fragment(false);
    // The library's own timers are switched off. During open the TCP layer's deadline does that
    // work, and afterwards a quiet connection is neither pinged nor dropped for being idle.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  asio::awaitable<WsItem> read() override {
    // The buffer is shared by successive reads, and async_read appends to it. Without the clear, a
    // message would start with the bytes of the previous one.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Tested before the general error case because the library reports a received close frame as
    // an error too.
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      // Code "none" means the frame had no payload. A frame with a code but no text gives an empty
      // string instead, so callers can tell the two apart.
      if (reason.code == websocket::close_code::none) co_return WsClosed{std::nullopt};
      co_return WsClosed{std::string(reason.reason.data(), reason.reason.size())};
    }
    if (is_end_of_stream(ec)) co_return WsEnd{};
    if (ec) co_return WsReadError{websocket_error_text(ec)};
    if (ws_.got_text()) co_return WsText{beast::buffers_to_string(buffer_.data())};
    co_return WsBinary{};
  }

  asio::awaitable<Result<void, SignalingClientError>> send_text(std::string_view text) override {
    // Text or binary is a setting of the stream and not of the single write, so it is set before
    // each message.
    ws_.text(true);
    // The write refers to the caller's bytes without copying them, so the text must stay alive
    // until this await returns.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return websocket_error_text(ec);
    co_return Result<void, SignalingClientError>{};
  }

  asio::awaitable<boost::system::error_code> close() override {
    if (!ws_.is_open()) co_return asio::error::not_connected;
    // A server that never answers the close frame must not hold the
    // session's end open.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal,
                                         asio::as_tuple(asio::use_awaitable));
    // Runs whether the close handshake succeeded or timed out, so the TCP connection is gone when
    // this returns.
    beast::get_lowest_layer(ws_).close();
    co_return ec;
  }

  // Closes the TCP socket directly, below TLS and WebSocket, which cancels an outstanding read. It
  // does not wait for the peer.
  void abandon() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // The TLS context outlives the stream that uses it.
  std::shared_ptr<asio::ssl::context> tls_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
};

using PlainSocket = WebSocketImpl<beast::tcp_stream>;
using TlsSocket = WebSocketImpl<beast::ssl_stream<beast::tcp_stream>>;

template <class Socket>
asio::awaitable<boost::system::error_code> upgrade(Socket& socket, const std::string& host_header,
                                                   const std::string& target,
                                                   SecretString authorization) {
  // Limits and decorator both come before the handshake: the decorator is called while the upgrade
  // request is built. The shared pointer keeps the header value alive as long as the stream holds
  // the decorator.
  socket.apply_limits();
  socket.ws().set_option(websocket::stream_base::decorator(
      [authorization = std::make_shared<SecretString>(std::move(authorization))](
          websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization->view());
      }));
  auto [ec] = co_await socket.ws().async_handshake(host_header, target,
                                                   asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Builds the request target from the still-encoded path and query. An empty path becomes "/", so a
// URL with only the query x=1 gives "/?x=1"; a fragment is left out.
std::string request_target(boost::urls::url_view url) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<SignalingSocket>, SignalingClientError>>
SignalingSocket::open(asio::any_io_executor executor, boost::urls::url_view url,
                      SecretString authorization) {
  using R = Result<std::unique_ptr<SignalingSocket>, SignalingClientError>;
  const bool use_tls = url.scheme_id() == boost::urls::scheme::wss;
  // The bare host serves name lookup and TLS, so an IPv6 literal comes without its brackets. The
  // Host header below keeps the brackets and an explicit port.
  std::string host(url.host_address());
  std::string port(url.port());
  if (port.empty()) port = use_tls ? "443" : "80";
  std::string host_header(url.encoded_host_and_port());
  std::string target = request_target(url);
  // The clock starts before the name lookup: a lookup of 4 s leaves 26 s for the connect, the TLS
  // handshake and the upgrade.
  auto deadline = std::chrono::steady_clock::now() + kOpenTimeout;

  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return R(signaling_error_from_websocket(rec));

  // Captures by reference, which holds because it is awaited inside this same coroutine. It must
  // not be spawned separately.
  auto connect = [&](auto& lowest) -> asio::awaitable<boost::system::error_code> {
    lowest.expires_at(deadline);
    auto [ec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (!ec) {
      boost::system::error_code ignored;
      // Sends small messages at once instead of letting TCP gather them. A failure here costs only
      // latency, so it is ignored.
      lowest.socket().set_option(tcp::no_delay(true), ignored);
    }
    co_return ec;
  };

  if (!use_tls) {
    auto socket = std::make_unique<PlainSocket>(nullptr, executor);
    auto& lowest = beast::get_lowest_layer(socket->ws());
    if (auto ec = co_await connect(lowest)) co_return R(signaling_error_from_websocket(ec));
    if (auto ec = co_await upgrade(*socket, host_header, target, std::move(authorization))) {
      co_return R(signaling_error_from_websocket(ec));
    }
    // Without this the open deadline would still be armed and would end a working session 30 s
    // after open began.
    lowest.expires_never();
    co_return R(std::unique_ptr<SignalingSocket>(std::move(socket)));
  }

  if (!tls::ensure_crypto_provider()) {
    co_return R(SignalingClientError::websocket("TLS crypto provider unavailable"));
  }
  auto context = tls::make_client_context();
  if (!context) co_return R(SignalingClientError::websocket(context.error().display()));
  // The context is passed twice: as the shared pointer that keeps it alive and as the reference
  // the TLS stream works with.
  auto socket = std::make_unique<TlsSocket>(*context, executor, **context);
  auto& lowest = beast::get_lowest_layer(socket->ws());
  if (auto ec = co_await connect(lowest)) co_return R(signaling_error_from_websocket(ec));
  auto& tls_stream = socket->ws().next_layer();
  if (auto ec = tls::prepare_client_stream(tls_stream, host)) {
    co_return R(signaling_error_from_websocket(ec));
  }
  // Uses what remains of the deadline set in connect; no new timer is started.
  auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
  if (hec) {
    co_return R(SignalingClientError::websocket(
        tls::handshake_failure_text(tls_stream.native_handle(), hec)));
  }
  if (auto ec = co_await upgrade(*socket, host_header, target, std::move(authorization))) {
    co_return R(signaling_error_from_websocket(ec));
  }
  lowest.expires_never();
  co_return R(std::unique_ptr<SignalingSocket>(std::move(socket)));
}

}  // namespace crossprobe::signaling

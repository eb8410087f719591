// The serving loop: one task per accepted connection, HTTP/1 on it, the
// routes under "/v1", and the hand-over of an upgraded connection to the
// signaling WebSocket.
#include "rendezvous_server/rendezvous_server.hpp"

#include "protocol/json.hpp"
#include "protocol/log.hpp"
#include "remote/handlers/signaling/lingering_close.hpp"
#include "remote/handlers/signaling/signaling_connection.hpp"
#include "rendezvous_server/handlers.hpp"
#include "rendezvous_server/http_types.hpp"
#include "rendezvous_server/scheduler_move.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace crossprobe::rendezvous {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// What a connection keeps of bytes sent ahead while its request waits.
constexpr std::size_t kPipelinedLimit = kHeaderLimit + kMaxRequestBodyBytes;

enum class Route : std::uint8_t { SignalingWs, Ping, Resolve, HostListen, HostHeartbeat };

struct RouteEntry {
  std::string_view path;
  Route route;
  http::verb method;
};

constexpr RouteEntry kRoutes[] = {
    {"/v1/signaling/ws", Route::SignalingWs, http::verb::get},
    {"/v1/ping", Route::Ping, http::verb::get},
    {"/v1/rendezvous/resolve", Route::Resolve, http::verb::post},
    {"/v1/rendezvous/host/listen", Route::HostListen, http::verb::post},
    {"/v1/rendezvous/host/heartbeat", Route::HostHeartbeat, http::verb::post},
};

// The origin form (path and query) of a target in absolute form
// ("http://host:port/path?query"), which HTTP/1.1 servers must accept;
// nothing for any other target.
std::optional<std::string> origin_form_of(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return std::nullopt;
  auto scheme = uri->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::nullopt;
  }
  std::string origin(uri->encoded_path());
  if (origin.empty()) origin = "/";
  if (uri->has_query()) {
    origin += '?';
    origin += uri->encoded_query();
  }
  return origin;
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

const RouteEntry* find_route(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// GET routes answer HEAD as well, the way HTTP servers commonly do.
bool method_allowed(const RouteEntry& r, http::verb m) {
  return m == r.method || (r.method == http::verb::get && m == http::verb::head);
}

// JSON content: "application/json" or any "application/...+json", with
// parameters allowed.
bool is_json_content_type(const HttpRequest::header_type& h) {
  auto it = h.find(http::field::content_type);
  if (it == h.end()) return false;
  std::string_view v = it->value();
  auto semi = v.find(';');
  std::string_view mime = v.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view sub = mime.substr(slash + 1);
  if (!beast::iequals(type, "application")) return false;
  if (beast::iequals(sub, "json")) return true;
  return sub.size() > 5 && beast::iequals(sub.substr(sub.size() - 5), "+json");
}

// What a route gives back to the loop.
struct Answer {
  HttpResponse response;
};
struct Upgrade {
  signaling::SignalingConnection connection;
};
struct Abandoned {};
using Outcome = std::variant<Answer, Upgrade, Abandoned>;

Outcome answer(HttpResponse r) { return Answer{std::move(r)}; }

// Decodes a JSON body in two steps, so that text that is no JSON (400) is
// told apart from JSON that is not the record (422).
template <class Payload, class Decode>
std::variant<Payload, HttpResponse> decode_json_body(const HttpRequest& req, Decode decode) {
  if (auto parsed = json::parse(req.body()); !parsed) {
    return plain_text_response(http::status::bad_request,
                               "request body is not valid JSON: " + parsed.error().message());
  }
  auto payload = decode(req.body());
  if (!payload) {
    return plain_text_response(http::status::unprocessable_entity,
                               "request body is not the expected record: " +
                                   payload.error().message());
  }
  return std::move(*payload);
}

asio::awaitable<Outcome> dispatch(const RendezvousRouter& router, Route route,
                                  const HttpRequest& req, const RequestContext& ctx) {
  switch (route) {
    case Route::Ping: co_return answer(handle_ping());
    case Route::SignalingWs: {
      auto checked = co_await require_signaling_ticket(*router.state, req);
      if (checked) co_return answer(std::move(*checked));
      auto upgraded = co_await signaling::handle_signaling_upgrade(req, router.hub);
      if (auto* refused = std::get_if<signaling::UpgradeRefused>(&upgraded)) {
        co_return answer(plain_text_response(refused->status, refused->body));
      }
      co_return Upgrade{std::move(std::get<signaling::SignalingConnection>(upgraded))};
    }
    case Route::Resolve: {
      auto body = decode_json_body<ResolveRequestPayload>(req, decode_resolve_request);
      if (auto* refused = std::get_if<HttpResponse>(&body)) co_return answer(std::move(*refused));
      co_return answer(co_await handle_resolve(router.state, ctx,
                                               std::move(std::get<ResolveRequestPayload>(body))));
    }
    case Route::HostListen: {
      auto body = decode_json_body<HostListenRequestPayload>(req, decode_host_listen_request);
      if (auto* refused = std::get_if<HttpResponse>(&body)) co_return answer(std::move(*refused));
      auto res = co_await handle_host_listen(router.state, ctx,
                                             std::move(std::get<HostListenRequestPayload>(body)));
      if (!res) co_return Abandoned{};
      co_return answer(std::move(*res));
    }
    case Route::HostHeartbeat: {
      auto body = decode_json_body<HostListenRequestPayload>(req, decode_host_listen_request);
      if (auto* refused = std::get_if<HttpResponse>(&body)) co_return answer(std::move(*refused));
      co_return answer(co_await handle_host_heartbeat(
          router.state, ctx, std::move(std::get<HostListenRequestPayload>(body))));
    }
  }
  co_return answer(plain_text_response(http::status::not_found, "no such route"));
}

// Completes when the peer has closed or reset the connection. Bytes that the
// client sends ahead (a pipelined request) are moved into the connection's
// buffer, where the next request is read from, and the watch goes on: a
// client that sent more and then closed has still gone. Once the buffer holds
// as much as one request may take, the watch stops looking and waits until
// it is cancelled (a client that keeps sending is there).
asio::awaitable<void> watch_client_gone(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  auto& sock = stream.socket();
  while (buffer.size() < kPipelinedLimit) {
    auto [ec] =
        co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled, or the socket failed: either way the watch is over
    auto space = buffer.prepare(kPipelinedLimit - buffer.size());
    ssize_t n = ::recv(sock.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;
    }
    buffer.commit(static_cast<std::size_t>(n));
  }
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A request that breaks HTTP (as opposed to a connection that ended).
bool is_malformed(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

template <class Response>
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res) {
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Sends a refusal that the HTTP layer makes before the request's body has
// been read; the connection is closed afterwards since it is out of step.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, HttpResponse res,
                                       unsigned version) {
  res.version(version);
  res.keep_alive(false);
  res.prepare_payload();
  co_await write_response(stream, res);
  // The client may still be sending what was refused (a body over the
  // limit); closed at once, its bytes would be answered with a reset that
  // can take the refusal with it.
  signaling::close_lingering(stream.release_socket());
}

// Logs what escaped a connection task; nothing should.
void log_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(std::string("connection task failed: ") + ex.what());
  } catch (...) {
    log::error("connection task failed");
  }
}

asio::awaitable<void> run_http_connection(tcp::socket socket, RendezvousRouter router,
                                          ConnectionSchedulers schedulers) {
  beast::tcp_stream stream(std::move(socket));
  beast::error_code ec;
  RequestContext ctx;
  ctx.client = stream.socket().remote_endpoint(ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  ctx.client_gone = [&stream, &buffer]() { return watch_client_gone(stream, buffer); };

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is set once the route is known, so that a request is
    // refused for its route or content type before its size.
    parser.body_limit(boost::none);

    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await refuse_and_close(stream,
                                  plain_text_response(http::status::request_header_fields_too_large,
                                                      "request header too large"),
                                  11);
      } else if (is_malformed(hec)) {
        co_await refuse_and_close(
            stream, plain_text_response(http::status::bad_request, "malformed HTTP request"), 11);
      }
      co_return;
    }
    auto& head = parser.get();
    if (auto origin = origin_form_of(head.target())) head.target(*origin);
    unsigned version = head.version();
    std::string_view path = path_of(head.target());
    const RouteEntry* entry = find_route(path);
    if (entry == nullptr) {
      co_await refuse_and_close(stream,
                                plain_text_response(http::status::not_found, "no such route"),
                                version);
      co_return;
    }
    if (!method_allowed(*entry, head.method())) {
      HttpResponse res = plain_text_response(http::status::method_not_allowed,
                                             "method not allowed on this route");
      res.set(http::field::allow, entry->method == http::verb::get ? "GET,HEAD" : "POST");
      co_await refuse_and_close(stream, std::move(res), version);
      co_return;
    }
    if (entry->method == http::verb::post && !is_json_content_type(head)) {
      co_await refuse_and_close(stream,
                                plain_text_response(http::status::unsupported_media_type,
                                                    "expected a body of type application/json"),
                                version);
      co_return;
    }
    if (auto length = parser.content_length(); length && *length > kMaxRequestBodyBytes) {
      co_await refuse_and_close(stream,
                                plain_text_response(http::status::payload_too_large,
                                                    "request body exceeds 16384 bytes"),
                                version);
      co_return;
    }
    parser.body_limit(kMaxRequestBodyBytes);
    if (!parser.is_done()) {
      auto expect = head.find(http::field::expect);
      if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, version};
        if (!co_await write_response(stream, go)) co_return;
      }
      auto [bec, bn] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec) {
        if (bec == http::error::body_limit) {
          co_await refuse_and_close(stream,
                                    plain_text_response(http::status::payload_too_large,
                                                        "request body exceeds 16384 bytes"),
                                    version);
        } else if (is_malformed(bec)) {
          co_await refuse_and_close(
              stream, plain_text_response(http::status::bad_request, "malformed HTTP request"),
              version);
        }
        co_return;
      }
    }
    HttpRequest req = parser.release();
    bool head_only = req.method() == http::verb::head;

    Outcome outcome = co_await dispatch(router, entry->route, req, ctx);
    if (std::holds_alternative<Abandoned>(outcome)) co_return;
    if (auto* up = std::get_if<Upgrade>(&outcome)) {
      // The connection now belongs to the WebSocket. A client sends nothing
      // more before it has the server's answer to its upgrade request.
      if (schedulers.empty()) {
        co_await signaling::accept_signaling_websocket(std::move(stream), std::move(req),
                                                       std::move(up->connection));
        co_return;
      }
      // Both members of a session go to its home scheduler: a frame relayed
      // between them stays on one thread.
      const auto& to = schedulers[up->connection.home % schedulers.size()];
      auto moved = move_to_scheduler(std::move(stream), to);
      if (!moved) {
        // The connection is gone; its role's slot must not stay taken.
        log::error("signaling connection not moved to its session's worker: " +
                   moved.error().display());
        const auto& conn = up->connection;
        co_await signaling::leave_session(*conn.hub, conn.session_id, conn.role,
                                          conn.connection_id);
        co_return;
      }
      asio::co_spawn(to,
                     signaling::accept_signaling_websocket(std::move(*moved), std::move(req),
                                                           std::move(up->connection)),
                     log_task_end);
      co_return;
    }
    HttpResponse& res = std::get<Answer>(outcome).response;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (head_only) {
      auto length = res.body().size();
      res.body().clear();
      if (length > 0) res.content_length(length);
    }
    if (!co_await write_response(stream, res)) co_return;
    if (!res.keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// An accept error that concerns one connection only.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

}  // namespace

asio::awaitable<Result<void, IoError>> serve_rendezvous(tcp::acceptor& acceptor,
                                                        RendezvousRouter router,
                                                        ConnectionSchedulers schedulers) {
  auto ex = co_await asio::this_coro::executor;
  router.hub.set_homes(schedulers.size());
  std::size_t turn = 0;
  for (;;) {
    // Each connection runs one step at a time, connections in parallel:
    // either on a strand of its own or on a scheduler that one thread runs.
    asio::any_io_executor conn_ex =
        schedulers.empty() ? asio::any_io_executor(asio::make_strand(ex))
                           : schedulers[turn++ % schedulers.size()];
    auto [ec, socket] =
        co_await acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted && !acceptor.is_open()) {
        co_return IoError(ECANCELED, "accept");
      }
      if (is_connection_error(ec)) continue;
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(conn_ex, run_http_connection(std::move(socket), router, schedulers),
                   log_task_end);
  }
}

}  // namespace crossprobe::rendezvous

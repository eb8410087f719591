// What the server tests share: the real server on a loopback port (in this
// process, with a configuration of the test's choosing, or the real
// executable), blocking HTTP and WebSocket clients that bind the source
// address they are given (any 127.x.y.z), and signed host-listen bodies.
// Every wait is bounded.
#pragma once

#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "protocol/json.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "rendezvous_server/rendezvous_server.hpp"
#include "support/unix_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace crossprobe::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kIoTimeout = 20s;

// ---- the server ----

inline rendezvous::RendezvousServerConfig test_config(
    std::chrono::nanoseconds listen_wait = std::chrono::seconds(12),
    std::chrono::nanoseconds ticket_ttl = std::chrono::seconds(120),
    std::string endpoint = "ws://127.0.0.1:9/v1/signaling/ws") {
  auto c = rendezvous::rendezvous_server_config_new(std::move(endpoint), {}, ticket_ttl,
                                                    listen_wait);
  if (!c) throw std::runtime_error("test configuration refused: " + c.error().debug());
  return std::move(*c);
}

// How the in-process server's threads run it: each thread with a scheduler
// of its own, connections spread over them (as the server role runs), or all
// threads sharing one scheduler, each connection on a strand.
enum class Layout { SchedulerPerThread, SharedScheduler };

// The server code in this process on 127.0.0.1 with a port of the system's
// choosing, run by a few threads of its own.
class InProcessServer {
 public:
  explicit InProcessServer(rendezvous::RendezvousServerConfig config = test_config(),
                           unsigned threads = 4, Layout layout = Layout::SchedulerPerThread) {
    const unsigned schedulers = layout == Layout::SchedulerPerThread ? threads : 1;
    for (unsigned i = 0; i < schedulers; ++i) {
      ios_.push_back(layout == Layout::SchedulerPerThread ? std::make_unique<asio::io_context>(1)
                                                          : std::make_unique<asio::io_context>());
      guards_.push_back(asio::make_work_guard(*ios_.back()));
    }
    rendezvous::ConnectionSchedulers spread;
    if (layout == Layout::SchedulerPerThread) {
      for (auto& io : ios_) spread.push_back(io->get_executor());
    }
    acceptor_.emplace(io());
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen(1024);
    port_ = acceptor_->local_endpoint().port();
    router_.emplace(rendezvous::build_rendezvous_router(std::move(config), io().get_executor()));
    asio::co_spawn(
        io(),
        [this, spread]() -> asio::awaitable<void> {
          co_await rendezvous::serve_rendezvous(*acceptor_, *router_, spread);
        },
        asio::detached);
    for (unsigned i = 0; i < threads; ++i) {
      asio::io_context& io = *ios_[i % ios_.size()];
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  ~InProcessServer() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    // The tables and the acceptor go before the schedulers they were made
    // on; each scheduler then takes its connections with it.
    router_.reset();
    acceptor_.reset();
    guards_.clear();
    ios_.clear();
  }

  unsigned short port() const { return port_; }
  const rendezvous::RendezvousRouter& router() const { return *router_; }
  asio::io_context& io() { return *ios_.front(); }

  // Runs a coroutine function on the server's runtime and waits (bounded)
  // for it. The function itself goes to co_spawn, which keeps it (and what
  // it captured) alive while the coroutine runs.
  template <class F>
  auto run(F task) {
    auto fut = asio::co_spawn(io(), std::move(task), asio::use_future);
    if (fut.wait_for(kIoTimeout) != std::future_status::ready) {
      throw std::runtime_error("task on the server runtime did not finish");
    }
    return fut.get();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<rendezvous::RendezvousRouter> router_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// The real executable with --role server, killed when this goes away.
class ServerProcess {
 public:
  ServerProcess() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Standard input at its end from the start: the server must not care.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {CROSSPROBE_EXE, "--role", "server", nullptr};
    int rc = ::posix_spawn(&pid_, CROSSPROBE_EXE, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn crossprobe");
    }
    out_fd_ = out[0];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (first_line_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      first_line_.append(buf, static_cast<std::size_t>(n));
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  pid_t pid() const { return pid_; }
  // Everything the process wrote to standard output so far, up to and
  // including its first line.
  const std::string& output() const { return first_line_; }
  // The port of "READY http://127.0.0.1:{port}", or 0.
  unsigned short port() const {
    constexpr std::string_view prefix = "READY http://127.0.0.1:";
    if (first_line_.rfind(prefix, 0) != 0) return 0;
    return static_cast<unsigned short>(std::stoul(first_line_.substr(prefix.size())));
  }
  // Whether the process is still running.
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string first_line_;
};

// ---- clients ----

// Runs one asynchronous client operation on its own io_context for at most
// the given time; a wait that runs out closes the socket and gives
// timed_out. (Socket receive time-outs do not bound Asio's blocking calls.)
template <class Start>
boost::system::error_code bounded(asio::io_context& io, tcp::socket& socket, Start start,
                                  std::chrono::milliseconds limit = kIoTimeout) {
  std::optional<boost::system::error_code> result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run_for(limit);
  if (result) return *result;
  boost::system::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run_for(std::chrono::seconds(2));
  return asio::error::timed_out;
}

inline asio::io_context& io_of(tcp::socket& s) {
  return static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context));
}

// A blocking TCP connection from the given loopback source address.
inline tcp::socket connect_from(asio::io_context& io, unsigned short port,
                                const std::string& source = "127.0.0.1",
                                int receive_buffer = 0) {
  tcp::socket s(io);
  s.open(tcp::v4());
  if (receive_buffer > 0) {
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  s.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  return s;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;
};

struct RequestPlan {
  http::verb method = http::verb::post;
  std::string target;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source = "127.0.0.1";
  bool chunked = false;  // send the body in chunked transfer coding
};

// Reads one answer; status 0 when none came in time.
inline HttpAnswer read_answer(tcp::socket& s, beast::flat_buffer& buf, bool head = false,
                              std::chrono::milliseconds timeout = kIoTimeout) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (head) parser.skip(true);
  auto ec = bounded(io_of(s), s, [&](auto done) { http::async_read(s, buf, parser, done); }, timeout);
  if (ec) return HttpAnswer{};
  auto res = parser.release();
  HttpAnswer a;
  a.status = res.result_int();
  a.body = res.body();
  for (const auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
  if (auto it = res.find(http::field::content_type); it != res.end()) {
    a.content_type = std::string(it->value());
  }
  return a;
}

inline HttpAnswer send_request(unsigned short port, const RequestPlan& plan,
                               std::chrono::milliseconds timeout = kIoTimeout) {
  asio::io_context io;
  tcp::socket s = connect_from(io, port, plan.source);
  http::request<http::string_body> req{plan.method, plan.target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!plan.content_type.empty()) req.set(http::field::content_type, plan.content_type);
  for (const auto& [k, v] : plan.headers) req.set(k, v);
  req.body() = plan.body;
  req.prepare_payload();
  if (plan.chunked) req.chunked(true);
  if (bounded(io, s, [&](auto done) { http::async_write(s, req, done); }, timeout)) {
    return HttpAnswer{};
  }
  beast::flat_buffer buf;
  return read_answer(s, buf, plan.method == http::verb::head, timeout);
}

inline HttpAnswer post_json(unsigned short port, const std::string& path, const std::string& body,
                            const std::string& source = "127.0.0.1") {
  RequestPlan plan;
  plan.target = path;
  plan.body = body;
  plan.source = source;
  return send_request(port, plan);
}

inline HttpAnswer get(unsigned short port, const std::string& target,
                      const std::string& source = "127.0.0.1") {
  RequestPlan plan;
  plan.method = http::verb::get;
  plan.target = target;
  plan.content_type.clear();
  plan.source = source;
  return send_request(port, plan);
}

inline std::string error_body(std::string_view code, std::string_view message) {
  return serialize_error_payload(ErrorPayload{std::string(code), std::string(message)});
}

// ---- hosts and controllers ----

// A host identity and the bodies it posts.
class TestHost {
 public:
  TestHost() : identity_(make()) {}
  explicit TestHost(DeviceIdentity identity) : identity_(std::move(identity)) {}
  const std::string& device_id() const { return identity_.fingerprint(); }
  std::string public_key() const { return encode_identity_public_key(identity_); }
  std::string device_code() const { return *derive_device_code(device_id()); }

  RendezvousHostListenRequest request(std::uint64_t issued_at, std::string display = "Test Host",
                                      std::string platform = "linux") const {
    RendezvousHostListenRequest r;
    r.host_device_id = device_id();
    r.host_public_key = public_key();
    r.host_display_name = std::move(display);
    r.host_platform = std::move(platform);
    r.issued_at = issued_at;
    auto payload = build_host_listen_proof_payload(r.host_device_id, r.host_public_key,
                                                   r.host_display_name, r.host_platform,
                                                   r.issued_at);
    r.signature = *sign_device_payload(identity_, DeviceSignaturePurpose::Proof, payload);
    return r;
  }
  std::string listen_body(std::optional<std::uint64_t> issued_at = std::nullopt) const {
    return serialize_host_listen_request(request(issued_at.value_or(unix_now())));
  }

 private:
  static DeviceIdentity make() {
    auto id = generate_device_identity();
    if (!id) throw std::runtime_error("identity");
    return std::move(*id);
  }
  DeviceIdentity identity_;
};

inline const std::string kControllerId =
    "ed25519-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

inline RendezvousResolveRequest resolve_request(std::string device_code,
                                                SessionMode mode = SessionMode::View,
                                                bool clipboard = false) {
  RendezvousResolveRequest r;
  r.device_code = std::move(device_code);
  r.controller_device_id = kControllerId;
  r.mode = mode;
  r.requested_capabilities = capabilities_for_mode(mode, clipboard);
  return r;
}

inline std::string resolve_body(std::string device_code, SessionMode mode = SessionMode::View,
                                bool clipboard = false) {
  return serialize_resolve_request(resolve_request(std::move(device_code), mode, clipboard));
}

// The listen request as a call in flight on a thread of its own.
class PendingListen {
 public:
  PendingListen(unsigned short port, std::string body, std::string source = "127.0.0.1")
      : answer_(std::async(std::launch::async, [port, body = std::move(body), source] {
          return post_json(port, "/v1/rendezvous/host/listen", body, source);
        })) {}
  HttpAnswer get() {
    if (answer_.wait_for(kIoTimeout) != std::future_status::ready) {
      throw std::runtime_error("listen did not answer");
    }
    return answer_.get();
  }

 private:
  std::future<HttpAnswer> answer_;
};

inline RendezvousTicketPayload ticket_of(const HttpAnswer& a) {
  auto t = deserialize_rendezvous_ticket(a.body);
  if (!t) throw std::runtime_error("not a ticket: " + a.body);
  return std::move(*t);
}

// A loopback source address that no other call of this process has used,
// so that per-address limits of one test never touch another.
inline std::string unique_source() {
  static std::atomic<std::uint32_t> next{0};
  std::uint32_t n = next.fetch_add(1);
  return "127." + std::to_string(100 + (n >> 16) % 150) + "." + std::to_string((n >> 8) & 255) +
         "." + std::to_string((n & 255) | 0);
}

// Whether the in-process server has a listener under the code, polled for a
// bounded time.
inline bool wait_for_listener(InProcessServer& server, const std::string& code,
                              bool present = true) {
  auto state = server.router().state;
  for (int i = 0; i < 500; ++i) {
    bool found = server.run([state, code]() -> asio::awaitable<bool> {
      auto guard = co_await state->listeners.lock.lock();
      co_return state->listeners.value.contains(code);
    });
    if (found == present) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A resolve retried while the host is not there yet (404) or its listener
// is not ready (503), each attempt from a fresh source address.
inline HttpAnswer resolve_until_ticket(unsigned short port, const std::string& body) {
  HttpAnswer a;
  for (int i = 0; i < 100; ++i) {
    a = post_json(port, "/v1/rendezvous/resolve", body, unique_source());
    if (a.status != 404 && a.status != 503) return a;
    std::this_thread::sleep_for(20ms);
  }
  return a;
}

// ---- signaling ----

using WsStream = websocket::stream<tcp::socket>;

struct WsOpen {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<WsStream> ws;
  unsigned status = 0;  // 101 when open
  std::string body;     // of a refusal
};

inline std::string ws_target(std::string_view session_id, std::string_view role) {
  return "/v1/signaling/ws?sessionId=" + std::string(session_id) + "&role=" + std::string(role);
}

// Opens the signaling WebSocket; on a refusal the status and body are kept.
inline WsOpen open_ws(unsigned short port, const std::string& target,
                      std::optional<std::string> authorization,
                      const std::string& source = "127.0.0.1", int receive_buffer = 0) {
  WsOpen o;
  o.io = std::make_unique<asio::io_context>();
  o.ws = std::make_unique<WsStream>(connect_from(*o.io, port, source, receive_buffer));
  o.ws->read_message_max(64 * 1024 * 1024);
  o.ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& r) {
    if (authorization) r.set(http::field::authorization, *authorization);
  }));
  websocket::response_type res;
  auto& sock = o.ws->next_layer();
  auto ec = bounded(*o.io, sock, [&](auto done) {
    o.ws->async_handshake(res, "127.0.0.1", target, done);
  });
  o.status = res.result_int();
  o.body = res.body();
  if (ec) o.ws.reset();
  return o;
}

inline std::string bearer(const RendezvousTicketPayload& t) {
  return "Bearer " + std::string(t.signaling.bearer_token.view());
}

inline WsOpen join(unsigned short port, const RendezvousTicketPayload& t, std::string_view role,
                   const std::string& source = "127.0.0.1", int receive_buffer = 0) {
  return open_ws(port, ws_target(t.session_id, role), bearer(t), source, receive_buffer);
}

// The next text message, or nothing when the socket ends or the wait runs out.
inline std::optional<std::string> read_text(WsStream& ws,
                                            std::chrono::milliseconds timeout = kIoTimeout) {
  beast::flat_buffer buf;
  auto& sock = ws.next_layer();
  auto ec = bounded(io_of(sock), sock, [&](auto done) { ws.async_read(buf, done); }, timeout);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

inline bool send_message(WsStream& ws, std::string_view data, bool text) {
  ws.text(text);
  auto& sock = ws.next_layer();
  return !bounded(io_of(sock), sock, [&](auto done) {
    ws.async_write(asio::buffer(data.data(), data.size()), done);
  });
}

inline bool send_text(WsStream& ws, std::string_view text) { return send_message(ws, text, true); }
inline bool send_binary(WsStream& ws, std::string_view data) {
  return send_message(ws, data, false);
}
inline bool send_ping(WsStream& ws) {
  auto& sock = ws.next_layer();
  return !bounded(io_of(sock), sock, [&](auto done) { ws.async_ping({}, done); });
}

// The server's error frame as the connection's client sees it.
inline std::string error_frame(std::string_view session_id, std::string_view code,
                               std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.field("type", "ERROR");
  w.field("sessionId", session_id);
  w.field("code", code);
  w.field("message", message);
  w.end_object();
  return w.str();
}

// Lists a session with a fresh host: the host listens, a controller
// resolves, and both hold the same ticket.
struct Session {
  RendezvousTicketPayload controller_ticket;
  RendezvousTicketPayload host_ticket;
};

inline Session make_session(unsigned short port) {
  TestHost host;
  PendingListen listen(port, host.listen_body(), unique_source());
  auto resolved = resolve_until_ticket(port, resolve_body(host.device_code()));
  if (resolved.status != 200) throw std::runtime_error("resolve: " + resolved.body);
  auto heard = listen.get();
  if (heard.status != 200) throw std::runtime_error("listen: " + heard.body);
  return Session{ticket_of(resolved), ticket_of(heard)};
}

}  // namespace crossprobe::testing

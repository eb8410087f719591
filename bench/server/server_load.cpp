// A load tool for the rendezvous and signaling server: it starts
// `crossprobe --role server`, drives it from many loopback source addresses
// (127.0.0.0/8, so that the per-address request limit holds for every
// client) and prints what it measured:
//   - concurrent listening hosts held, and the server's resident memory per
//     listener;
//   - resolves per second with p50 and p99 latency;
//   - signaling frames relayed per second across many sessions, and the
//     relay latency p50 and p99 at a paced rate;
//   - resident memory per idle signaling session;
//   - resident memory of the idle sessions before and after one large binary
//     message on every connection (a connection must not keep the memory of
//     its largest message);
//   - on a server of its own, resident memory per connection of idle
//     sessions after one large ICE candidate relayed each way, over their
//     idle figure before it (what a connection keeps of a relayed message).
// Every phase is bounded in count and in time; traffic stays on loopback.
//
//   server_load [--exe PATH] [--listeners N] [--sessions N] [--burst N] [--large-mib N]
//               [--relayed N] [--candidate-bytes N] [--only listen|relay|large-relay]
#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "protocol/signaling.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Measures a server process from outside: it spawns the executable, learns the port from its first
// output line, and reads its memory from /proc while coroutine clients load it. The first phase
// has a server of its own. The later phases share a second one and feed each other: signed listen
// requests and resolves yield tickets, matching tickets become pairs of WebSocket connections, and
// those connections carry the burst, the paced frames and the large messages. Each phase starts
// its coroutines on an io_context, and a runner drives that context on several threads and ends it
// within a time limit. Results are written by index or through atomics and are read after the
// runner has joined its threads.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace crossprobe;

// ---- the server process ----

class Server {
 public:
  explicit Server(const std::string& exe) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe, which is how the READY line
    // reaches this process.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Every resolve logs lines; they go nowhere so that the terminal does
    // not slow the server down.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {exe.c_str(), "--role", "server", nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start " + exe);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    // Startup gets 10 s in total. The 200 ms poll below makes the loop look at this deadline again
    // even while the server prints nothing.
    auto deadline = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[128];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of file means that the child has closed its output, usually by exiting. It can be seen
      // here only because the parent closed its own copy of the write end above.
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "READY http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("no READY line: " + line);
    port_ = static_cast<unsigned short>(std::stoul(line.substr(prefix.size())));
  }
  // Kills without a graceful shutdown, then waits so that no zombie remains. The server of one
  // phase is gone before the next phase starts its own.
  ~Server() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  unsigned short port() const { return port_; }
  // Resident memory in bytes.
  std::size_t rss() const {
    // Each line starts with a key, and the rest of an unwanted line is skipped. The VmRSS value is
    // in kB, so 20480 becomes 20971520 bytes. The result is 0 if the file or the key cannot be
    // read.
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (f >> key) {
      if (key == "VmRSS:") {
        std::size_t kb = 0;
        f >> kb;
        return kb * 1024;
      }
      f.ignore(1 << 16, '\n');
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// ---- figures ----

double percentile(std::vector<double> v, double p) {
  // An empty set gives 0, which also keeps v.size() - 1 from wrapping around. The vector is a
  // copy, so sorting leaves the caller's order alone.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank without interpolation. With 100 values, p = 0.99 gives 98.51 and so
  // index 98, the second largest value.
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Uses the steady clock, so a change of the wall clock cannot distort a latency.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A distinct loopback address for client number i of a block.
std::string source_address(unsigned block, unsigned i) {
  // The number is split into two bytes: block 50 and client 300 give 127.50.1.44. Addresses stay
  // distinct for i below 65536, and each group of requests uses its own block so that their rate
  // windows do not mix.
  return "127." + std::to_string(block) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string((i & 255) | 0);
}

// ---- clients ----

// New connections are started in groups, so that the server's accept queue
// (128 deep) does not overflow and turn the figures into SYN retries.
void pace(unsigned i) {
  // Blocks the calling thread, so it belongs in the spawning loops and not in a coroutine. 8000
  // clients cause 79 pauses, about 1.6 s in all.
  if (i > 0 && i % 100 == 0) std::this_thread::sleep_for(20ms);
}

// What one simulated host needs later: the request body it posts and the code by which a
// controller finds it. The identity is optional so that a Host can exist before its key is
// generated.
struct Host {
  std::optional<DeviceIdentity> identity;
  std::string code;
  std::string body;  // a signed listen request
};

Host make_host() {
  Host h;
  auto id = generate_device_identity();
  if (!id) throw std::runtime_error("identity");
  h.identity.emplace(std::move(*id));
  RendezvousHostListenRequest r;
  r.host_device_id = h.identity->fingerprint();
  r.host_public_key = encode_identity_public_key(*h.identity);
  r.host_display_name = "load host";
  r.host_platform = "linux";
  r.issued_at = static_cast<std::uint64_t>(std::time(nullptr));
  // The signature covers these same field values, so they must be final here. A field changed
  // between this line and serialization would no longer match its proof.
  auto payload = build_host_listen_proof_payload(r.host_device_id, r.host_public_key,
                                                 r.host_display_name, r.host_platform, r.issued_at);
  r.signature = *sign_device_payload(*h.identity, DeviceSignaturePurpose::Proof, payload);
  // The code comes from the same fingerprint that the listen request carries, so a resolve for
  // this code leads to this host.
  h.code = *derive_device_code(r.host_device_id);
  h.body = serialize_host_listen_request(r);
  return h;
}

// The default status 0 is no HTTP status, so it marks a request that got no complete response.
struct PostResult {
  unsigned status = 0;
  std::string body;
};

// One POST from a given source address; status 0 on any failure.
asio::awaitable<PostResult> post(unsigned short port, std::string source, std::string target,
                                 std::string body) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  boost::system::error_code ec;
  // The socket is opened by hand because it must be bound to the source address before it
  // connects. Port 0 lets the system choose a free port.
  stream.socket().open(tcp::v4(), ec);
  if (!ec) stream.socket().bind(tcp::endpoint(asio::ip::make_address_v4(source), 0), ec);
  if (ec) co_return PostResult{};
  // One 30 s limit covers connect, write and read together, as it is not renewed between them. It
  // leaves room for a listen request that the server holds for 12 s.
  stream.expires_after(30s);
  // as_tuple returns the error as a value instead of throwing, so each failure can become status
  // 0.
  auto [cec] = co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return PostResult{};
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return PostResult{};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return PostResult{};
  co_return PostResult{res.result_int(), std::move(res.body())};
}

std::string resolve_body(const std::string& code) {
  RendezvousResolveRequest r;
  r.device_code = code;
  // Every resolve names this same controller; only the device code differs between requests.
  r.controller_device_id = "ed25519-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  r.mode = SessionMode::View;
  r.requested_capabilities = capabilities_for_mode(SessionMode::View, false);
  return serialize_resolve_request(r);
}

// Runs a context on a few threads from the start of a phase; finish() lets
// the phase's tasks end, but waits at most the given time for them.
class Runner {
 public:
  // The work guard keeps run() from returning while the context is still empty, so the threads can
  // start before any coroutine is spawned. The context is held by reference and must outlive the
  // runner.
  explicit Runner(asio::io_context& io, unsigned threads = 4)
      : io_(io), guard_(asio::make_work_guard(io)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void finish(std::chrono::seconds limit) {
    // Without the guard, run() returns once the last task is done, and the context then reports
    // itself stopped.
    guard_.reset();
    auto deadline = Clock::now() + limit;
    while (!io_.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // At the deadline this makes the threads return even though tasks are pending. Those tasks are
    // not cancelled: they stay with the context and can go on if it is run again.
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // A stopped context returns from run() at once, so it must be restarted before another runner
    // can use it.
    io_.restart();
  }
  // Joins the threads if an exception skipped finish(), since destroying a joinable std::thread
  // terminates the program. After a normal finish() the vector is empty and nothing happens.
  ~Runner() {
    if (!threads_.empty()) finish(std::chrono::seconds(0));
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using Ws = websocket::stream<beast::tcp_stream>;

asio::awaitable<std::unique_ptr<Ws>> open_ws(unsigned short port, std::string source,
                                             const RendezvousTicketPayload& t, std::string role) {
  // The executor is the strand on which the caller was spawned, so the stream's own operations run
  // on that strand too.
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  auto& sock = beast::get_lowest_layer(*ws).socket();
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0), ec);
  if (ec) co_return nullptr;
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return nullptr;
  // Turns off Nagle's algorithm, which could hold back small frames and add to the measured relay
  // latency.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  std::string auth = "Bearer " + std::string(t.signaling.bearer_token.view());
  // The decorator runs when the upgrade request is built, later than this call, so it keeps its
  // own copy of the header value.
  ws->set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& r) { r.set(http::field::authorization, auth); }));
  std::string target = "/v1/signaling/ws?sessionId=" + t.session_id + "&role=" + role;
  auto [hec] = co_await ws->async_handshake("127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return nullptr;
  // These connections sit idle between phases, so no stream timer may close them. The time limit
  // comes from the runner's finish().
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

asio::awaitable<std::optional<std::string>> read_frame(Ws& ws) {
  // Each call reads one whole message, text or binary, into a buffer of its own. A close or an
  // error gives nullopt.
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buf.data());
}

asio::awaitable<bool> write_frame(Ws& ws, const std::string& text) {
  // Set on each call because the large-message phase switches the same stream to binary. The text
  // is passed by reference and must stay alive until the write completes; a temporary in the
  // awaiting expression does.
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

struct Options {
  std::string exe = CROSSPROBE_EXE;
  unsigned listeners = 8000;
  unsigned sessions = 1000;
  unsigned burst = 100;        // frames each controller sends at once (under 120)
  unsigned paced = 25;         // frames each host sends, one per paced interval
  std::chrono::milliseconds paced_interval{200};
  unsigned large_mib = 60;     // the large message of the relay phases; 0 skips it
  unsigned relayed = 200;      // sessions of the large-relay phase; 0 skips it
  std::size_t candidate_bytes = 60000;  // its one ICE_CANDIDATE message each way
  std::string only;            // one phase alone: listen, relay or large-relay
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--exe") o.exe = v;
    else if (k == "--listeners") o.listeners = static_cast<unsigned>(std::stoul(v));
    else if (k == "--sessions") o.sessions = static_cast<unsigned>(std::stoul(v));
    else if (k == "--burst") o.burst = std::min(110u, static_cast<unsigned>(std::stoul(v)));
    else if (k == "--paced") o.paced = std::min(110u, static_cast<unsigned>(std::stoul(v)));
    else if (k == "--large-mib") o.large_mib = std::min(64u, static_cast<unsigned>(std::stoul(v)));
    else if (k == "--relayed") o.relayed = static_cast<unsigned>(std::stoul(v));
    else if (k == "--candidate-bytes") o.candidate_bytes = std::stoul(v);
    else if (k == "--only") o.only = v;
  }
  o.relayed = std::min(o.relayed, 3000u);
  // Within the signaling limit of one text message.
  o.candidate_bytes = std::clamp<std::size_t>(o.candidate_bytes, 256, 262144);
  o.listeners = std::min(o.listeners, 8000u);
  o.sessions = std::min(o.sessions, 3000u);
  return o;
}

// Phase 1: hosts that listen at once; the server holds each for its listen
// wait (12 s) and answers 204.
void listening_hosts(const Options& opt) {
  Server server(opt.exe);
  std::vector<Host> hosts;
  hosts.reserve(opt.listeners);
  // Keys and signatures are made before the baseline is taken and before any request is sent, so
  // this work does not delay the phase.
  for (unsigned i = 0; i < opt.listeners; ++i) hosts.push_back(make_host());
  std::this_thread::sleep_for(300ms);
  const std::size_t base = server.rss();

  asio::io_context io;
  Runner runner(io);
  std::atomic<unsigned> held{0}, other{0};
  std::mutex statuses_m;
  std::map<unsigned, unsigned> statuses;
  for (unsigned i = 0; i < opt.listeners; ++i) {
    pace(i);
    // Several threads run the context, so a strand keeps each coroutine and its stream from
    // running on two of them at once. The index is captured by value because the loop changes it;
    // the rest is captured by reference and outlives the runner.
    asio::co_spawn(asio::make_strand(io),
                   [&, i]() -> asio::awaitable<void> {
                     // 25 hosts share an address: under its 30 requests per
                     // 10 s, and well under the limiter's 4,096 addresses.
                     auto r = co_await post(server.port(), source_address(20, i / 25),
                                            "/v1/rendezvous/host/listen", hosts[i].body);
                     (r.status == 204 ? held : other).fetch_add(1);
                     // The map is shared by all the coroutines. The lock is taken after the last
                     // co_await, so it is never held across a suspension.
                     std::lock_guard lock(statuses_m);
                     ++statuses[r.status];
                   },
                   asio::detached);
  }
  // Starts at the baseline and can only grow, so peak - base cannot go below zero. Only the
  // sampler thread touches it until the join below.
  std::size_t peak = base;
  std::thread sampler([&] {
    // Sample while the requests are held (they end after 12 s).
    for (int k = 0; k < 20; ++k) {
      // Twenty samples at this spacing take about 10 s and so end before the 12 s wait does.
      std::this_thread::sleep_for(500ms);
      peak = std::max(peak, server.rss());
    }
  });
  // The limit lies above the 30 s that a single post may take, so a slow request can still record
  // its status.
  runner.finish(40s);
  sampler.join();
  std::printf("listening hosts: %u sent, %u held for the whole wait (204), %u otherwise\n",
              opt.listeners, held.load(), other.load());
  for (auto [status, count] : statuses) {
    if (status != 204) std::printf("listening hosts:   %u answered %u\n", count, status);
  }
  std::printf("listening hosts: server RSS %.1f MiB idle, %.1f MiB at peak, %.0f bytes per listener\n",
              static_cast<double>(base) / 1048576.0, static_cast<double>(peak) / 1048576.0,
              held.load() ? static_cast<double>(peak - base) / held.load() : 0.0);
}

// Tickets for n sessions: the hosts listen, then the controllers resolve
// (timed). A session whose two tickets name the same session is paired.
struct Tickets {
  std::vector<std::optional<RendezvousTicketPayload>> host;
  std::vector<std::optional<RendezvousTicketPayload>> controller;
  std::vector<double> resolve_ms;
  std::vector<unsigned> paired;
  double resolve_total_ms = 0;
  unsigned in_flight = 0;
};

Tickets obtain_tickets(const Server& server, unsigned n) {
  std::vector<Host> hosts;
  hosts.reserve(n);
  for (unsigned i = 0; i < n; ++i) hosts.push_back(make_host());

  Tickets t;
  t.host.resize(n);
  t.controller.resize(n);
  t.resolve_ms.assign(n, -1);
  asio::io_context io;
  Runner listen_runner(io);
  std::atomic<unsigned> listens_sent{0};
  for (unsigned i = 0; i < n; ++i) {
    pace(i);
    asio::co_spawn(asio::make_strand(io),
                   [&, i]() -> asio::awaitable<void> {
                     listens_sent.fetch_add(1);
                     auto r = co_await post(server.port(), source_address(30, i / 25),
                                            "/v1/rendezvous/host/listen", hosts[i].body);
                     if (r.status == 200) {
                       auto ticket = deserialize_rendezvous_ticket(r.body);
                       if (ticket) t.host[i].emplace(std::move(*ticket));
                     }
                   },
                   asio::detached);
  }
  // Let every listener register before the resolves start, so that each
  // resolve finds its listener without waiting.
  while (listens_sent.load() < n) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);

  // Resolves, a bounded number in flight; each address makes at most 25.
  constexpr unsigned kInFlight = 64;
  t.in_flight = kInFlight;
  std::atomic<unsigned> next{0};
  asio::io_context rio;
  Runner resolve_runner(rio);
  const auto resolve_start = Clock::now();
  for (unsigned w = 0; w < kInFlight; ++w) {
    asio::co_spawn(asio::make_strand(rio),
                   [&]() -> asio::awaitable<void> {
                     for (;;) {
                       unsigned i = next.fetch_add(1);
                       if (i >= n) co_return;
                       auto t0 = Clock::now();
                       auto r = co_await post(server.port(), source_address(40, i / 25),
                                              "/v1/rendezvous/resolve", resolve_body(hosts[i].code));
                       t.resolve_ms[i] = ms_since(t0);
                       if (r.status == 200) {
                         auto ticket = deserialize_rendezvous_ticket(r.body);
                         if (ticket) t.controller[i].emplace(std::move(*ticket));
                       }
                     }
                   },
                   asio::detached);
  }
  resolve_runner.finish(30s);
  t.resolve_total_ms = ms_since(resolve_start);
  listen_runner.finish(20s);

  for (unsigned i = 0; i < n; ++i) {
    if (t.controller[i] && t.host[i] && t.controller[i]->session_id == t.host[i]->session_id) {
      t.paired.push_back(i);
    }
  }
  return t;
}

// The two WebSockets of every paired session, each session on a strand of
// the caller's context (which must outlive them).
struct Joined {
  std::vector<std::unique_ptr<Ws>> controllers;
  std::vector<std::unique_ptr<Ws>> hosts;
  std::vector<std::string> ids;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  unsigned ready = 0;  // sessions whose both sides read their SESSION_READY

  std::size_t size() const { return ids.size(); }
  bool open(std::size_t k) const { return controllers[k] && hosts[k]; }
};

Joined join_sessions(const Server& server, const Tickets& t, asio::io_context& wio) {
  Joined j;
  const std::size_t s = t.paired.size();
  j.controllers.resize(s);
  j.hosts.resize(s);
  for (std::size_t k = 0; k < s; ++k) {
    j.ids.push_back(t.controller[t.paired[k]]->session_id);
    j.strands.push_back(asio::make_strand(wio));
  }
  std::atomic<unsigned> ready{0};
  Runner join_runner(wio);
  for (std::size_t k = 0; k < s; ++k) {
    pace(static_cast<unsigned>(k) * 2);
    asio::co_spawn(j.strands[k],
                   [&, k]() -> asio::awaitable<void> {
                     unsigned i = t.paired[k];
                     j.controllers[k] = co_await open_ws(server.port(), source_address(50, i),
                                                         *t.controller[i], "controller");
                     j.hosts[k] = co_await open_ws(server.port(), source_address(60, i),
                                                   *t.host[i], "host");
                     if (!j.controllers[k] || !j.hosts[k]) co_return;
                     auto a = co_await read_frame(*j.controllers[k]);
                     auto b = co_await read_frame(*j.hosts[k]);
                     if (a && b) ready.fetch_add(1);
                   },
                   asio::detached);
  }
  join_runner.finish(30s);
  j.ready = ready.load();
  return j;
}

// Phases 2 to 4 share one server: hosts listen, controllers resolve (timed),
// the ticket holders join (memory per idle session), then frames are relayed.
void resolve_and_relay(const Options& opt) {
  Server server(opt.exe);
  const unsigned n = opt.sessions;
  const Tickets tickets = obtain_tickets(server, n);
  std::vector<double> ok_ms;
  for (unsigned i : tickets.paired) ok_ms.push_back(tickets.resolve_ms[i]);
  std::printf("resolves: %zu of %u handed a ticket to both sides in %.0f ms: %.0f resolves/s "
              "(%u in flight), latency p50 %.2f ms, p99 %.2f ms\n",
              ok_ms.size(), n, tickets.resolve_total_ms,
              static_cast<double>(ok_ms.size()) * 1000.0 / tickets.resolve_total_ms,
              tickets.in_flight, percentile(ok_ms, 0.50), percentile(ok_ms, 0.99));

  // Both holders of every ticket join.
  const std::size_t before_join = server.rss();
  // The context outlives the sockets made on it.
  asio::io_context wio;
  Joined joined = join_sessions(server, tickets, wio);
  const std::size_t s = joined.size();
  auto& controllers = joined.controllers;
  auto& host_ws = joined.hosts;
  auto& strands = joined.strands;
  std::optional<Runner> join_runner;
  std::this_thread::sleep_for(500ms);
  const std::size_t after_join = server.rss();
  const unsigned ready = joined.ready;
  std::printf("signaling sessions: %u of %zu paired; server RSS %.1f MiB before, %.1f MiB after: "
              "%.0f bytes per idle session (two connections)\n",
              ready, s, static_cast<double>(before_join) / 1048576.0,
              static_cast<double>(after_join) / 1048576.0,
              ready ? static_cast<double>(after_join - before_join) / ready : 0.0);


  // Throughput: every controller sends its burst of heartbeats at once; the
  // hosts count what arrives.
  std::atomic<std::uint64_t> received{0};
  const std::uint64_t expected = static_cast<std::uint64_t>(ready) * opt.burst;
  const auto burst_start = Clock::now();
  std::atomic<std::int64_t> last_arrival_ns{0};
  join_runner.emplace(wio, 8);
  for (std::size_t k = 0; k < s; ++k) {
    if (!controllers[k] || !host_ws[k]) continue;
    const std::string id = joined.ids[k];
    asio::co_spawn(strands[k],
                   [&, k, id]() -> asio::awaitable<void> {
                     using namespace asio::experimental::awaitable_operators;
                     auto send = [&]() -> asio::awaitable<void> {
                       for (unsigned q = 1; q <= opt.burst; ++q) {
                         auto text = signaling_message_to_string(
                             SignalingMessage::heartbeat(id, q, 0));
                         if (!co_await write_frame(*controllers[k], text)) co_return;
                       }
                     };
                     auto take = [&]() -> asio::awaitable<void> {
                       for (unsigned q = 0; q < opt.burst; ++q) {
                         if (!co_await read_frame(*host_ws[k])) co_return;
                         received.fetch_add(1);
                       }
                       auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     Clock::now() - burst_start)
                                     .count();
                       std::int64_t prev = last_arrival_ns.load();
                       while (ns > prev && !last_arrival_ns.compare_exchange_weak(prev, ns)) {
                       }
                     };
                     co_await (send() && take());
                   },
                   asio::detached);
  }
  join_runner->finish(30s);
  const double burst_ms = static_cast<double>(last_arrival_ns.load()) / 1e6;
  std::printf("relay throughput: %llu of %llu frames relayed across %u sessions in %.0f ms: "
              "%.0f frames/s\n",
              static_cast<unsigned long long>(received.load()),
              static_cast<unsigned long long>(expected), ready, burst_ms,
              burst_ms > 0 ? static_cast<double>(received.load()) * 1000.0 / burst_ms : 0.0);

  // Latency at a paced rate: every host sends one candidate per interval
  // (its own rate window, untouched so far); each frame carries its index,
  // and the controller side looks up when it was sent.
  std::vector<std::vector<Clock::time_point>> sent_at(s, std::vector<Clock::time_point>(opt.paced));
  std::vector<std::vector<double>> latency(s);
  join_runner.emplace(wio, 8);
  for (std::size_t k = 0; k < s; ++k) {
    if (!controllers[k] || !host_ws[k]) continue;
    const std::string id = joined.ids[k];
    asio::co_spawn(strands[k],
                   [&, k, id]() -> asio::awaitable<void> {
                     using namespace asio::experimental::awaitable_operators;
                     auto send = [&]() -> asio::awaitable<void> {
                       asio::steady_timer timer(co_await asio::this_coro::executor);
                       // Spread the sessions over the interval.
                       timer.expires_after(opt.paced_interval * (k % 100) / 100);
                       co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                       for (unsigned q = 0; q < opt.paced; ++q) {
                         sent_at[k][q] = Clock::now();
                         auto text = signaling_message_to_string(SignalingMessage::ice_candidate(
                             id, "seq:" + std::to_string(q), std::nullopt, std::nullopt));
                         if (!co_await write_frame(*host_ws[k], text)) co_return;
                         timer.expires_after(opt.paced_interval);
                         co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                       }
                     };
                     auto take = [&]() -> asio::awaitable<void> {
                       for (unsigned q = 0; q < opt.paced; ++q) {
                         auto f = co_await read_frame(*controllers[k]);
                         if (!f) co_return;
                         auto at = f->find("seq:");
                         if (at == std::string::npos) continue;
                         unsigned idx = static_cast<unsigned>(std::stoul(f->substr(at + 4)));
                         if (idx < opt.paced) {
                           latency[k].push_back(
                               std::chrono::duration<double, std::milli>(Clock::now() - sent_at[k][idx])
                                   .count());
                         }
                       }
                     };
                     co_await (send() && take());
                   },
                   asio::detached);
  }
  join_runner->finish(std::chrono::seconds(10 + opt.paced * opt.paced_interval.count() / 1000));
  std::vector<double> all;
  for (auto& l : latency) all.insert(all.end(), l.begin(), l.end());
  double rate = static_cast<double>(ready) * 1000.0 / static_cast<double>(opt.paced_interval.count());
  std::printf("relay latency: %zu frames at %.0f frames/s across %u sessions: p50 %.3f ms, "
              "p99 %.3f ms\n",
              all.size(), rate, ready, percentile(all, 0.50), percentile(all, 0.99));

  if (opt.large_mib == 0) return;
  // Memory after a large message: every connection sends one binary
  // message, then a text that is no signaling message; the error frame that
  // answers it shows that the server has read the large one.
  std::this_thread::sleep_for(500ms);
  const std::size_t before_large = server.rss();
  const std::string large(static_cast<std::size_t>(opt.large_mib) * 1024 * 1024, 'b');
  std::atomic<unsigned> answered{0};
  const auto large_start = Clock::now();
  join_runner.emplace(wio, 8);
  auto send_large = [&](Ws& ws) -> asio::awaitable<void> {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(large), asio::as_tuple(asio::use_awaitable));
    if (ec || !co_await write_frame(ws, "not a signaling message")) co_return;
    for (;;) {
      auto f = co_await read_frame(ws);
      if (!f) co_return;
      if (f->find("INVALID_MESSAGE") != std::string::npos) break;
    }
    answered.fetch_add(1);
  };
  unsigned sending = 0;
  for (std::size_t k = 0; k < s; ++k) {
    if (!controllers[k] || !host_ws[k]) continue;
    sending += 2;
    asio::co_spawn(strands[k],
                   [&, k]() -> asio::awaitable<void> {
                     using namespace asio::experimental::awaitable_operators;
                     co_await (send_large(*controllers[k]) && send_large(*host_ws[k]));
                   },
                   asio::detached);
  }
  join_runner->finish(600s);
  const double large_ms = ms_since(large_start);
  std::this_thread::sleep_for(500ms);
  const std::size_t after_large = server.rss();
  std::printf("large messages: %u of %u connections sent one %u MiB message in %.0f ms; server "
              "RSS %.1f MiB before, %.1f MiB after, while the connections sit idle\n",
              answered.load(), sending, opt.large_mib, large_ms,
              static_cast<double>(before_large) / 1048576.0,
              static_cast<double>(after_large) / 1048576.0);
}

// An ICE_CANDIDATE message of exactly `bytes` bytes (at least its frame
// without a candidate).
std::string candidate_message(const std::string& session_id, std::size_t bytes) {
  auto text_of = [&](std::size_t n) {
    return signaling_message_to_string(
        SignalingMessage::ice_candidate(session_id, std::string(n, 'c'), std::nullopt, std::nullopt));
  };
  const std::size_t frame = text_of(0).size();
  return text_of(bytes > frame ? bytes - frame : 0);
}

// Phase 5, on a server of its own: sessions join and sit idle (memory taken),
// then both members of every session send their peer one large ICE candidate
// and read the one they get; once every candidate has arrived and the
// connections are quiet again, memory is taken again. What stays over the
// idle figure is what a connection keeps of one relayed message.
void large_relay(const Options& opt) {
  if (opt.relayed == 0) return;
  Server server(opt.exe);
  const Tickets tickets = obtain_tickets(server, opt.relayed);
  asio::io_context wio;
  Joined joined = join_sessions(server, tickets, wio);
  std::this_thread::sleep_for(1s);
  const std::size_t idle = server.rss();

  std::atomic<unsigned> delivered{0};
  unsigned connections = 0;
  const auto start = Clock::now();
  std::optional<Runner> runner(std::in_place, wio, 8);
  for (std::size_t k = 0; k < joined.size(); ++k) {
    if (!joined.open(k)) continue;
    connections += 2;
    const std::string text = candidate_message(joined.ids[k], opt.candidate_bytes);
    asio::co_spawn(joined.strands[k],
                   [&, k, text]() -> asio::awaitable<void> {
                     using namespace asio::experimental::awaitable_operators;
                     auto exchange = [&](Ws& own) -> asio::awaitable<void> {
                       if (!co_await write_frame(own, text)) co_return;
                       for (;;) {
                         auto f = co_await read_frame(own);
                         if (!f) co_return;
                         if (f->find("ICE_CANDIDATE") != std::string::npos) break;
                       }
                       delivered.fetch_add(1);
                     };
                     co_await (exchange(*joined.controllers[k]) && exchange(*joined.hosts[k]));
                   },
                   asio::detached);
  }
  runner->finish(60s);
  runner.reset();
  const double exchange_ms = ms_since(start);
  // Quiet: nothing moves on any connection from here on.
  std::this_thread::sleep_for(1s);
  const std::size_t quiet = server.rss();
  const double per_connection =
      connections ? (static_cast<double>(quiet) - static_cast<double>(idle)) / connections / 1024.0
                  : 0.0;
  std::printf("large relayed candidate: %u of %u connections got their peer's %zu-byte "
              "ICE_CANDIDATE in %.0f ms (%u sessions); server RSS %.1f MiB idle, %.1f MiB "
              "quiet after it: %.1f KiB per connection over the idle figure\n",
              delivered.load(), connections, opt.candidate_bytes, exchange_ms, joined.ready,
              static_cast<double>(idle) / 1048576.0, static_cast<double>(quiet) / 1048576.0,
              per_connection);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Options opt = parse(argc, argv);
    std::printf("server load against %s --role server (loopback only)\n", opt.exe.c_str());
    if (opt.only.empty() || opt.only == "listen") listening_hosts(opt);
    if (opt.only.empty() || opt.only == "relay") resolve_and_relay(opt);
    if (opt.only.empty() || opt.only == "large-relay") large_relay(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_load: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Test fixtures of the rendezvous client: a valid ticket to mutate, a local
// HTTP server that answers with scripted raw bytes, and a way to run one
// client call to its end.
#pragma once

#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "protocol/base64url.hpp"
#include "protocol/rendezvous_messages.hpp"
#include "remote_control/rendezvous_client/rendezvous_client.hpp"
#include "support/unix_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crossprobe::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline DeviceIdentity new_identity() {
  auto id = generate_device_identity();
  EXPECT_TRUE(id);
  return std::move(*id);
}

// The parties of one ticket and a ticket that passes every check for them.
struct TicketParties {
  DeviceIdentity host = new_identity();
  DeviceIdentity controller = new_identity();
  DeviceIdentity stranger = new_identity();

  std::string host_id() const { return host.fingerprint(); }
  std::string host_key() const { return encode_identity_public_key(host); }
  std::string device_code() const { return *derive_device_code(host.fingerprint()); }

  RendezvousTicketPayload ticket(std::uint64_t now = unix_now()) const {
    RendezvousTicketPayload t;
    t.protocol_version = 1;
    t.ticket_id = "tkt_AbCdEfGhIjKlMnOpQrStUv";
    t.session_id = "ses_0123456789abcdefghijkl";
    t.controller_device_id = controller.fingerprint();
    t.host_device_id = host.fingerprint();
    t.host_public_key = host_key();
    t.host_display_name = "测试主机";
    t.host_platform = "macos";
    t.mode = SessionMode::RequestControl;
    t.requested_capabilities = capabilities_for_mode(SessionMode::RequestControl, false);
    std::vector<std::uint8_t> nonce(32);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    t.nonce = SecretString(base64url::encode(nonce));
    t.expires_at = now + 120;
    t.signaling.endpoint = "ws://127.0.0.1:9/v1/signaling/ws";
    t.signaling.bearer_token = SecretString(std::string(43, 'T'));
    return t;
  }

  RendezvousResolveRequest resolve_request() const {
    RendezvousResolveRequest r;
    r.device_code = device_code();
    r.controller_device_id = controller.fingerprint();
    r.mode = SessionMode::RequestControl;
    r.requested_capabilities = capabilities_for_mode(SessionMode::RequestControl, false);
    return r;
  }

  // Only the fields a listen answer is compared with; the server's proof
  // check is not involved when the answers are scripted.
  RendezvousHostListenRequest listen_request() const {
    RendezvousHostListenRequest r;
    r.host_device_id = host.fingerprint();
    r.host_public_key = host_key();
    r.host_display_name = "测试主机";
    r.host_platform = "macos";
    r.issued_at = unix_now();
    r.signature = "unused";
    return r;
  }
};

inline std::string ticket_json(const RendezvousTicketPayload& t) {
  return std::string(serialize_rendezvous_ticket(t).view());
}

// ---- raw HTTP answers ----

inline std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

inline std::string answer_with_length(int status, const std::string& body,
                                      const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string answer_chunked(int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  constexpr std::size_t kChunk = 4096;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string part = body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Neither a length nor chunks: the body ends when the connection closes.
inline std::string answer_until_close(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

inline std::string error_body(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}";
}

// ---- a local server with scripted answers ----

struct ScriptedReply {
  ScriptedReply(std::string r = {}, std::chrono::milliseconds d = {}, bool h = false)
      : raw(std::move(r)), delay(d), hang(h) {}
  std::string raw;                  // bytes to write
  std::chrono::milliseconds delay;  // before writing
  bool hang;                        // write `raw`, then keep the connection open
};

struct ReceivedRequest {
  std::string head;
  std::string body;
  SteadyClock::time_point at;
};

// Listens on 127.0.0.1 with a port the system picks and answers each
// connection with the next scripted reply (the last one repeats). Hanging
// connections are released when the server stops.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptedReply> replies)
      : replies_(replies.begin(), replies.end()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        stop_timer_(io_) {
    stop_timer_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      stop_timer_.cancel();
      io_.stop();
    });
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/v1/rendezvous/resolve") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<ReceivedRequest> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  ScriptedReply next_reply() {
    std::lock_guard lock(mutex_);
    ScriptedReply r = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return r;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    asio::streambuf buffer(1 << 20);
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", tuple);
    if (ec) co_return;
    std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    ReceivedRequest req;
    req.head = data.substr(0, n);
    std::size_t length = 0;
    if (auto at = req.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(req.head.substr(at + 16));
    }
    buffer.consume(n);
    if (buffer.size() < length) {
      auto [bec, bn] = co_await asio::async_read(
          socket, buffer, asio::transfer_exactly(length - buffer.size()), tuple);
      if (bec) co_return;
    }
    req.body.assign(asio::buffers_begin(buffer.data()),
                    asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
    req.at = SteadyClock::now();
    {
      std::lock_guard lock(mutex_);
      received_.push_back(req);
    }
    ScriptedReply reply = next_reply();
    if (reply.delay.count() > 0) {
      asio::steady_timer wait(io_, reply.delay);
      co_await wait.async_wait(tuple);
    }
    if (!reply.raw.empty()) co_await asio::async_write(socket, asio::buffer(reply.raw), tuple);
    if (reply.hang) co_await stop_timer_.async_wait(tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
  std::vector<ReceivedRequest> received_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer stop_timer_;
  std::thread thread_;
};

// Runs one awaitable to its end on a runtime of two threads, as the roles
// do, and gives back its value. Bounded by the call's own time-outs (and the
// test's time-out as a last guard).
template <class T>
T run_call(asio::awaitable<T> call) {
  asio::io_context io;
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

// A client for a URL with the given request time-out; fails the test if it
// cannot be built.
inline RendezvousClient client_for(const std::string& url,
                                   std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
  auto client = rendezvous_client_new(url, timeout);
  EXPECT_TRUE(client) << client.error().debug();
  return std::move(*client);
}

}  // namespace crossprobe::testing

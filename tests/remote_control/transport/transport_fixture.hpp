// Shared pieces of the transport tests: running a coroutine to its end with a
// bound, building configurations on this machine's outbound address, bringing
// two transports of one process together by handing their SDP across
// directly, and a real TURN server started for the test.
#pragma once

#include "remote_control/transport/transport.hpp"
#include "remote_control/transport_config/transport_config.hpp"
#include "turn_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// ASSERT_* cannot return from a coroutine; this one ends it instead.
#define CO_ASSERT(cond)                                       \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "assertion failed: " #cond;            \
      co_return;                                              \
    }                                                         \
  } while (0)

namespace crossprobe::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the coroutine on a fresh runtime until it finishes, for at most
// `limit`. Returns false (and fails the test) when it did not finish.
template <class F>
bool run_coroutine(F make, std::chrono::seconds limit = 60s) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    io.run_for(100ms);
    if (io.stopped()) io.restart();
  }
  if (!finished) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " s";
    return false;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "coroutine threw: " << e.what();
    }
    return false;
  }
  return true;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The next item of a queue, or none after `limit`.
template <class T>
asio::awaitable<std::optional<T>> next_within(typename EventQueue<T>::Receiver& queue,
                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(limit);
  auto r = co_await (queue.receive() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Reads connection states until `wanted` (true) or a final state, the end of
// the stream or the limit (false).
inline asio::awaitable<bool> reach_state(WebRtcTransport& t, PeerConnectionState wanted,
                                         std::chrono::milliseconds limit = 15000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto s = co_await next_within<PeerConnectionState>(t.connection_states, left);
    if (!s) co_return false;
    if (*s == wanted) co_return true;
    if (*s == PeerConnectionState::Closed ||
        (*s == PeerConnectionState::Failed && wanted != PeerConnectionState::Failed)) {
      co_return false;
    }
  }
  co_return false;
}

inline asio::awaitable<bool> wait_open(const DataChannel& c, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto s = c.ready_state();
    if (s == DataChannelState::Open) co_return true;
    if (s == DataChannelState::Closing || s == DataChannelState::Closed) co_return false;
    co_await sleep_for(10ms);
  }
  co_return false;
}

inline std::string text_of(const DataChannelEvent& e) {
  return std::string(reinterpret_cast<const char*>(e.data.data()), e.data.size());
}

inline std::optional<std::string> outbound_ipv4() {
  auto a = discover_local_address(default_local_address_probes().ipv4);
  if (!a) return std::nullopt;
  return a->to_string();
}

inline WebRtcTransportConfig direct_config() {
  WebRtcTransportConfig c;
  c.ice_policy = IcePolicy::All;
  c.udp_bind_addresses = {"0.0.0.0:0"};
  c.gathering_timeout = 10s;
  return c;
}

// Both sides of one connection, made in this process.
struct Pair {
  std::optional<WebRtcTransport> controller;
  std::optional<WebRtcTransport> host;
  std::string offer;
  std::string answer;
  DataChannel host_control, host_clipboard, host_file;
  std::vector<LocalIceCandidate> controller_candidates, host_candidates;
};

inline std::vector<LocalIceCandidate> drain(WebRtcTransport& t) {
  std::vector<LocalIceCandidate> out;
  while (auto item = t.local_candidates.try_receive()) {
    if (auto* c = std::get_if<LocalIceCandidate>(&*item)) out.push_back(*c);
  }
  return out;
}

// Offer, answer and candidates handed across directly, both connections up
// and the host's three channels received. Failures are reported as test
// failures; the return tells whether everything came up.
inline asio::awaitable<bool> connect_existing(Pair& p, WebRtcTransport controller,
                                              WebRtcTransportConfig host_config);

inline asio::awaitable<bool> connect_pair(Pair& p, WebRtcTransportConfig controller_config,
                                          WebRtcTransportConfig host_config) {
  auto c = co_await create_transport(std::move(controller_config), SignalingRole::Controller);
  if (!c) {
    ADD_FAILURE() << "controller transport: " << c.error().debug();
    co_return false;
  }
  co_return co_await connect_existing(p, std::move(*c), std::move(host_config));
}

// The same with a controller transport that the test made itself.
inline asio::awaitable<bool> connect_existing(Pair& p, WebRtcTransport controller,
                                              WebRtcTransportConfig host_config) {
  auto h = co_await create_transport(std::move(host_config), SignalingRole::Host);
  if (!h) {
    ADD_FAILURE() << "host transport: " << h.error().debug();
    co_return false;
  }
  p.controller.emplace(std::move(controller));
  p.host.emplace(std::move(*h));
  auto& ctl = *p.controller;
  auto& host = *p.host;

  auto step = [](const char* what, const Result<void, WebRtcTransportError>& r) {
    if (!r) ADD_FAILURE() << what << ": " << r.error().debug();
    return bool(r);
  };
  if (!step("offer", co_await create_local_offer(ctl))) co_return false;
  if (!step("controller gathering", co_await wait_ice_gathering_complete(ctl))) co_return false;
  auto offer = co_await local_description_sdp(ctl);
  if (!offer) co_return false;
  p.offer = *offer;
  if (!step("answer", co_await answer_remote_offer(host, p.offer))) co_return false;
  if (!step("host gathering", co_await wait_ice_gathering_complete(host))) co_return false;
  auto answer = co_await local_description_sdp(host);
  if (!answer) co_return false;
  p.answer = *answer;
  if (!step("apply answer", co_await apply_remote_answer(ctl, p.answer))) co_return false;
  // Candidates go across after the descriptions, as the signaling does.
  p.controller_candidates = drain(ctl);
  p.host_candidates = drain(host);
  for (const auto& cand : p.controller_candidates) {
    if (!step("controller candidate", co_await add_remote_candidate(host, cand.candidate, cand.sdp_mid,
                                                                    cand.sdp_mline_index)))
      co_return false;
  }
  for (const auto& cand : p.host_candidates) {
    if (!step("host candidate", co_await add_remote_candidate(ctl, cand.candidate, cand.sdp_mid,
                                                              cand.sdp_mline_index)))
      co_return false;
  }
  if (!co_await reach_state(ctl, PeerConnectionState::Connected)) {
    ADD_FAILURE() << "controller never connected";
    co_return false;
  }
  if (!co_await reach_state(host, PeerConnectionState::Connected)) {
    ADD_FAILURE() << "host never connected";
    co_return false;
  }
  auto control = co_await next_within<DataChannel>(host.incoming_control, 10000ms);
  auto clipboard = co_await next_within<DataChannel>(host.incoming_clipboard, 10000ms);
  auto file = co_await next_within<DataChannel>(host.incoming_file, 10000ms);
  if (!control || !clipboard || !file) {
    ADD_FAILURE() << "host did not receive the three channels";
    co_return false;
  }
  p.host_control = *control;
  p.host_clipboard = *clipboard;
  p.host_file = *file;
  co_return true;
}

}  // namespace crossprobe::testing

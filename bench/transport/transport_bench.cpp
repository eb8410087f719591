// How long two peer connections of one process take from the start of
// building them to their control and clipboard channels being open on both
// sides, directly over this machine's outbound address and relay-only
// through a local coturn, and how much memory the process holds afterwards.
// Every run starts from nothing: the stack's threads and factory are made
// anew, as in a fresh client process.
#include "remote_control/transport/transport.hpp"
#include "remote_control/transport/turn_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace crossprobe;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The wait's error comes back as a value that is dropped, so a cancelled timer ends the pause
// early instead of throwing into the caller.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls up to 1000 times with a 1 ms pause between looks, so a channel that stays closed costs at
// least about a second before false. One that is already open returns on the first look without
// waiting.
asio::awaitable<bool> opened(const DataChannel& c) {
  for (int i = 0; i < 1000; ++i) {
    if (c.ready_state() == DataChannelState::Open) co_return true;
    co_await pause(1ms);
  }
  co_return false;
}

// One connection from nothing to open channels; false when any step failed.
asio::awaitable<bool> connect_once(WebRtcTransportConfig config) {
  auto controller = co_await create_transport(clone_webrtc_transport_config(config), SignalingRole::Controller);
  auto host = co_await create_transport(clone_webrtc_transport_config(config), SignalingRole::Host);
  if (!controller || !host) co_return false;
  if (!co_await create_local_offer(*controller)) co_return false;
  if (!co_await wait_ice_gathering_complete(*controller)) co_return false;
  // No candidates are passed on separately here, so the description is read only after gathering
  // has completed; read earlier, it could lack some of them. The host's answer follows the same
  // order.
  auto offer = co_await local_description_sdp(*controller);
  if (!offer || !co_await answer_remote_offer(*host, *offer)) co_return false;
  if (!co_await wait_ice_gathering_complete(*host)) co_return false;
  auto answer = co_await local_description_sdp(*host);
  if (!answer || !co_await apply_remote_answer(*controller, *answer)) co_return false;
  // These two waits set no time limit; the 30 s run in run_connections bounds them.
  auto control = co_await host->incoming_control.receive();
  auto clipboard = co_await host->incoming_clipboard.receive();
  if (!control || !clipboard) co_return false;
  co_return co_await opened(*controller->control_channel) && co_await opened(*controller->clipboard_channel) &&
      co_await opened(*control) && co_await opened(*clipboard);
}

std::optional<std::string> outbound_ipv4() {
  auto a = discover_local_address(default_local_address_probes().ipv4);
  if (!a) return std::nullopt;
  return a->to_string();
}

// The key is matched at the start of a line and should include the colon. For "VmRSS:" and the
// line "VmRSS:   20480 kB", stod skips the blanks after the key and stops at the unit, giving
// 20480. A key that is not found gives 0.
double status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
  }
  return 0;
}

void run_connections(benchmark::State& state, const WebRtcTransportConfig& config) {
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point end;
    // The handler runs on this thread inside run_for. After a timeout it has not run, so ok is
    // still false and end is not used; an exception counts as a failure too.
    asio::co_spawn(io, connect_once(clone_webrtc_transport_config(config)), [&](std::exception_ptr e, bool r) {
      end = std::chrono::steady_clock::now();
      ok = !e && r;
    });
    io.run_for(30s);
    if (!ok) {
      state.SkipWithError("the connection did not come up");
      // Leaving the loop rather than the function still records the memory counters below.
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["rss_MiB"] = status_kib("VmRSS:") / 1024.0;
  // The high-water mark covers the process's whole life, so earlier repetitions and benchmarks
  // count towards it as well.
  state.counters["peak_rss_MiB"] = status_kib("VmHWM:") / 1024.0;
}

WebRtcTransportConfig base_config() {
  WebRtcTransportConfig c;
  c.udp_bind_addresses = {"0.0.0.0:0"};
  c.gathering_timeout = 10s;
  return c;
}

void BM_DirectChannelsOpen(benchmark::State& state) {
  if (!outbound_ipv4()) {
    state.SkipWithError("no outbound IPv4 address");
    for (auto _ : state) {
    }
    return;
  }
  run_connections(state, base_config());
}

void BM_TurnChannelsOpen(benchmark::State& state) {
  auto ip = outbound_ipv4();
  // The server is held here until the function returns, so it outlasts every connection made
  // through it. A missing address and a failed start both end as null.
  std::unique_ptr<testing::TurnServer> turn = ip ? testing::TurnServer::start(*ip) : nullptr;
  if (!turn) {
    state.SkipWithError("turnserver did not start");
    for (auto _ : state) {
    }
    return;
  }
  auto config = base_config();
  config.ice_servers.push_back(turn->ice_server());
  // Without this, ICE could choose a direct path and the run would not measure the relay.
  config.ice_policy = IcePolicy::Relay;
  run_connections(state, config);
}

// One iteration per repetition makes each of the 15 samples a single connection, and the reported
// statistics are taken over those samples.
BENCHMARK(BM_DirectChannelsOpen)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnChannelsOpen)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

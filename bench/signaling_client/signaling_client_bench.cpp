// How long a host and a controller take from the start of connecting their
// signaling clients to both having their data channels handed over, through
// the real rendezvous server on loopback: directly over this machine's
// outbound address, and relay-only through a local coturn. The tickets are
// fetched before the clock starts. Each repetition is one fresh session;
// the median is the figure to read.
#include "remote_control/signaling_client/signaling_client.hpp"
#include "remote_control/signaling_client/support.hpp"
#include "remote_control/signaling_client/tickets.hpp"
#include "remote_control/transport/turn_server.hpp"
#include "rendezvous_server/rendezvous_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace crossprobe;
using namespace crossprobe::testing;

// The real server in this process, with the given ICE servers in its tickets.
class Server {
 public:
  Server(Runtime& rt, std::vector<RendezvousIceServer> ice)
      : acceptor_(rt.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    auto port = std::to_string(acceptor_.local_endpoint().port());
    endpoint_ = "http://127.0.0.1:" + port;
    auto config = rendezvous::rendezvous_server_config_new("ws://127.0.0.1:" + port + "/v1/signaling/ws",
                                                           std::move(ice), 120s, 12s);
    if (!config) throw std::runtime_error(config.error().debug());
    auto router = rendezvous::build_rendezvous_router(std::move(*config), rt.io().get_executor());
    boost::asio::co_spawn(rt.io(), rendezvous::serve_rendezvous(acceptor_, std::move(router)),
                          boost::asio::detached);
  }
  ~Server() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string endpoint_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// One session: connect both, wait for both hand-overs, close both. The time
// of the middle part, or a negative value when a step failed.
double one_session(Runtime& rt, const std::string& endpoint, bool relay_only) {
  auto t = rt.run(obtain_tickets(endpoint), 20s);
  if (!t || !*t) return -1;
  auto config = [&](const ValidatedTicket& ticket, SignalingRole role) {
    auto c = config_from(ticket, role);
    if (relay_only) c.transport.ice_policy = IcePolicy::Relay;
    return c;
  };
  auto host_config = config((*t)->host, SignalingRole::Host);
  auto controller_config = config((*t)->controller, SignalingRole::Controller);

  auto start = Clock::now();
  auto session = [](SignalingClientConfig c) -> boost::asio::awaitable<std::optional<SignalingClient>> {
    auto client = co_await connect_signaling_client(std::move(c));
    if (!client) co_return std::nullopt;
    auto channels = co_await wait_data_channels(*client);
    if (!channels) co_return std::nullopt;
    co_return std::move(*client);
  };
  auto h = rt.start(session(std::move(host_config)));
  auto c = rt.start(session(std::move(controller_config)));
  if (h.wait_for(30s) != std::future_status::ready || c.wait_for(30s) != std::future_status::ready) return -1;
  auto host = h.get();
  auto controller = c.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!host || !controller) return -1;
  rt.run(close_signaling_client(std::move(*host), "e2e_complete"), 10s);
  rt.run(close_signaling_client(std::move(*controller), "e2e_complete"), 10s);
  return seconds;
}

void run(benchmark::State& state, bool relay_only) {
  Runtime rt{4};
  std::unique_ptr<TurnServer> turn;
  std::vector<RendezvousIceServer> ice;
  if (relay_only) {
    auto ip = discover_local_address(default_local_address_probes().ipv4);
    if (ip) turn = TurnServer::start(ip->to_string());
    if (!turn) {
      state.SkipWithError("no coturn on this machine's outbound address");
      return;
    }
    RendezvousIceServer s;
    s.urls = {turn->url()};
    s.username = TurnServer::kUser;
    s.credential = SecretString(TurnServer::kPassword);
    ice.push_back(std::move(s));
  }
  Server server(rt, std::move(ice));
  for (auto _ : state) {
    double seconds = one_session(rt, server.endpoint(), relay_only);
    if (seconds < 0) {
      state.SkipWithError("a session failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["rss_MiB"] = static_cast<double>(rss_kib()) / 1024.0;
}

void BM_ConnectToChannelsDirect(benchmark::State& state) { run(state, false); }
void BM_ConnectToChannelsTurn(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_ConnectToChannelsDirect)->UseManualTime()->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectToChannelsTurn)->UseManualTime()->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

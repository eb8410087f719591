// A session whose direct attempt fails for real: the test runs itself again
// inside a network namespace of its own, where the machine's outbound
// address lives on an interface of its own and nftables drops the UDP between the
// two peers; a real coturn on that address is the only way through. The
// server is the real rendezvous server, run in the test's own runtime with
// the TURN server in its tickets.
#include "remote_control/signaling_client/peers.hpp"

#include "remote_control/transport/turn_server.hpp"
#include "rendezvous_server/rendezvous_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace crossprobe::testing {
namespace {

using State = TransportSignalingState;

constexpr const char* kInnerEnv = "CROSSPROBE_SIGNALING_NETNS_IP";
// The relay ports of the test's coturn (see TurnServer).
constexpr const char* kRelayPorts = "40000-40999";

int run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The namespace with the outbound address on an interface of its own; removed
// when released.
class Namespace {
 public:
  static std::unique_ptr<Namespace> make(const std::string& ip, std::string& why) {
    auto ns = std::unique_ptr<Namespace>(new Namespace("cpsig" + std::to_string(::getpid())));
    const std::string n = ns->name_;
    const std::vector<std::string> steps = {
        "ip netns add " + n,
        "ip -n " + n + " link set lo up",
        // A veth pair with both ends inside: it only carries the address
        // and the default route, traffic to the address itself stays local.
        "ip -n " + n + " link add cp0 type veth peer name cp1",
        "ip -n " + n + " addr add " + ip + "/24 dev cp0",
        "ip -n " + n + " link set cp0 up",
        "ip -n " + n + " link set cp1 up",
        "ip -n " + n + " route add default dev cp0",
        // Ephemeral ports below the TURN relay ports, so that the rules can
        // tell a peer's socket from a relay allocation.
        "ip netns exec " + n + " sysctl -w net.ipv4.ip_local_port_range='30000 39999'",
    };
    for (const auto& step : steps) {
      if (run_command(step) != 0) {
        why = "cannot make a network namespace here (" + step + " failed)";
        return nullptr;
      }
      ns->made_ = true;
    }
    return ns;
  }
  ~Namespace() {
    if (made_) run_command("ip netns del " + name_);
  }
  const std::string& name() const { return name_; }

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
  bool made_ = false;
};

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool inner_run() { return std::getenv(kInnerEnv) != nullptr; }

// Runs this test again inside a new namespace and reports its outcome.
void run_in_namespace() {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a network namespace and its nftables rules";
  }
  if (run_command("command -v nft") != 0 || run_command("command -v turnserver") != 0) {
    GTEST_SKIP() << "needs nft and turnserver";
  }
  auto ip = discover_local_address(default_local_address_probes().ipv4);
  if (!ip) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  std::string why;
  auto ns = Namespace::make(ip->to_string(), why);
  if (!ns) GTEST_SKIP() << why;
  ChildProcess inner({"ip", "netns", "exec", ns->name(), "env",
                      std::string(kInnerEnv) + "=" + ip->to_string(), self_path(),
                      "--gtest_filter=" + current_test_name()});
  std::string output;
  std::optional<int> status;
  auto end = Clock::now() + 150s;
  while (!status && Clock::now() < end) {
    if (auto line = inner.read_line(1s)) {
      output += *line + "\n";
      continue;
    }
    status = inner.wait(0ms);
  }
  if (!status) status = inner.wait(5s);
  ASSERT_TRUE(status) << "the run inside the namespace did not end:\n" << output;
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << "skipped inside the namespace:\n" << output;
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the run inside the namespace failed:\n"
      << output;
}

void nft(const std::string& ruleset) {
  std::string path = "/tmp/cpsig-" + std::to_string(::getpid()) + ".nft";
  {
    std::ofstream out(path);
    out << ruleset;
  }
  ASSERT_EQ(run_command("nft -f " + path), 0) << ruleset;
  std::remove(path.c_str());
}

// UDP to or from the TURN server's own port passes and every other datagram
// is dropped: neither a direct path nor a relayed one can come up.
void block_all_but_turn(int turn_port) {
  std::string p = std::to_string(turn_port);
  nft("flush ruleset\n"
      "table inet cpsig {\n"
      "  chain out {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    udp dport " + p + " accept\n"
      "    udp sport " + p + " accept\n"
      "    meta l4proto udp drop\n"
      "  }\n"
      "}\n");
}

// Only the peers' direct UDP stays dropped; the relay ports pass.
void block_only_direct(int turn_port) {
  std::string p = std::to_string(turn_port);
  nft("flush ruleset\n"
      "table inet cpsig {\n"
      "  chain out {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    udp dport " + p + " accept\n"
      "    udp sport " + p + " accept\n"
      "    udp dport " + kRelayPorts + " accept\n"
      "    udp sport " + kRelayPorts + " accept\n"
      "    meta l4proto udp drop\n"
      "  }\n"
      "}\n");
}

int port_of(const std::string& turn_url) {
  auto colon = turn_url.rfind(':');
  return std::atoi(turn_url.c_str() + colon + 1);
}

// The real rendezvous server with the given ICE servers, on a loopback port
// of the test's runtime.
class InProcessServer {
 public:
  InProcessServer(Runtime& rt, std::vector<RendezvousIceServer> ice)
      : acceptor_(rt.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    auto port = acceptor_.local_endpoint().port();
    endpoint_ = "http://127.0.0.1:" + std::to_string(port);
    auto config = rendezvous::rendezvous_server_config_new(
        "ws://127.0.0.1:" + std::to_string(port) + "/v1/signaling/ws", std::move(ice), 120s, 12s);
    EXPECT_TRUE(config) << config.error().debug();
    auto router = rendezvous::build_rendezvous_router(std::move(*config), rt.io().get_executor());
    boost::asio::co_spawn(rt.io(), rendezvous::serve_rendezvous(acceptor_, std::move(router)),
                          boost::asio::detached);
  }
  ~InProcessServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string endpoint_;
};

struct RelayPair {
  Runtime rt{6};
  std::optional<TicketPair> tickets;
  std::optional<SignalingClient> host, controller;

  void connect(const std::string& endpoint) {
    auto t = rt.run(obtain_tickets(endpoint), 20s);
    ASSERT_TRUE(t && *t) << (t ? t->error().debug() : std::string("time-out"));
    tickets.emplace(std::move(**t));
    auto shorter = [](SignalingClientConfig c) {
      c.direct_connection_timeout = 2s;
      return c;
    };
    auto h = rt.start(connect_signaling_client(shorter(config_from(tickets->host, SignalingRole::Host))));
    auto c = rt.start(connect_signaling_client(
        shorter(config_from(tickets->controller, SignalingRole::Controller))));
    ASSERT_EQ(h.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    auto hr = h.get();
    auto cr = c.get();
    ASSERT_TRUE(hr) << hr.error().debug();
    ASSERT_TRUE(cr) << cr.error().debug();
    host.emplace(std::move(*hr));
    controller.emplace(std::move(*cr));
  }
};

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t count_states(const std::vector<SignalingClientEvent>& seen, State s,
                         std::optional<TransportPath> p) {
  std::size_t n = 0;
  for (const auto& e : seen) n += is_state(e, s, p) ? 1 : 0;
  return n;
}

TEST(RelaySession, DirectFailureFallsBackToTurn) {
  if (!inner_run()) return run_in_namespace();
  const std::string ip = std::getenv(kInnerEnv);
  auto turn = TurnServer::start(ip);
  if (!turn) GTEST_SKIP() << "could not start turnserver on " << ip;
  const int turn_port = port_of(turn->url());
  ASSERT_NO_FATAL_FAILURE(block_all_but_turn(turn_port));

  StderrCapture log;
  RelayPair p;
  RendezvousIceServer ice;
  ice.urls = {turn->url()};
  ice.username = TurnServer::kUser;
  ice.credential = SecretString(TurnServer::kPassword);
  std::vector<RendezvousIceServer> servers;
  servers.push_back(std::move(ice));
  InProcessServer server(p.rt, std::move(servers));
  ASSERT_NO_FATAL_FAILURE(p.connect(server.endpoint()));
  EXPECT_EQ(p.tickets->host.transport.ice_servers.size(), 1u);

  for (auto* client : {&*p.host, &*p.controller}) {
    auto ready = p.rt.run(wait_for_session_ready(client->events()), 15s);
    ASSERT_TRUE(ready && *ready);
  }
  // The direct wait passes; once the host has rebuilt for the relay, the
  // relay ports are let through while the direct path stays closed.
  std::vector<SignalingClientEvent> host_seen, controller_seen;
  ASSERT_TRUE(events_until(p.rt, *p.host, host_seen,
                           [](const auto& e) { return is_state(e, State::RelayPending, std::nullopt); },
                           20s));
  ASSERT_NO_FATAL_FAILURE(block_only_direct(turn_port));

  auto hc = p.rt.start(wait_data_channels(*p.host));
  auto cc = p.rt.start(wait_data_channels(*p.controller));
  ASSERT_EQ(hc.wait_for(40s), std::future_status::ready);
  ASSERT_EQ(cc.wait_for(40s), std::future_status::ready);
  auto host_channels = hc.get();
  auto controller_channels = cc.get();
  ASSERT_TRUE(host_channels) << host_channels.error().debug();
  ASSERT_TRUE(controller_channels) << controller_channels.error().debug();
  auto there = p.rt.run(pass_message(controller_channels->control, host_channels->control, "via turn"), 5s);
  auto back = p.rt.run(pass_message(host_channels->control, controller_channels->control, "and back"), 5s);
  EXPECT_TRUE(there && *there);
  EXPECT_TRUE(back && *back);

  // RELAY_CONNECTED reached the server from both: both hear "connected" with
  // the relay path.
  EXPECT_TRUE(events_until(p.rt, *p.host, host_seen,
                           [](const auto& e) { return is_state(e, State::Connected, TransportPath::Relay); },
                           10s));
  EXPECT_TRUE(events_until(p.rt, *p.controller, controller_seen,
                           [](const auto& e) { return is_state(e, State::Connected, TransportPath::Relay); },
                           10s));
  // Each side reports RelayPending twice: its own machine's move at the
  // rebuild, then the server's frame. A second DIRECT_FAILED would bring a
  // second frame and a second rebuild.
  EXPECT_EQ(count_states(host_seen, State::RelayPending, std::nullopt), 2u);
  EXPECT_EQ(count_states(controller_seen, State::RelayPending, std::nullopt), 2u);
  EXPECT_EQ(count_states(host_seen, State::Connected, TransportPath::Direct), 0u);

  auto hclose = p.rt.run(close_signaling_client(std::move(*p.host), "e2e_complete"), 10s);
  auto cclose = p.rt.run(close_signaling_client(std::move(*p.controller), "e2e_complete"), 10s);
  EXPECT_TRUE(hclose && *hclose) << (hclose ? hclose->error().debug() : "time-out");
  EXPECT_TRUE(cclose && *cclose) << (cclose ? cclose->error().debug() : "time-out");

  auto text = log.text();
  EXPECT_EQ(count_of(text, "stage=direct_fallback_timeout timeout_ms=2000"), 1u) << text;
  EXPECT_EQ(count_of(text, "stage=signaling_driver_failed"), 0u) << text;
}

TEST(RelaySession, DirectFailureWithoutTurnEndsWithRelayRequiresTurn) {
  if (!inner_run()) return run_in_namespace();
  // No TURN server anywhere; every UDP datagram is dropped.
  ASSERT_NO_FATAL_FAILURE(block_all_but_turn(0));

  RelayPair p;
  InProcessServer server(p.rt, {});
  ASSERT_NO_FATAL_FAILURE(p.connect(server.endpoint()));
  auto hc = p.rt.start(wait_data_channels(*p.host));
  auto cc = p.rt.start(wait_data_channels(*p.controller));
  ASSERT_EQ(hc.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(cc.wait_for(30s), std::future_status::ready);
  const std::string expected =
      "DataChannelsUnavailable(\"信令后台任务失败: WebRTC 信令桥接失败: WebRTC 传输失败: "
      "Relay-only 模式至少需要一个 TURN/TURNS Server\")";
  auto host_channels = hc.get();
  auto controller_channels = cc.get();
  ASSERT_FALSE(host_channels);
  ASSERT_FALSE(controller_channels);
  EXPECT_EQ(host_channels.error().debug(), expected);
  EXPECT_EQ(controller_channels.error().debug(), expected);
  for (auto* client : {&*p.host, &*p.controller}) {
    auto result = p.rt.run(await_signaling_task(*client), 10s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().debug(), "Bridge(Transport(RelayRequiresTurn))");
  }
}

}  // namespace
}  // namespace crossprobe::testing

// After the hand-over: the server going away only detaches the sessions,
// and a peer killed outright is noticed by the survivor, whose session
// still ends cleanly.
#include "remote_control/signaling_client/peers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace crossprobe::testing {
namespace {

using State = TransportSignalingState;

constexpr const char* kPeerEnv = "CROSSPROBE_SIGNALING_PEER_ENDPOINT";

Result<RemoteDataChannels, SignalingClientError> channels_of(Runtime& rt, SignalingClient& c) {
  auto r = rt.run(wait_data_channels(c), 20s);
  if (!r) return SignalingClientError::task_join("test wait ran out");
  return std::move(*r);
}

TEST(AfterHandOver, ServerLossDetachesAndTheConnectionCarriesOn) {
  StderrCapture log;
  Runtime rt{6};
  ServerProcess server;
  auto t = rt.run(obtain_tickets(server.endpoint()), 20s);
  ASSERT_TRUE(t && *t);
  auto h = rt.start(connect_signaling_client(config_from((*t)->host, SignalingRole::Host)));
  auto c = rt.start(connect_signaling_client(config_from((*t)->controller, SignalingRole::Controller)));
  ASSERT_EQ(h.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
  auto host = h.get();
  auto controller = c.get();
  ASSERT_TRUE(host && controller);
  auto hc = rt.start(wait_data_channels(*host));
  auto cc = channels_of(rt, *controller);
  ASSERT_EQ(hc.wait_for(20s), std::future_status::ready);
  auto hch = hc.get();
  ASSERT_TRUE(hch && cc) << (hch ? cc.error().debug() : hch.error().debug());

  server.kill();
  EXPECT_TRUE(eventually(
      [&] {
        auto text = log.text();
        return text.find("role=Host stage=signaling_detached_after_data_channels") != std::string::npos &&
               text.find("role=Controller stage=signaling_detached_after_data_channels") != std::string::npos;
      },
      10s));
  auto there = rt.run(pass_message(cc->control, hch->control, "still here"), 5s);
  auto back = rt.run(pass_message(hch->clipboard, cc->clipboard, "and here"), 5s);
  EXPECT_TRUE(there && *there);
  EXPECT_TRUE(back && *back);

  for (auto* client : {&*host, &*controller}) {
    auto closed = rt.run(close_signaling_client(std::move(*client), "e2e_complete"), 10s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed) << closed->error().debug();
  }
}

// The host side of the session, in a process of its own so that the test
// can kill it: it listens, tells its device code, joins and reports the
// hand-over, then waits to be killed.
void run_peer_host(const std::string& endpoint) {
  Runtime rt{4};
  auto listen = prepare_host_listen(endpoint);
  if (!listen) std::_Exit(2);
  std::cout << "CODE " << listen->device_code << std::endl;
  auto ticket = rt.run(listen_as_host(std::move(*listen)), 25s);
  if (!ticket || !*ticket) std::_Exit(3);
  auto client = rt.run(connect_signaling_client(config_from(**ticket, SignalingRole::Host)), 20s);
  if (!client || !*client) std::_Exit(4);
  auto channels = rt.run(wait_data_channels(**client), 20s);
  if (!channels || !*channels) std::_Exit(5);
  std::cout << "CHANNELS" << std::endl;
  std::this_thread::sleep_for(60s);
  std::_Exit(6);
}

// Not a test of its own: the body of the peer process that the next test
// starts (and kills), run only when asked for by name.
TEST(AfterHandOver, DISABLED_PeerHostProcess) {
  if (const char* endpoint = std::getenv(kPeerEnv)) run_peer_host(endpoint);
}

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(AfterHandOver, KilledPeerIsNoticedAndTheSurvivorEndsCleanly) {
  StderrCapture log;
  Runtime rt{4};
  ServerProcess server;
  ChildProcess peer({"env", std::string(kPeerEnv) + "=" + server.endpoint(), self_path(),
                     "--gtest_also_run_disabled_tests",
                     "--gtest_filter=AfterHandOver.DISABLED_PeerHostProcess"});
  std::optional<std::string> code_line;
  // The peer's test runner prints its own lines first.
  for (int i = 0; i < 20 && !(code_line && code_line->rfind("CODE ", 0) == 0); ++i) {
    code_line = peer.read_line(10s);
    if (!code_line) break;
  }
  ASSERT_TRUE(code_line && code_line->rfind("CODE ", 0) == 0) << code_line.value_or("<none>");
  auto ticket = rt.run(resolve_as_controller(server.endpoint(), code_line->substr(5)), 20s);
  ASSERT_TRUE(ticket && *ticket);
  // The longest heartbeat, so that the dead connection is what the
  // controller notices first, before a heartbeat finds the peer gone.
  auto config = config_from(**ticket, SignalingRole::Controller);
  config.heartbeat_interval = 20s;
  auto client = rt.run(connect_signaling_client(std::move(config)), 20s);
  ASSERT_TRUE(client && *client);
  auto channels = channels_of(rt, **client);
  ASSERT_TRUE(channels) << channels.error().debug() << "\n" << log.text();
  std::optional<std::string> line;
  for (int i = 0; i < 20 && line != "CHANNELS"; ++i) line = peer.read_line(10s);
  ASSERT_EQ(line.value_or(""), "CHANNELS");

  peer.kill();
  // The stack gives up on the dead peer's connection (about 17 s with its
  // defaults); the controller then reports the direct path as failed, and
  // the server's relay_pending finds the channels already handed over.
  EXPECT_TRUE(eventually(
      [&] {
        return log.text().find("WARN 忽略 DataChannel 就绪后的 RelayPending") != std::string::npos;
      },
      25s));
  auto closed = rt.run(close_signaling_client(std::move(**client), "e2e_complete"), 10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << closed->error().debug();
}

}  // namespace
}  // namespace crossprobe::testing

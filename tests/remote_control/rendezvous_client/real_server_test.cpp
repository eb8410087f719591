// The client against the real server: `crossprobe --role server` started by
// the test on loopback, a host that listens and a controller that resolves.
#include "bin/crossprobe/process.hpp"
#include "identity/device_signature.hpp"
#include "identity/host_listen_proof.hpp"
#include "remote_control/rendezvous_client/fixtures.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <string>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;
using testing::unix_now;
using Code = RendezvousClientError::Code;
using TicketResult = Result<ValidatedTicket, RendezvousClientError>;
namespace asio = boost::asio;

// One server process for the whole binary, started by the first test that
// needs it; every test fails (none is skipped) when it cannot be started.
struct ServerProcess {
  testing::Scratch scratch;
  testing::Child child;
  std::string address;
  std::string problem;
};

// Killed, reaped and cleaned up when the test binary ends.
ServerProcess& server_process() {
  static const std::unique_ptr<ServerProcess> process = [] {
    auto p = std::make_unique<ServerProcess>();
    p->child = testing::Child::spawn(testing::exe(), {"crossprobe", "--role", "server"},
                                     p->scratch.env());
    if (!p->child.started()) {
      p->problem = "cannot start " + testing::exe();
      return p;
    }
    auto line = p->child.read_line(10s);
    const std::string prefix = "READY http://";
    if (!line || line->rfind(prefix, 0) != 0) {
      p->problem = "no READY line from the server: " + line.value_or("(none)");
      return p;
    }
    p->address = line->substr(prefix.size());
    return p;
  }();
  return *process;
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_process().problem.empty()) << server_process().problem;
  }
  static std::string base() { return "http://" + server_process().address; }

  // A host's listen request, signed as the host role signs it.
  static RendezvousHostListenRequest signed_listen(const DeviceIdentity& host) {
    const std::string key = encode_identity_public_key(host);
    const std::uint64_t issued_at = unix_now();
    const auto payload =
        build_host_listen_proof_payload(host.fingerprint(), key, "测试主机", "macos", issued_at);
    auto signature = sign_device_payload(host, DeviceSignaturePurpose::Proof, payload);
    EXPECT_TRUE(signature);
    auto request = verify_host_listen_request(host.fingerprint(), key, "测试主机", "macos",
                                              issued_at, *signature);
    EXPECT_TRUE(request) << request.error().debug();
    return *request;
  }

  static RendezvousResolveRequest resolve_for(const DeviceIdentity& host,
                                              const DeviceIdentity& controller) {
    RendezvousResolveRequest r;
    r.device_code = *derive_device_code(host.fingerprint());
    r.controller_device_id = controller.fingerprint();
    r.mode = SessionMode::RequestControl;
    r.requested_capabilities = capabilities_for_mode(SessionMode::RequestControl, true);
    return r;
  }

  static RendezvousClient listener() {
    return testing::client_for(base() + "/v1/rendezvous/host/listen", 25s);
  }
  static RendezvousClient resolver() {
    return testing::client_for(base() + "/v1/rendezvous/resolve", 10s);
  }

};

asio::awaitable<TicketResult> after(std::chrono::milliseconds delay,
                                    asio::awaitable<TicketResult> call) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return co_await std::move(call);
}

// Runs two calls side by side to their ends.
std::pair<TicketResult, TicketResult> run_two(asio::awaitable<TicketResult> a,
                                              asio::awaitable<TicketResult> b) {
  asio::io_context io;
  std::optional<TicketResult> ra;
  std::optional<TicketResult> rb;
  auto store = [](std::optional<TicketResult>& slot) {
    return [&slot](std::exception_ptr e, TicketResult r) {
      if (e) r = RendezvousClientError::request("the call threw");
      slot.emplace(std::move(r));
    };
  };
  asio::co_spawn(io, std::move(a), store(ra));
  asio::co_spawn(io, std::move(b), store(rb));
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return {std::move(*ra), std::move(*rb)};
}

TEST_F(RealServer, ListenAndResolveGiveTheSameTicket) {
  const DeviceIdentity host = testing::new_identity();
  const DeviceIdentity controller = testing::new_identity();
  auto [listened, resolved] =
      run_two(listen_for_ticket(listener(), signed_listen(host)),
              after(300ms, resolve_ticket_with_retry(resolver(), resolve_for(host, controller))));
  ASSERT_TRUE(listened) << listened.error().debug();
  ASSERT_TRUE(resolved) << resolved.error().debug();
  const ValidatedTicket& h = *listened;
  const ValidatedTicket& c = *resolved;

  EXPECT_EQ(h.ticket_id, c.ticket_id);
  EXPECT_EQ(h.session_id, c.session_id);
  EXPECT_EQ(h.controller_device_id, controller.fingerprint());
  EXPECT_EQ(c.controller_device_id, controller.fingerprint());
  EXPECT_EQ(h.host_device_id, host.fingerprint());
  EXPECT_EQ(c.host_device_id, host.fingerprint());
  EXPECT_EQ(h.host_public_key, c.host_public_key);
  EXPECT_EQ(h.host_display_name, "测试主机");
  EXPECT_EQ(c.host_display_name, "测试主机");
  EXPECT_EQ(h.host_platform, c.host_platform);
  EXPECT_EQ(h.capabilities, capabilities_for_mode(SessionMode::RequestControl, true));
  EXPECT_EQ(h.capabilities, c.capabilities);
  EXPECT_TRUE(h.nonce.equals(c.nonce.span()));
  EXPECT_GE(h.nonce.size(), kMinTicketNonceBytes);
  EXPECT_EQ(h.signaling_endpoint, "ws://" + server_process().address + "/v1/signaling/ws");
  EXPECT_EQ(h.signaling_endpoint, c.signaling_endpoint);
  EXPECT_EQ(h.bearer_token.view(), c.bearer_token.view());
  EXPECT_EQ(h.expires_at, c.expires_at);
  EXPECT_GT(h.expires_at, unix_now());
  EXPECT_LE(h.expires_at, unix_now() + kMaxTicketLifetimeSecs);
  EXPECT_EQ(h.mode, SessionMode::RequestControl);
  EXPECT_EQ(c.mode, SessionMode::RequestControl);
  EXPECT_EQ(h.transport.debug(), c.transport.debug());
  EXPECT_TRUE(h.transport.ice_servers.empty());
  EXPECT_EQ(h.transport.udp_bind_addresses, std::vector<std::string>{"0.0.0.0:0"});
}

TEST_F(RealServer, ResolveRetriesUntilTheHostListens) {
  const DeviceIdentity host = testing::new_identity();
  const DeviceIdentity controller = testing::new_identity();

  // Before the host is there the answer is one that the retry waits out.
  auto once = testing::run_call(resolve_ticket(resolver(), resolve_for(host, controller)));
  ASSERT_FALSE(once);
  ASSERT_EQ(once.error().code, Code::ServiceRejected) << once.error().debug();
  EXPECT_TRUE(is_retryable_resolve_error(once.error())) << once.error().debug();

  // The host comes after several attempts have been refused that way
  // (150 + 300 + 600 ms of pauses), and the same resolve still gets through.
  auto [resolved, listened] =
      run_two(resolve_ticket_with_retry(resolver(), resolve_for(host, controller)),
              after(1200ms, listen_for_ticket(listener(), signed_listen(host))));
  ASSERT_TRUE(resolved) << resolved.error().debug();
  ASSERT_TRUE(listened) << listened.error().debug();
  EXPECT_EQ(resolved->ticket_id, listened->ticket_id);
}

TEST_F(RealServer, ListenThatEndsWithoutATicketIsIdle) {
  const DeviceIdentity host = testing::new_identity();
  // The first listen waits out the server's listen wait; a second one of the
  // same host meanwhile is told that the host already listens.
  auto [first, second] = run_two(listen_for_ticket(listener(), signed_listen(host)),
                                 after(500ms, listen_for_ticket(listener(), signed_listen(host))));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::HostListenIdle) << second.error().debug();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, Code::HostListenIdle) << first.error().debug();
}

}  // namespace
}  // namespace crossprobe

// The real executable as the server of a test run.
#include "rendezvous_server/support/server_harness.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace crossprobe::testing {
namespace {

TEST(ServerRole, AnnouncesItsPortAndServesTicketsForIt) {
  ServerProcess server;
  ASSERT_TRUE(std::regex_match(server.output(), std::regex("READY http://127\\.0\\.0\\.1:[0-9]+\n")))
      << server.output();
  const unsigned short port = server.port();
  ASSERT_NE(port, 0);

  EXPECT_EQ(get(port, "/v1/ping").body,
            R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})");
  // The ticket's signaling endpoint names the same address and port, as ws.
  Session s = make_session(port);
  EXPECT_EQ(s.controller_ticket.signaling.endpoint,
            "ws://127.0.0.1:" + std::to_string(port) + "/v1/signaling/ws");
  EXPECT_TRUE(s.controller_ticket.ice_servers.empty());
  EXPECT_EQ(s.controller_ticket.expires_at, s.host_ticket.expires_at);
  EXPECT_LE(s.controller_ticket.expires_at, unix_now() + 120);
  EXPECT_GE(s.controller_ticket.expires_at + 2, unix_now() + 120);

  // Both holders are paired on the endpoint the ticket names.
  auto controller = join(port, s.controller_ticket, "controller", unique_source());
  auto host = join(port, s.host_ticket, "host", unique_source());
  ASSERT_EQ(controller.status, 101u);
  ASSERT_EQ(host.status, 101u);
  EXPECT_NE(read_text(*controller.ws), std::nullopt);
  EXPECT_NE(read_text(*host.ws), std::nullopt);
  EXPECT_TRUE(server.running()) << "it serves until it is killed";
}

}  // namespace
}  // namespace crossprobe::testing

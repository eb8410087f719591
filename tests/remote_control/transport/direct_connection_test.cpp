// Two peer connections of one process, brought together over this machine's
// outbound address with their SDP handed across directly.
#include "transport_fixture.hpp"

namespace crossprobe::testing {
namespace {

TEST(DirectConnection, OpensChannelsAndCarriesOneMessageEachWayOnControl) {
  auto ip = outbound_ipv4();
  if (!ip) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([ip]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await connect_pair(p, direct_config(), direct_config())) co_return;
    auto& ctl = *p.controller;
    auto& host = *p.host;

    // The controller made the three channels in order; the host has none of
    // its own and one screen track instead.
    CO_ASSERT(ctl.control_channel && ctl.clipboard_channel && ctl.file_channel);
    EXPECT_EQ(ctl.control_channel->label(), "remote-control");
    EXPECT_EQ(ctl.clipboard_channel->label(), "remote-clipboard");
    EXPECT_EQ(ctl.file_channel->label(), "remote-file");
    EXPECT_FALSE(ctl.screen_track);
    EXPECT_FALSE(ctl.screen_sender);
    EXPECT_FALSE(host.control_channel || host.clipboard_channel || host.file_channel);
    CO_ASSERT(host.screen_track);
    CO_ASSERT(host.screen_sender);
    EXPECT_EQ(host.screen_sender->ssrc, host.screen_track->ssrc());
    EXPECT_EQ(p.host_control.label(), "remote-control");
    EXPECT_EQ(p.host_clipboard.label(), "remote-clipboard");
    EXPECT_EQ(p.host_file.label(), "remote-file");

    // Only host candidates on the resolved address, over UDP.
    CO_ASSERT(!p.controller_candidates.empty());
    for (const auto& c : p.controller_candidates) {
      EXPECT_NE(c.candidate.find(" udp "), std::string::npos) << c.candidate;
      EXPECT_NE(c.candidate.find(" " + *ip + " "), std::string::npos) << c.candidate;
      EXPECT_NE(c.candidate.find(" typ host"), std::string::npos) << c.candidate;
      EXPECT_EQ(c.sdp_mid, std::optional<std::string>("0"));
      EXPECT_EQ(c.sdp_mline_index, std::optional<std::uint16_t>(0));
    }

    EXPECT_TRUE(co_await wait_open(*ctl.control_channel));
    EXPECT_TRUE(co_await wait_open(*ctl.clipboard_channel));
    EXPECT_TRUE(co_await wait_open(p.host_control));
    EXPECT_TRUE(co_await wait_open(p.host_clipboard));

    auto sent = co_await ctl.control_channel->send_text("{\"type\":\"HELLO\"}");
    EXPECT_TRUE(sent) << sent.error().debug();
    auto at_host = co_await p.host_control.next_event();
    EXPECT_EQ(at_host.kind, DataChannelEvent::Kind::Message);
    EXPECT_FALSE(at_host.binary);
    EXPECT_EQ(text_of(at_host), "{\"type\":\"HELLO\"}");

    const std::uint8_t reply[] = {0x00, 0xff, 0x10};
    sent = co_await p.host_control.send(reply, true);
    EXPECT_TRUE(sent) << sent.error().debug();
    auto at_controller = co_await ctl.control_channel->next_event();
    EXPECT_EQ(at_controller.kind, DataChannelEvent::Kind::Message);
    EXPECT_TRUE(at_controller.binary);
    CO_ASSERT(at_controller.data.size() == 3u);
    EXPECT_EQ(at_controller.data[1], 0xff);

    // Gathering stays complete once it completed.
    EXPECT_TRUE(ctl.gathering_complete());
    EXPECT_TRUE(co_await wait_ice_gathering_complete(ctl));
  });
}

}  // namespace
}  // namespace crossprobe::testing

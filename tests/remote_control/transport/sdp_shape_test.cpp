// What the two descriptions say about media: one H.264-only video section
// (receive-only in the offer, send-only in the answer), the data-channel
// section, and no audio.
#include "remote_control/transport/transport_core.hpp"
#include "transport_fixture.hpp"

#include <sstream>

namespace crossprobe::testing {
namespace {

// The lines of each media section, keyed by the section's "m=" line.
std::vector<std::vector<std::string>> sections_of(const std::string& sdp) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) out.emplace_back();
    if (!out.empty()) out.back().push_back(line);
  }
  return out;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::string kFmtp = "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

TEST(SdpShape, OfferIsH264OnlyReceiveOnlyAnswerSendOnlyAndNoAudio) {
  if (!outbound_ipv4()) GTEST_SKIP() << "this machine has no outbound IPv4 address";
  run_coroutine([]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await connect_pair(p, direct_config(), direct_config())) co_return;

    struct Case {
      const char* name;
      const std::string& sdp;
      const char* direction;
    };
    for (const Case& c : {Case{"offer", p.offer, "a=recvonly"}, Case{"answer", p.answer, "a=sendonly"}}) {
      SCOPED_TRACE(c.name);
      auto sections = sections_of(c.sdp);
      CO_ASSERT(sections.size() == 2u);
      const auto& video = sections[0];
      const auto& data = sections[1];
      EXPECT_EQ(video[0].rfind("m=video ", 0), 0u) << video[0];
      // The only payload type of the video section is H.264 on 102.
      EXPECT_NE(video[0].find(" UDP/TLS/RTP/SAVPF 102"), std::string::npos) << video[0];
      EXPECT_EQ(video[0].substr(video[0].size() - 4), " 102") << video[0];
      EXPECT_EQ(with_prefix(video, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:102 H264/90000"});
      EXPECT_EQ(with_prefix(video, "a=fmtp:"), std::vector<std::string>{kFmtp});
      EXPECT_TRUE(has(video, c.direction));
      for (const char* fb : {"a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 nack",
                             "a=rtcp-fb:102 transport-cc"}) {
        EXPECT_TRUE(has(video, fb)) << fb;
      }
      EXPECT_EQ(data[0].rfind("m=application ", 0), 0u) << data[0];
      EXPECT_NE(data[0].find("webrtc-datachannel"), std::string::npos);
      EXPECT_EQ(c.sdp.find("m=audio"), std::string::npos);
      // Gathering had completed, so the description carries the candidates.
      EXPECT_FALSE(with_prefix(video, "a=candidate:").empty());
    }

    // The answer announces the screen track under its own SSRC and ids, and
    // the stack sends with that SSRC.
    const auto& track = *p.host->screen_track;
    const std::string ssrc = std::to_string(track.ssrc());
    const std::string msid = "remote-screen-stream remote-screen-" + ssrc;
    EXPECT_EQ(track.track_id(), "remote-screen-" + ssrc);
    auto video = sections_of(p.answer)[0];
    EXPECT_TRUE(has(video, "a=msid:" + msid));
    EXPECT_TRUE(has(video, "a=ssrc:" + ssrc + " msid:" + msid));
    for (const auto& line : with_prefix(video, "a=ssrc:")) {
      EXPECT_EQ(line.rfind("a=ssrc:" + ssrc + " ", 0), 0u) << line;
    }
    EXPECT_TRUE(with_prefix(sections_of(p.offer)[0], "a=ssrc:").empty());

    auto* core = p.host->peer_connection.core();
    std::optional<std::uint32_t> sending;
    core->engine->run_on_signaling([&] {
      auto params = core->screen_sender->GetParameters();
      if (!params.encodings.empty() && params.encodings[0].ssrc) sending = *params.encodings[0].ssrc;
    });
    EXPECT_EQ(sending, std::optional<std::uint32_t>(track.ssrc()));
  });
}

TEST(SdpShape, SendingSsrcReplacementTouchesOnlySsrcLines) {
  const std::string sdp =
      "v=0\r\no=- 4123456789 2 IN IP4 127.0.0.1\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=ssrc:412345 cname:abc\r\na=ssrc:412345 msid:s t\r\n";
  const std::string out = transport_detail::replace_sending_ssrc(sdp, 7);
  EXPECT_EQ(out,
            "v=0\r\no=- 4123456789 2 IN IP4 127.0.0.1\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
            "a=ssrc:7 cname:abc\r\na=ssrc:7 msid:s t\r\n");
  // Two sending streams (or none): left as it is.
  const std::string two = sdp + "a=ssrc:99 cname:abc\r\n";
  EXPECT_EQ(transport_detail::replace_sending_ssrc(two, 7), two);
  EXPECT_EQ(transport_detail::replace_sending_ssrc("v=0\r\n", 7), "v=0\r\n");
}

}  // namespace
}  // namespace crossprobe::testing

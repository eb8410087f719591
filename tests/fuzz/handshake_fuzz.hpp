// What the two handshake targets share: peers with fixed keys (so that the
// seed frames stay valid), and the reading of one input as the events the
// side's channel reports.
//
// An input is the flag byte, then pieces separated by NUL bytes: a piece is
// one message, except "~other" and "~error", which stand for those channel
// events. The channel ends after the last piece, unless the flag is kStall:
// then it stays open, the host's approval never comes, and the side must end
// at its own (short) deadline.
#pragma once

#include "fuzz_check.hpp"
#include "remote_control/handshake/handshake_harness.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace crossprobe::fuzz {

inline constexpr std::size_t kMaxEvents = 12;
inline constexpr std::uint8_t kStall = 7;
inline constexpr auto kSideTimeout = std::chrono::seconds(2);
inline constexpr auto kStallTimeout = std::chrono::milliseconds(100);
// Far beyond a side's own deadline, and within libFuzzer's per-input limit:
// a side still running then has hung.
inline constexpr auto kRunLimit = std::chrono::seconds(5);

inline DeviceIdentity fixed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, kSeedBytes> seed{};
  seed.fill(fill);
  return std::move(DeviceIdentity::from_seed(seed).value());
}

// One-time credential (flag bit 0 clear) or manual approval, approved or
// refused (flag bit 1), or never answered (kStall).
inline test::Peers fixed_peers(std::uint8_t flag) {
  test::Peers s((flag & 1) ? test::CredentialKind::Manual : test::CredentialKind::OneTime);
  if (flag & 1) {
    auto answer = flag == kStall   ? test::ScriptedApproval::Answer::Never
                  : (flag & 2)     ? test::ScriptedApproval::Answer::Refuse
                                   : test::ScriptedApproval::Answer::Approve;
    s.approval = std::make_shared<test::ScriptedApproval>(answer);
  }
  s.host_identity = fixed_identity(0x11);
  s.controller_identity = fixed_identity(0x22);
  s.host_timeout = flag == kStall ? kStallTimeout : kSideTimeout;
  s.controller_timeout = s.host_timeout;
  return s;
}

inline std::vector<HandshakeChannelEvent> input_events(std::string_view pieces, bool stall = false) {
  std::vector<HandshakeChannelEvent> events;
  std::size_t start = 0;
  while (events.size() < kMaxEvents) {
    std::size_t end = pieces.find('\0', start);
    std::string_view piece = pieces.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece == "~other") {
      events.push_back(HandshakeChannelEvent::other());
    } else if (piece == "~error") {
      events.push_back(HandshakeChannelEvent::error());
    } else {
      events.push_back(test::frame_event(piece));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!stall) events.push_back(HandshakeChannelEvent::closed());
  return events;
}

// A frame a side sent: within the size rule, a frame the reader takes, and of
// this run's session.
inline SessionHandshakeMessage require_well_formed(const std::string& frame, const std::string& session_id) {
  require(!frame.empty() && frame.size() <= kMaxHandshakeFrameBytes, "a sent frame is 1 to 8192 bytes", frame);
  auto message = session_message_from_slice(frame);
  if (!message) fail("a sent frame reads as a handshake frame", frame);
  std::string_view sid = std::visit([](const auto& f) -> std::string_view { return f.session_id; }, message->value);
  require(sid == session_id, "a sent frame carries the run's session id", frame);
  return std::move(*message);
}

// Runs one side on a channel that reports the input's events, with `start`
// making the side's coroutine on it. Fails the run when the side has not
// finished by kRunLimit; gives its result and the frames it sent.
template <class Result, class Start>
std::pair<Result, std::vector<std::string>> run_side(std::string_view input, Start start) {
  boost::asio::io_context io;
  auto [side_end, peer_end] = make_in_memory_channel_pair(io.get_executor());
  const bool stall = !input.empty() && static_cast<std::uint8_t>(input[0]) == kStall;
  for (auto& e : input_events(input.substr(1), stall)) {
    if (!side_end->inject(std::move(e))) fail("the channel takes every event of an input");
  }
  test::TapChannel tap(*side_end);
  auto future = boost::asio::co_spawn(io, start(tap), boost::asio::use_future);
  io.run_for(kRunLimit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    fail("a handshake side finishes within its deadline", input);
  }
  return {future.get(), tap.sent()};
}

}  // namespace crossprobe::fuzz

// The controller side of the session handshake, fed arbitrary answers. It
// always finishes within its deadline, sends exactly a well-formed HELLO and
// PROVE, and accepts only when the host's CHALLENGE was among the answers.
#include "handshake_fuzz.hpp"

using namespace crossprobe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input = fuzz::as_text(data, size);
  test::Peers s = fuzz::fixed_peers(data[0]);
  const std::string session_id = s.session_id;
  const std::string host_fp = s.host_fingerprint();
  DevicePublicKey expected = s.host_key();

  boost::asio::io_context io;
  auto [controller_end, peer_end] = make_in_memory_channel_pair(io.get_executor());
  for (auto& e : fuzz::input_events(input.substr(1), data[0] == fuzz::kStall)) {
    if (!controller_end->inject(std::move(e))) fuzz::fail("the channel takes every event of an input");
  }
  test::TapChannel tap(*controller_end);
  auto future = boost::asio::co_spawn(io, run_controller_handshake(tap, s.controller_context(host_fp), expected),
                                      boost::asio::use_future);
  io.run_for(fuzz::kRunLimit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    fuzz::fail("the controller finishes within its deadline", input);
  }
  test::ControllerResult result = future.get();
  std::vector<std::string> sent = tap.sent();

  fuzz::require(sent.size() == 2, "the controller sends HELLO and PROVE", input);
  auto hello = fuzz::require_well_formed(sent[0], session_id);
  auto prove = fuzz::require_well_formed(sent[1], session_id);
  fuzz::require(hello.is<test::Msg::Hello>() && prove.is<test::Msg::Prove>(),
                "the controller sends HELLO, then PROVE", sent[0] + sent[1]);
  if (result) {
    fuzz::require(result->authorization_key.size() == 32, "the authorization key has 32 bytes", input);
    bool challenged = false;
    for (auto& e : fuzz::input_events(input.substr(1))) {
      if (e.kind != HandshakeChannelEvent::Kind::Message) continue;
      auto m = session_message_from_slice(e.bytes.view());
      if (m && m->is<test::Msg::Challenge>()) challenged = true;
    }
    fuzz::require(challenged, "a controller accepts only after a CHALLENGE", input);
  }
  return 0;
}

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

  auto [result, sent] = fuzz::run_side<test::ControllerResult>(input, [&](HandshakeChannel& channel) {
    return run_controller_handshake(channel, s.controller_context(host_fp), expected);
  });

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

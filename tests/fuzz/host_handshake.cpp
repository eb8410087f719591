// The host side of the session handshake, fed arbitrary frames. It always
// finishes within its deadline, sends at most one frame, and that frame is a
// well-formed CHALLENGE when it accepted or the REJECT of its error.
#include "handshake_fuzz.hpp"

using namespace crossprobe;

namespace {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input = fuzz::as_text(data, size);
  test::Peers s = fuzz::fixed_peers(data[0]);
  const std::string session_id = s.session_id;

  auto [result, sent] = fuzz::run_side<test::HostResult>(input, [&](HandshakeChannel& channel) {
    return run_host_handshake(channel, s.host_context(), blocking_pool().get_executor());
  });

  fuzz::require(sent.size() <= 1, "the host sends at most one frame", input);
  if (result) {
    fuzz::require(sent.size() == 1, "an accepting host sends its CHALLENGE", input);
    auto frame = fuzz::require_well_formed(sent[0], session_id);
    fuzz::require(frame.is<test::Msg::Challenge>(), "an accepting host sends a CHALLENGE", sent[0]);
    fuzz::require(result->authorization_key.size() == 32, "the authorization key has 32 bytes", input);
  } else if (!sent.empty()) {
    auto frame = fuzz::require_well_formed(sent[0], session_id);
    const auto* reject = frame.get_if<test::Msg::Reject>();
    if (!reject) fuzz::fail("a refusing host sends a REJECT", sent[0]);
    fuzz::require(reject->reason_code == host_reject_reason(result.error()),
                  "a REJECT carries the reason of the host's error", sent[0]);
  }
  return 0;
}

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

  boost::asio::io_context io;
  auto [host_end, peer_end] = make_in_memory_channel_pair(io.get_executor());
  for (auto& e : fuzz::input_events(input.substr(1), data[0] == fuzz::kStall)) {
    if (!host_end->inject(std::move(e))) fuzz::fail("the channel takes every event of an input");
  }
  test::TapChannel tap(*host_end);
  auto future = boost::asio::co_spawn(io, run_host_handshake(tap, s.host_context(), blocking_pool().get_executor()),
                                      boost::asio::use_future);
  io.run_for(fuzz::kRunLimit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    fuzz::fail("the host finishes within its deadline", input);
  }
  test::HostResult result = future.get();
  std::vector<std::string> sent = tap.sent();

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

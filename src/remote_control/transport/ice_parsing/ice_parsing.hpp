// The WebRTC stack's own reading of ICE server URLs, for the configuration
// checks that must accept only what a peer connection will take. No type of
// the stack appears here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crossprobe {

// Whether the stack's ICE server parser takes one URL of an entry, handed to
// it with the entry's username and credential (absent ones as empty texts)
// just as a peer connection gets them: nothing when it does, else the stack's
// message.
std::optional<std::string> stack_ice_url_refusal(std::string_view url, std::string_view username,
                                                 std::string_view credential);

// Silences the stack's own log, once per process: it would go to standard
// error in a format of its own, between the system's "LEVEL message" lines;
// the stack's failures reach the system through the errors of its operations.
void quiet_stack_logging();

}  // namespace crossprobe

// Closing a TCP connection without losing what was written last. A socket
// closed while its peer's bytes still arrive is answered with a reset, and a
// reset throws away whatever of the last bytes the peer has not yet
// acknowledged. So the socket shuts its sending (an end of stream follows
// the last bytes), reads and drops what arrives until the peer's end of
// stream, an error or a bound, and only then closes. A peer that never stops
// sending is closed at the bound, and gets the reset it asked for.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace crossprobe::signaling {

// A lingering socket is closed this long after its close at the latest: a
// peer that takes its last frames reads them within it.
inline constexpr std::chrono::milliseconds kLingerTotal{3000};
// ...and once no byte has come for this long: a peer that has stopped
// sending without ending its stream sends nothing more that could be reset.
inline constexpr std::chrono::milliseconds kLingerIdle{1000};
// What is read at a time; a lingering socket holds this, a timer and itself.
inline constexpr std::size_t kLingerReadBytes = 2048;

// Takes the socket over and returns at once. What waits on the socket ends
// with operation_aborted; its sending is shut, and it lingers on its own
// executor, which must run one handler at a time (a strand or a scheduler
// that one thread runs), then closes.
void close_lingering(boost::asio::ip::tcp::socket socket);

}  // namespace crossprobe::signaling

// The wall clock in whole Unix seconds, read the way the server and the
// client read it. std::time() would not do: it reads the coarse clock, which
// can still show the previous second while the fine one has moved on, so a
// test comparing against the server's reading could be a second off.
#pragma once

#include <chrono>
#include <cstdint>

namespace crossprobe::testing {

inline std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace crossprobe::testing

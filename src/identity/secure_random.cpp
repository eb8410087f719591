/*
 * Fills a buffer by repeated getrandom calls, advancing by the count each call returned, since a
 * call may deliver less than was asked.
 */
#include "identity/secure_random.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace crossprobe {

bool fill_secure_random(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxPerCall = 256;
  std::size_t done = 0;
  // A bounded number of interruptions; a source that keeps failing is a failure.
  int interruptions = 0;
  while (done < out.size()) {
    std::size_t want = std::min(kMaxPerCall, out.size() - done);
    ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      // The count runs over the whole fill, not per chunk: 99 interruptions are retried, and the
      // hundredth falls through to the wipe.
      if (errno == EINTR && ++interruptions < 100) continue;
      sodium_memzero(out.data(), out.size());
      return false;
    }
    if (got == 0) {
      sodium_memzero(out.data(), out.size());
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace crossprobe

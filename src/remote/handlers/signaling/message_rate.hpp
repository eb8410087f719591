// The per-connection message limit of a signaling WebSocket: at most 120
// messages of any kind in any 10 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace crossprobe::signaling {

inline constexpr std::size_t kSignalingMessageLimit = 120;
inline constexpr std::chrono::seconds kSignalingRateWindow{10};

class MessageRateWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Records and admits the message, or refuses it (not recorded) when the
  // window already holds the limit.
  bool admit(Instant now) {
    while (!times_.empty() && now - times_.front() >= kSignalingRateWindow) times_.pop_front();
    if (times_.size() >= kSignalingMessageLimit) return false;
    times_.push_back(now);
    return true;
  }
  std::size_t size() const { return times_.size(); }

 private:
  std::deque<Instant> times_;
};

}  // namespace crossprobe::signaling

// The per-connection message limit of a signaling WebSocket: at most 120
// messages of any kind in any 10 seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace crossprobe::signaling {

inline constexpr std::size_t kSignalingMessageLimit = 120;
inline constexpr std::chrono::seconds kSignalingRateWindow{10};

class MessageRateWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Records and admits the message, or refuses it (not recorded) when the
  // window already holds the limit.
  bool admit(Instant now) {
    // Every recorded time lies within one window of the newest, so once the
    // newest is a window old they all are; the times kept are then never
    // more than two windows apart, which their 32-bit microsecond form
    // (wrapping after 71 minutes) tells apart.
    if (count_ > 0 && now - newest_ >= kSignalingRateWindow) count_ = 0;
    const std::uint32_t t = micros_down(now);
    // Signed: a time kept rounded up may lie a microsecond past the present.
    while (count_ > 0 && static_cast<std::int32_t>(t - times_[first_]) >= kWindowMicros) {
      first_ = (first_ + 1) % kSignalingMessageLimit;
      --count_;
    }
    if (count_ >= kSignalingMessageLimit) return false;
    times_[(first_ + count_) % kSignalingMessageLimit] = micros_up(now);
    ++count_;
    newest_ = now;
    return true;
  }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::int32_t kWindowMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(kSignalingRateWindow).count();
  // A time is kept rounded up and compared with the present rounded down,
  // so that it leaves the window no earlier than a full window after it.
  static std::uint32_t micros_down(Instant t) {
    return static_cast<std::uint32_t>(
        std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count());
  }
  static std::uint32_t micros_up(Instant t) {
    return static_cast<std::uint32_t>(
        std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch()).count());
  }

  // A ring of the times recorded, oldest at `first_`. Held in place, not on
  // the heap: a connection costs the same whatever its traffic.
  std::array<std::uint32_t, kSignalingMessageLimit> times_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  Instant newest_{};
};

}  // namespace crossprobe::signaling

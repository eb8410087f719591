#include "remote/handlers/signaling/message_rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace crossprobe::signaling {
namespace {

using namespace std::chrono_literals;
using Instant = MessageRateWindow::Instant;

// Admits `count` messages spread evenly over `over`, from `start`; returns how
// many were admitted.
std::size_t admit_spread(MessageRateWindow& w, Instant start, std::size_t count,
                         std::chrono::nanoseconds over) {
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (w.admit(start + over * i / count)) ++admitted;
  }
  return admitted;
}

// Where the window's edges lie, wherever the clock stands: near zero, at a
// time that is not a whole microsecond, and on both sides of the point where
// a 32-bit count of microseconds wraps.
TEST(MessageRateWindow, HoldsAtMostTheLimitInAnyWindow) {
  const std::int64_t wrap_us = std::int64_t(1) << 32;
  const std::vector<std::pair<std::string, Instant>> starts = {
      {"near zero", Instant(1s)},
      {"between microseconds", Instant(std::chrono::nanoseconds(7'000'000'123))},
      {"just before the 32-bit wrap", Instant(std::chrono::microseconds(wrap_us - 3'000'000))},
      {"across the wrap, many times", Instant(std::chrono::microseconds(5 * wrap_us - 1))},
  };
  for (const auto& [name, t0] : starts) {
    SCOPED_TRACE(name);
    MessageRateWindow w;
    EXPECT_EQ(admit_spread(w, t0, 120, 9s), 120u);
    EXPECT_FALSE(w.admit(t0 + 9s + 500ms)) << "the 121st within the window";
    EXPECT_EQ(w.size(), 120u);
    // The first message leaves exactly one window after it, not a
    // nanosecond before.
    EXPECT_FALSE(w.admit(t0 + kSignalingRateWindow - 1ns));
    EXPECT_TRUE(w.admit(t0 + kSignalingRateWindow + 1us));
    EXPECT_FALSE(w.admit(t0 + kSignalingRateWindow + 2us));
  }
}

// A connection that stays quiet for as long as the 32-bit count of
// microseconds lasts (71 minutes), give or take a few seconds, starts again
// from an empty window: its old times must not look recent.
TEST(MessageRateWindow, QuietForAWrapOfTheCountStartsAfresh) {
  const auto wrap = std::chrono::microseconds(std::int64_t(1) << 32);
  const Instant t0(100s);
  for (auto quiet : {std::chrono::nanoseconds(wrap + 2s), std::chrono::nanoseconds(2 * wrap + 5s),
                     std::chrono::nanoseconds(wrap - 20s),
                     // Times are kept to the microsecond, rounded so that none
                     // leaves early: a message leaves within 2 us past its window.
                     std::chrono::nanoseconds(10s + 2us)}) {
    SCOPED_TRACE(quiet.count());
    MessageRateWindow w;
    EXPECT_EQ(admit_spread(w, t0, 120, 1s), 120u);
    const Instant later = t0 + quiet;
    EXPECT_EQ(admit_spread(w, later, 120, 1s), 120u);
    EXPECT_FALSE(w.admit(later + 2s));
  }
}

// Steady traffic: one message each 84 ms is 119 in any ten seconds and never
// refused; one each 83 ms passes 120 and is.
TEST(MessageRateWindow, SteadyTrafficAtTheLimit) {
  for (auto [every, refused_some] : {std::pair{84ms, false}, std::pair{83ms, true}}) {
    MessageRateWindow w;
    std::size_t refused = 0;
    for (int i = 0; i < 3'000; ++i) {
      if (!w.admit(Instant(50s) + every * i)) ++refused;
    }
    EXPECT_EQ(refused > 0, refused_some) << every.count() << " ms";
  }
}

}  // namespace
}  // namespace crossprobe::signaling

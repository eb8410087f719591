// The per-address request limiter of the rendezvous API: at most 30 requests
// per client IP address in any 10 seconds, over at most 4,096 addresses at
// once. The table itself is plain data; the server state keeps it behind its
// own async lock and hands it the time.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <unordered_map>

namespace crossprobe::rendezvous {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline constexpr std::chrono::seconds kRateWindow{10};
inline constexpr std::size_t kRateLimit = 30;
inline constexpr std::size_t kRateTrackedAddresses = 4096;
inline constexpr std::chrono::seconds kRateSweepInterval{10};

enum class RateVerdict : std::uint8_t { Admitted, Refused };

class RequestRateLimiter {
 public:
  explicit RequestRateLimiter(MonoInstant built_at) : last_sweep_(built_at) {}

  // Counts the request when it is admitted; a refused request is not
  // recorded, so refusals do not extend themselves.
  RateVerdict check(const boost::asio::ip::address& ip, MonoInstant now);

  std::size_t tracked_addresses() const { return windows_.size(); }
  MonoInstant last_sweep() const { return last_sweep_; }

 private:
  static void drop_old(std::deque<MonoInstant>& q, MonoInstant now);
  void sweep(MonoInstant now);

  std::unordered_map<boost::asio::ip::address, std::deque<MonoInstant>> windows_;
  MonoInstant last_sweep_;
};

}  // namespace crossprobe::rendezvous

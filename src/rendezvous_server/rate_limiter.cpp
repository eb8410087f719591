/*
 * Keeps a sliding window of admission times for each address. A check first drops the address's
 * expired times, sweeps the whole table when that is due or when an unknown address finds it full,
 * and then admits or refuses.
 */
#include "rendezvous_server/rate_limiter.hpp"

namespace crossprobe::rendezvous {

namespace {
// Age of an instant, zero when it lies in the future.
MonoClock::duration age(MonoInstant then, MonoInstant now) {
  return now > then ? now - then : MonoClock::duration::zero();
}
}  // namespace

// Stops at the first time still inside the window, so the queue must be in ascending order. A time
// from second 0 goes at exactly second 10.
void RequestRateLimiter::drop_old(std::deque<MonoInstant>& q, MonoInstant now) {
  while (!q.empty() && age(q.front(), now) >= kRateWindow) q.pop_front();
}

void RequestRateLimiter::sweep(MonoInstant now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    drop_old(it->second, now);
    if (it->second.empty()) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  last_sweep_ = now;
}

RateVerdict RequestRateLimiter::check(const boost::asio::ip::address& ip, MonoInstant now) {
  auto found = windows_.find(ip);
  if (found != windows_.end()) {
    drop_old(found->second, now);
    if (found->second.empty()) {
      windows_.erase(found);
      found = windows_.end();
    }
  }
  bool known = found != windows_.end();
  bool full = windows_.size() >= kRateTrackedAddresses;
  if (age(last_sweep_, now) >= kRateSweepInterval || (full && !known)) {
    sweep(now);
    found = windows_.find(ip);
    known = found != windows_.end();
    full = windows_.size() >= kRateTrackedAddresses;
  }
  if (!known && full) return RateVerdict::Refused;
  if (!known) found = windows_.emplace(ip, std::deque<MonoInstant>{}).first;
  // With 30 admissions in the window, the 31st request is refused until the oldest of them
  // expires.
  if (found->second.size() >= kRateLimit) return RateVerdict::Refused;
  found->second.push_back(now);
  return RateVerdict::Admitted;
}

}  // namespace crossprobe::rendezvous

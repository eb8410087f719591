/*
 * Sets up the shared tables and runs operations on them under their locks. Each helper locks a
 * single table for one step. Recording a host's presence then wakes the waiting resolves, and the
 * removal of a listener can also run as a detached task.
 */
#include "rendezvous_server/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace crossprobe::rendezvous {

namespace asio = boost::asio;

RendezvousServerState::RendezvousServerState(RendezvousServerConfig cfg,
                                             asio::any_io_executor ex)
    : config(std::move(cfg)),
      listeners(ex),
      presence(ex),
      tickets(ex),
      rate_limiter(ex, MonoClock::now()),
      executor(ex) {}

asio::awaitable<RateVerdict> check_rate_limit(RendezvousServerState& state,
                                              const asio::ip::address& ip) {
  auto guard = co_await state.rate_limiter.lock.lock();
  // The clock is read once the lock is held, so times reach the limiter in ascending order, which
  // its queues depend on.
  co_return state.rate_limiter.value.check(ip, MonoClock::now());
}

asio::awaitable<PresenceRecord> record_host_presence(RendezvousServerState& state,
                                                     const std::string& device_code,
                                                     RendezvousHostListenRequest host) {
  PresenceRecord outcome;
  {
    auto guard = co_await state.presence.lock.lock();
    outcome = state.presence.value.record(device_code, std::move(host), MonoClock::now());
  }
  // Notifies after the lock is released, so a woken resolve does not have to wait for this call to
  // let go of the presence table.
  if (outcome == PresenceRecord::Recorded) state.host_changed.notify_all();
  co_return outcome;
}

asio::awaitable<void> remove_listener_if_current(RendezvousServerState& state,
                                                 const std::string& device_code,
                                                 std::uint64_t listener_id) {
  std::optional<HostListener> removed;
  {
    auto guard = co_await state.listeners.lock.lock();
    auto it = state.listeners.value.find(device_code);
    // The id guards a newer listener: if 7 was replaced by 8 under the same code, a late cleanup
    // for 7 leaves 8 in place.
    if (it != state.listeners.value.end() && it->second.listener_id == listener_id) {
      removed.emplace(std::move(it->second));
      state.listeners.value.erase(it);
    }
  }
  // The removed listener (and its sending end) is released outside the lock.
}

asio::awaitable<void> listener_cleanup_task(SharedState state, std::string device_code,
                                            std::uint64_t listener_id) {
  co_await remove_listener_if_current(*state, device_code, listener_id);
}

void spawn_listener_cleanup(const SharedState& state, std::string device_code,
                            std::uint64_t listener_id) {
  // The task gets its own share of the state and its own code string, because it may still be
  // running after the caller has returned.
  asio::co_spawn(state->executor,
                 listener_cleanup_task(state, std::move(device_code), listener_id),
                 asio::detached);
}

}  // namespace crossprobe::rendezvous

// The shared state of one router: the listener, presence and ticket tables
// and the request rate limiter, each behind its own async lock that is held
// only for one table operation and never together with another; the
// notification that wakes waiting resolves; the listener id counter.
#pragma once

#include "protocol/rendezvous_messages.hpp"
#include "remote/signaling/async_mutex.hpp"
#include "rendezvous_server/config.hpp"
#include "rendezvous_server/rate_limiter.hpp"
#include "rendezvous_server/sync.hpp"
#include "rendezvous_server/tables.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace crossprobe::rendezvous {

using signaling::AsyncMutex;

using TicketHandoff = OneShot<RendezvousTicketPayload>;

// A host waiting for a ticket.
struct HostListener {
  RendezvousHostListenRequest host;
  TicketHandoff::Sender ticket_sender;
  std::uint64_t listener_id = 0;
};

using ListenerTable = std::unordered_map<std::string, HostListener>;

// A table with the lock that guards it.
template <class T>
struct Locked {
  template <class... Args>
  explicit Locked(boost::asio::any_io_executor ex, Args&&... args)
      : lock(std::move(ex)), value(std::forward<Args>(args)...) {}
  AsyncMutex lock;
  T value;
};

struct RendezvousServerState {
  RendezvousServerState(RendezvousServerConfig cfg, boost::asio::any_io_executor ex);
  RendezvousServerState(const RendezvousServerState&) = delete;
  RendezvousServerState& operator=(const RendezvousServerState&) = delete;

  const RendezvousServerConfig config;
  Locked<ListenerTable> listeners;
  Locked<PresenceTable> presence;
  Notification host_changed;
  Locked<TicketTable> tickets;
  Locked<RequestRateLimiter> rate_limiter;
  std::atomic<std::uint64_t> next_listener_id{1};
  boost::asio::any_io_executor executor;
};

using SharedState = std::shared_ptr<RendezvousServerState>;

boost::asio::awaitable<RateVerdict> check_rate_limit(RendezvousServerState& state,
                                                     const boost::asio::ip::address& ip);

// Wakes every waiting resolve after recording.
boost::asio::awaitable<PresenceRecord> record_host_presence(RendezvousServerState& state,
                                                            const std::string& device_code,
                                                            RendezvousHostListenRequest host);

// Removes the code's listener only while it is still this listener.
boost::asio::awaitable<void> remove_listener_if_current(RendezvousServerState& state,
                                                        const std::string& device_code,
                                                        std::uint64_t listener_id);

boost::asio::awaitable<void> listener_cleanup_task(SharedState state, std::string device_code,
                                                   std::uint64_t listener_id);

// Starts listener_cleanup_task on its own and does not wait for it.
void spawn_listener_cleanup(const SharedState& state, std::string device_code,
                            std::uint64_t listener_id);

}  // namespace crossprobe::rendezvous

/*
 * Keeps presence and tickets in two maps whose entries carry their own expiry. No timer runs:
 * recording or looking up presence, and admitting a ticket, first sweep the whole map with the
 * caller's time, so no lookup finds an expired entry. The boundaries differ: presence ends at its
 * expiry, a ticket just after it.
 */
#include "rendezvous_server/tables.hpp"

namespace crossprobe::rendezvous {

// An entry recorded at second 100 expires at 115 and is already gone for a call at 115.
void PresenceTable::purge(MonoInstant now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires_at <= now; });
}

PresenceRecord PresenceTable::record(const std::string& device_code,
                                     RendezvousHostListenRequest host, MonoInstant now) {
  purge(now);
  auto it = entries_.find(device_code);
  if (it != entries_.end()) {
    const auto& held = it->second.host;
    if (held.host_device_id != host.host_device_id ||
        held.host_public_key != host.host_public_key) {
      // The holder's entry keeps its old expiry, so a refused request does not prolong it.
      return PresenceRecord::Collision;
    }
    it->second = HostPresence{std::move(host), now + kPresenceLifetime};
    return PresenceRecord::Recorded;
  }
  entries_.emplace(device_code, HostPresence{std::move(host), now + kPresenceLifetime});
  return PresenceRecord::Recorded;
}

bool PresenceTable::present(const std::string& device_code, MonoInstant now) {
  purge(now);
  return entries_.contains(device_code);
}

void TicketTable::insert(const std::string& session_id, IssuedTicket ticket) {
  entries_.insert_or_assign(session_id, std::move(ticket));
}

void TicketTable::remove(const std::string& session_id) { entries_.erase(session_id); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once a difference is found.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool TicketTable::admit(std::string_view session_id, std::string_view token, std::uint64_t now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires_at < now; });
  auto it = entries_.find(std::string(session_id));
  if (it == entries_.end()) return false;
  if (it->second.expires_at < now) return false;
  // A match leaves the ticket in place, so it can admit again.
  return constant_time_equals(token, it->second.bearer_token.view());
}

}  // namespace crossprobe::rendezvous

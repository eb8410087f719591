// The plain tables of the rendezvous state: host presence and issued tickets.
// They know nothing of locks or clocks; the server state keeps each behind
// its own async lock and hands in the time.
#pragma once

#include "protocol/rendezvous_messages.hpp"
#include "protocol/secret.hpp"
#include "rendezvous_server/rate_limiter.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace crossprobe::rendezvous {

inline constexpr std::chrono::seconds kPresenceLifetime{15};

struct HostPresence {
  RendezvousHostListenRequest host;
  MonoInstant expires_at;
};

enum class PresenceRecord : std::uint8_t { Recorded, Collision };

class PresenceTable {
 public:
  // Drops expired entries, then refuses another identity (device id or
  // public key) for a code that a present host holds; otherwise the entry
  // becomes this request, present for 15 s from now.
  PresenceRecord record(const std::string& device_code, RendezvousHostListenRequest host,
                        MonoInstant now);
  // Drops expired entries, then tells whether the code's host is present.
  bool present(const std::string& device_code, MonoInstant now);
  std::size_t size() const { return entries_.size(); }

 private:
  void purge(MonoInstant now);
  std::unordered_map<std::string, HostPresence> entries_;
};

struct IssuedTicket {
  SecretString bearer_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

class TicketTable {
 public:
  // Replaces any entry with the same session id.
  void insert(const std::string& session_id, IssuedTicket ticket);
  void remove(const std::string& session_id);
  // Drops tickets that expired before `now` (one whose expiry equals now
  // stays), then admits when the session's ticket is there and the token
  // equals its bearer token. The token comparison takes the same time
  // wherever the first difference lies.
  bool admit(std::string_view session_id, std::string_view token, std::uint64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, IssuedTicket> entries_;
};

// Equal lengths, then every byte pair compared with the differences
// combined, so that the time taken does not tell where two tokens differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace crossprobe::rendezvous

// The signaling hub: the server's in-memory meeting point that pairs at most
// one controller and one host per session id, holds the sending end of each
// joined connection's outbound queue, passes peer messages to the other
// member, hands session-state frames to both and forgets a session once both
// members have left. It checks no ticket; the route in front of it does.
#pragma once

#include "protocol/error.hpp"
#include "protocol/signaling.hpp"
#include "protocol/vocabulary.hpp"
#include "remote/signaling/outbound_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace crossprobe::signaling {

class SignalingHubError final : public ErrorKind<SignalingHubError> {
 public:
  enum class Code : std::uint8_t { EmptySessionId, RoleAlreadyConnected, SessionNotFound, PeerNotJoined };
  using enum Code;
  SignalingHubError() = default;
  SignalingHubError(Code c) : code(c) {}  // NOLINT: fieldless variants convert
  Code code = EmptySessionId;
  std::string debug() const override;
  std::string display() const override;
  bool operator==(const SignalingHubError& o) const { return code == o.code; }
};

// The fixed text of a hub error.
std::string hub_error_text(SignalingHubError error);

// One joined connection.
struct SignalingPeerSlot {
  OutboundSender sender;
  std::uint64_t connection_id = 0;
};

// Slot 0 holds the controller, slot 1 the host.
struct SignalingSessionSlots {
  std::array<std::optional<SignalingPeerSlot>, 2> slots;
  // Where both members' connections run (see SignalingHub::set_homes).
  std::uint32_t home = 0;
};

// Looked up by the view of a session id, without copying it.
struct SessionIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
using SignalingSessionMap =
    std::unordered_map<std::string, SignalingSessionSlots, SessionIdHash, std::equal_to<>>;

struct SignalingConnection;

// The hub's shared data: the session table behind its one lock, and the
// connection counter. No step under the lock suspends or waits (pushes into
// outbound queues never wait), so a plain mutex serves; wake-ups of the
// writers are given after it is released.
struct HubState {
  HubState(boost::asio::any_io_executor ex, std::size_t limit)
      : executor(std::move(ex)), outbound_limit_bytes(limit) {}
  std::mutex lock;
  SignalingSessionMap sessions;
  std::atomic<std::uint64_t> next_connection_id{1};
  // Sessions per home, under the lock.
  std::vector<std::uint32_t> home_sessions = {0};
  boost::asio::any_io_executor executor;
  std::size_t outbound_limit_bytes;
};

// A cheap handle; copies share one table and one counter.
class SignalingHub {
 public:
  explicit SignalingHub(boost::asio::any_io_executor ex,
                        std::size_t outbound_limit_bytes = kOutboundQueueLimitBytes)
      : shared_(std::make_shared<HubState>(std::move(ex), outbound_limit_bytes)) {}

  HubState& state() const { return *shared_; }

  // Spreads sessions over `homes` places to run (the server's schedulers,
  // one thread each), both members of a session in one place. A home is
  // filled up to kSessionsPerHome before the next gets any, so that a worker
  // has several events to handle each time it wakes, rather than every
  // worker waking for each frame of a few sessions; once every home is that
  // full, a new session goes to the one with the fewest. Set before the
  // first join.
  void set_homes(std::size_t homes);

  // Number of sessions with an entry (for tests and the load tool).
  boost::asio::awaitable<std::size_t> session_count() const;

 private:
  std::shared_ptr<HubState> shared_;
};

// Sessions a home takes before the next one is used.
inline constexpr std::uint32_t kSessionsPerHome = 512;

struct SignalingConnection {
  std::string session_id;  // as the client sent it, not trimmed
  SignalingRole role = SignalingRole::Controller;
  std::uint64_t connection_id = 0;
  std::uint32_t home = 0;  // of its session
  std::optional<SignalingHub> hub;
  OutboundReceiver receiver;
  // Its session's entry in the hub's table, read only under the table lock.
  // The entry stays in place while this connection holds its slot, which it
  // does until it leaves.
  SignalingSessionSlots* entry = nullptr;
};

// Fails with EmptySessionId (no connection id is taken) or
// RoleAlreadyConnected. When both roles are joined afterwards, the
// controller's queue gets its SESSION_READY first, then the host's.
boost::asio::awaitable<Result<SignalingConnection, SignalingHubError>> join_session(
    const SignalingHub& hub, std::string session_id, SignalingRole role);

// Hands a relayed peer message to the other member: SessionNotFound or
// PeerNotJoined when there is nobody to take it.
boost::asio::awaitable<Result<void, SignalingHubError>> relay_to_peer(
    const SignalingHub& hub, std::string_view session_id, SignalingRole own_role,
    const SignalingOutbound& frame);

// The same two steps for a joined connection's own session, which needs no
// lookup.
Result<void, SignalingHubError> relay_from(const SignalingConnection& conn,
                                           const SignalingOutbound& frame);
void broadcast_from(const SignalingConnection& conn, const SignalingOutbound& frame);

// Gives the frame to both members (controller first); nothing is reported.
boost::asio::awaitable<void> broadcast_to_session(const SignalingHub& hub,
                                                  std::string_view session_id,
                                                  const SignalingOutbound& frame);

// Empties the role's slot if it still holds this connection, and forgets the
// session once both slots are empty. Nobody is told.
boost::asio::awaitable<void> leave_session(const SignalingHub& hub, std::string_view session_id,
                                           SignalingRole role, std::uint64_t connection_id);

SignalingOutbound build_session_ready(std::string_view session_id, SignalingRole role,
                                      SignalingRole peer_role);

// Pushes without waiting; false when the slot's receiving end is gone. The
// writer's wake-up is left in `wake`, to be given once the table lock is
// released.
bool send_to_slot(const SignalingPeerSlot& slot, const OutboundFrame& frame, OutboundWake& wake);

SignalingSessionSlots* find_hub_session(SignalingSessionMap& sessions, std::string_view session_id);

// The frame as it goes on the wire, with whether the receiving connection
// ends after writing it (a relayed CLOSE).
OutboundFrame outbound_frame_of(const SignalingOutbound& frame);

}  // namespace crossprobe::signaling

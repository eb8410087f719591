/*
 * Keeps a table of sessions with one slot per role and pushes serialized frames into the outbound
 * queues of the connections in those slots. Joining fills a slot and returns a connection that
 * remembers its table entry; relays and broadcasts reach the entry by id or through that
 * connection, and leaving empties the slot. Between operations an entry has at least one filled
 * slot, and the per-home counters rise and fall with the entries.
 */
#include "remote/signaling/hub.hpp"

#include "protocol/json.hpp"

namespace crossprobe::signaling {

namespace asio = boost::asio;

std::string hub_error_text(SignalingHubError error) {
  switch (error.code) {
    case SignalingHubError::EmptySessionId: return "信令会话 ID 不能为空";
    case SignalingHubError::RoleAlreadyConnected: return "当前信令会话已存在相同角色的连接";
    case SignalingHubError::SessionNotFound: return "信令会话不存在";
    case SignalingHubError::PeerNotJoined: return "对端尚未加入信令会话";
  }
  return "";
}

std::string SignalingHubError::debug() const {
  switch (code) {
    case EmptySessionId: return "EmptySessionId";
    case RoleAlreadyConnected: return "RoleAlreadyConnected";
    case SessionNotFound: return "SessionNotFound";
    case PeerNotJoined: return "PeerNotJoined";
  }
  return "";
}

std::string SignalingHubError::display() const { return hub_error_text(*this); }

OutboundFrame outbound_frame_of(const SignalingOutbound& frame) {
  OutboundFrame out;
  out.text = serialize_signaling_outbound(frame);
  const SignalingMessage* relayed = frame.relayed_message();
  out.ends_connection = relayed != nullptr && relayed->is<SignalingMessage::Close>();
  return out;
}

// False also covers a push that would pass the queue's byte bound: a text of 1000 bytes counts as
// 1064, and if that no longer fits, the queue is cut off.
bool send_to_slot(const SignalingPeerSlot& slot, const OutboundFrame& frame, OutboundWake& wake) {
  return slot.sender.push(frame.text, frame.ends_connection, wake) == PushOutcome::Queued;
}

// Call with the table lock held. The pointer survives later inserts, since a rehash does not move
// the map's elements, but not the erasing of its entry.
SignalingSessionSlots* find_hub_session(SignalingSessionMap& sessions,
                                        std::string_view session_id) {
  auto it = sessions.find(session_id);
  return it == sessions.end() ? nullptr : &it->second;
}

SignalingOutbound build_session_ready(std::string_view session_id, SignalingRole role,
                                      SignalingRole peer_role) {
  return SignalingOutbound::session_ready(std::string(session_id), role, peer_role);
}

asio::awaitable<std::size_t> SignalingHub::session_count() const {
  std::lock_guard guard(shared_->lock);
  co_return shared_->sessions.size();
}

// Recounts from the table; existing sessions keep their home. After going from 4 homes to 2, a
// session in home 3 adds to no counter.
void SignalingHub::set_homes(std::size_t homes) {
  std::lock_guard guard(shared_->lock);
  shared_->home_sessions.assign(homes == 0 ? 1 : homes, 0);
  for (const auto& [id, entry] : shared_->sessions) {
    if (entry.home < shared_->home_sessions.size()) ++shared_->home_sessions[entry.home];
  }
}

namespace {
std::size_t slot_index(SignalingRole role) { return role == SignalingRole::Controller ? 0 : 1; }
std::size_t peer_index(SignalingRole role) { return role == SignalingRole::Controller ? 1 : 0; }

// Under the lock.
std::uint32_t choose_home(const HubState& st) {
  const auto& load = st.home_sessions;
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < load.size(); ++i) {
    // The first home with room wins: loads of 512, 100 and 0 give home 1, though home 2 is empty.
    if (load[i] < kSessionsPerHome) return static_cast<std::uint32_t>(i);
    if (load[i] < load[fewest]) fewest = i;
  }
  // Reached when every home is full. Ties go to the lowest index: 513, 512 and 512 give home 1.
  return static_cast<std::uint32_t>(fewest);
}

// Under the lock: forgets an entry whose slots are both empty.
void erase_session(HubState& st, SignalingSessionMap::iterator it) {
  // The same range test as in set_homes: an entry left uncounted there must not index past the
  // counters here.
  if (it->second.home < st.home_sessions.size()) --st.home_sessions[it->second.home];
  st.sessions.erase(it);
}
}  // namespace

// Each operation below holds the table lock for its table step only: frames
// are written before it is taken, and the writers it woke are told after it
// is released (`wake` outlives the lock guard).

asio::awaitable<Result<SignalingConnection, SignalingHubError>> join_session(
    const SignalingHub& hub, std::string session_id, SignalingRole role) {
  HubState& st = hub.state();
  // Trimmed for this test only: an id of blanks is refused, yet "a" and "a " are two different
  // sessions.
  if (trim_unicode_space(session_id).empty()) co_return SignalingHubError::EmptySessionId;
  // Joins refused below use up a number too, so the ids of joined connections can have gaps.
  std::uint64_t connection_id = st.next_connection_id.fetch_add(1);
  auto [sender, receiver] = make_outbound_queue(st.executor, st.outbound_limit_bytes);
  const OutboundFrame ready_controller = outbound_frame_of(
      build_session_ready(session_id, SignalingRole::Controller, SignalingRole::Host));
  const OutboundFrame ready_host = outbound_frame_of(
      build_session_ready(session_id, SignalingRole::Host, SignalingRole::Controller));

  OutboundWake wake;
  std::uint32_t home = 0;
  SignalingSessionSlots* joined = nullptr;
  {
    std::lock_guard guard(st.lock);
    auto [it, created] = st.sessions.try_emplace(session_id);
    SignalingSessionSlots& entry = it->second;
    if (created) {
      entry.home = choose_home(st);
      ++st.home_sessions[entry.home];
    }
    home = entry.home;
    joined = &entry;
    auto& own = entry.slots[slot_index(role)];
    // Nothing to undo: a filled slot means the entry existed before this call.
    if (own) co_return SignalingHubError::RoleAlreadyConnected;
    own = SignalingPeerSlot{std::move(sender), connection_id};
    // True on each join that completes the pair, so a member that stayed while the other left and
    // rejoined gets SESSION_READY again. The joiner's new queue has no writer yet, so its frame
    // simply waits there.
    if (entry.slots[0] && entry.slots[1]) {
      send_to_slot(*entry.slots[0], ready_controller, wake);
      send_to_slot(*entry.slots[1], ready_host, wake);
    }
  }
  wake.give();

  // From here the role stays taken until leave_session runs; destroying the connection alone does
  // not empty the slot.
  SignalingConnection conn;
  conn.session_id = std::move(session_id);
  conn.role = role;
  conn.connection_id = connection_id;
  conn.home = home;
  conn.entry = joined;
  // This copy shares ownership of the table, so `entry` does not depend on the caller's handle
  // staying alive.
  conn.hub = hub;
  conn.receiver = std::move(receiver);
  co_return conn;
}

namespace {
// Under the lock.
Result<void, SignalingHubError> relay_in(SignalingSessionSlots* entry, SignalingRole own_role,
                                         const OutboundFrame& wire, OutboundWake& wake) {
  if (entry == nullptr) return SignalingHubError::SessionNotFound;
  auto& peer = entry->slots[peer_index(own_role)];
  // A filled slot whose queue refuses the frame gives the same answer as an empty one.
  if (!peer || !send_to_slot(*peer, wire, wake)) return SignalingHubError::PeerNotJoined;
  return Result<void, SignalingHubError>{};
}

// Under the lock.
void broadcast_in(SignalingSessionSlots* entry, const OutboundFrame& wire, OutboundWake& wake) {
  if (entry == nullptr) return;
  if (entry->slots[0]) send_to_slot(*entry->slots[0], wire, wake);
  if (entry->slots[1]) send_to_slot(*entry->slots[1], wire, wake);
}
}  // namespace

// The coroutine starts only when awaited and refers to the caller's id and frame, so both must
// live until it completes.
asio::awaitable<Result<void, SignalingHubError>> relay_to_peer(const SignalingHub& hub,
                                                               std::string_view session_id,
                                                               SignalingRole own_role,
                                                               const SignalingOutbound& frame) {
  HubState& st = hub.state();
  const OutboundFrame wire = outbound_frame_of(frame);
  OutboundWake wake;
  std::lock_guard guard(st.lock);
  co_return relay_in(find_hub_session(st.sessions, session_id), own_role, wire, wake);
}

// Needs a connection from join_session that has not left: after leave_session the entry may be
// erased and `conn.entry` left dangling.
Result<void, SignalingHubError> relay_from(const SignalingConnection& conn,
                                           const SignalingOutbound& frame) {
  HubState& st = conn.hub->state();
  const OutboundFrame wire = outbound_frame_of(frame);
  OutboundWake wake;
  std::lock_guard guard(st.lock);
  return relay_in(conn.entry, conn.role, wire, wake);
}

asio::awaitable<void> broadcast_to_session(const SignalingHub& hub, std::string_view session_id,
                                           const SignalingOutbound& frame) {
  HubState& st = hub.state();
  const OutboundFrame wire = outbound_frame_of(frame);
  OutboundWake wake;
  std::lock_guard guard(st.lock);
  broadcast_in(find_hub_session(st.sessions, session_id), wire, wake);
  co_return;
}

// Has the same precondition as relay_from; the frame also enters the sender's own queue.
void broadcast_from(const SignalingConnection& conn, const SignalingOutbound& frame) {
  HubState& st = conn.hub->state();
  const OutboundFrame wire = outbound_frame_of(frame);
  OutboundWake wake;
  std::lock_guard guard(st.lock);
  broadcast_in(conn.entry, wire, wake);
}

asio::awaitable<void> leave_session(const SignalingHub& hub, std::string_view session_id,
                                    SignalingRole role, std::uint64_t connection_id) {
  HubState& st = hub.state();
  // Released after the lock: the sender's release wakes its writer.
  std::optional<SignalingPeerSlot> released;
  std::lock_guard guard(st.lock);
  auto it = st.sessions.find(session_id);
  if (it == st.sessions.end()) co_return;
  auto& own = it->second.slots[slot_index(role)];
  // The id match protects a successor: if connection 7 has left and 9 now holds the role, a
  // repeated leave for 7 changes nothing.
  if (own && own->connection_id == connection_id) released = std::exchange(own, std::nullopt);
  if (!it->second.slots[0] && !it->second.slots[1]) erase_session(st, it);
}

}  // namespace crossprobe::signaling

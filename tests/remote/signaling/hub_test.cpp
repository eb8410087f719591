// The signaling hub on its own: joins, relays, broadcasts and leaves, and the
// bounded outbound queue behind each slot.
#include "remote/signaling/hub.hpp"
#include "remote/signaling/kept_buffer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace crossprobe::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Role = SignalingRole;

class HubTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  // Declared after the pool, so it is destroyed first and the executor it was given still exists
  // then.
  SignalingHub hub{pool.get_executor()};

  // Runs a coroutine on the pool and blocks the test thread for its result, so the tests can be
  // written as plain sequential steps. co_spawn keeps the moved-in callable for as long as the
  // coroutine runs, which keeps the values captured by the lambdas below alive too. An exception
  // from the task comes out of get().
  template <class F>
  auto run(F task) {
    auto fut = asio::co_spawn(pool, std::move(task), asio::use_future);
    // Turns a coroutine that never finishes into a test failure after ten seconds instead of a
    // hang.
    if (fut.wait_for(10s) != std::future_status::ready) throw std::runtime_error("stuck");
    return fut.get();
  }

  Result<SignalingConnection, SignalingHubError> join(std::string id, Role role) {
    return run([this, id, role]() { return join_session(hub, id, role); });
  }
  Result<void, SignalingHubError> relay(std::string id, Role role, const SignalingOutbound& f) {
    return run([this, id, role, f]() { return relay_to_peer(hub, id, role, f); });
  }
  // Passes the connection id along with the session and the role, so that the hub can tell this
  // connection from a later one in the same slot.
  void leave(const SignalingConnection& c) {
    run([this, id = c.session_id, role = c.role, cid = c.connection_id]() {
      return leave_session(hub, id, role, cid);
    });
  }
  std::size_t sessions() {
    return run([this]() { return hub.session_count(); });
  }
  // The frames now waiting in a connection's queue, without waiting for more.
  std::vector<std::string> drain(SignalingConnection& c) {
    std::vector<std::string> out;
    // next() waits when the queue is empty, which would hold run() until it throws "stuck". The
    // byte count is therefore checked before each read.
    while (c.receiver.queued_bytes() > 0) {
      auto f = run([&c]() { return c.receiver.next(); });
      // An empty result means that the queue has ended and no more frames will come.
      if (!f) break;
      out.push_back(f->text);
    }
    return out;
  }
};

std::string numbered(std::string prefix, std::uint64_t i) {
  prefix += std::to_string(i);
  return prefix;
}

// The SDP text and the time are fixed, so the tests can compare the relayed JSON as a whole
// string.
SignalingOutbound offer(std::string id) {
  return SignalingOutbound::relayed(SignalingMessage::offer(std::move(id), "v=0", 5));
}

// A fresh hub numbers its connections from 1. The join that completes the pair queues one frame
// for each member, with role and peerRole swapped between the two.
TEST_F(HubTest, PairingSendsSessionReadyToBothControllerFirst) {
  auto controller = join("s", Role::Controller);
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->connection_id, 1u);
  EXPECT_TRUE(drain(*controller).empty()) << "the first member alone gets nothing";
  auto host = join("s", Role::Host);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->connection_id, 2u);
  EXPECT_EQ(drain(*controller),
            std::vector<std::string>{
                R"({"type":"SESSION_READY","sessionId":"s","role":"controller","peerRole":"host"})"});
  EXPECT_EQ(drain(*host),
            std::vector<std::string>{
                R"({"type":"SESSION_READY","sessionId":"s","role":"host","peerRole":"controller"})"});
}

TEST_F(HubTest, JoinRefusals) {
  auto spaces = join("   ", Role::Host);
  ASSERT_FALSE(spaces);
  EXPECT_EQ(spaces.error(), SignalingHubError::EmptySessionId);
  EXPECT_EQ(hub_error_text(spaces.error()), "信令会话 ID 不能为空");
  EXPECT_EQ(join("\xE3\x80\x80", Role::Host).error(), SignalingHubError::EmptySessionId)
      << "ideographic space only";

  // No connection id was taken by the empty ids.
  auto first = join(" padded ", Role::Controller);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connection_id, 1u);
  EXPECT_EQ(first->session_id, " padded ") << "filed under the id as sent";
  // The blanks are looked at to reject an id made of nothing else, but they are not stripped from
  // the key. This join takes id 2 and the refused one below takes 3, which is why the host after
  // it gets 4.
  auto trimmed = join("padded", Role::Controller);
  ASSERT_TRUE(trimmed) << "another session";

  auto again = join(" padded ", Role::Controller);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SignalingHubError::RoleAlreadyConnected);
  EXPECT_EQ(hub_error_text(again.error()), "当前信令会话已存在相同角色的连接");
  // A refused join takes an id too: the next join gets 4.
  auto host = join(" padded ", Role::Host);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->connection_id, 4u);
  // The one frame is the SESSION_READY caused by the host's join; the refused controller added
  // nothing to this queue.
  EXPECT_EQ(drain(*first).size(), 1u) << "the first connection was not disturbed";
}

TEST_F(HubTest, RelayAndItsFailures) {
  // An unknown session and a session whose other slot is empty are separate errors. The first is
  // checked here, the second after the controller has joined alone.
  auto lost = relay("none", Role::Controller, offer("none"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), SignalingHubError::SessionNotFound);
  EXPECT_EQ(hub_error_text(lost.error()), "信令会话不存在");

  auto controller = join("s", Role::Controller);
  ASSERT_TRUE(controller);
  auto alone = relay("s", Role::Controller, offer("s"));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), SignalingHubError::PeerNotJoined);
  EXPECT_EQ(hub_error_text(alone.error()), "对端尚未加入信令会话");

  auto host = join("s", Role::Host);
  ASSERT_TRUE(host);
  // Clears the SESSION_READY frames from pairing, so that the comparisons below see the relayed
  // frame alone.
  drain(*controller);
  drain(*host);
  ASSERT_TRUE(relay("s", Role::Controller, offer("s")));
  EXPECT_EQ(drain(*host),
            std::vector<std::string>{R"({"type":"OFFER","sessionId":"s","sdp":"v=0","sentAtMs":5})"});
  EXPECT_TRUE(drain(*controller).empty()) << "the sender gets nothing back";

  // A peer whose receiving end is gone counts as not joined.
  host->receiver = OutboundReceiver();
  // The host never called leave, so its slot is still taken in the hub. The relay fails because
  // replacing the receiver above destroyed the receiving end of that slot's queue.
  auto gone = relay("s", Role::Controller, offer("s"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), SignalingHubError::PeerNotJoined);
}

TEST_F(HubTest, BroadcastReachesBothMembersOrOnlyTheOneLeft) {
  auto controller = join("s", Role::Controller);
  auto host = join("s", Role::Host);
  ASSERT_TRUE(controller && host);
  drain(*controller);
  drain(*host);
  // The missing path must appear as "path":null in the JSON, not be left out.
  auto state = SignalingOutbound::session_state("s", TransportSignalingState::RelayPending,
                                                std::nullopt);
  run([this, state]() { return broadcast_to_session(hub, "s", state); });
  const std::string expected =
      R"({"type":"SESSION_STATE","sessionId":"s","state":"relay_pending","path":null})";
  EXPECT_EQ(drain(*controller), std::vector<std::string>{expected});
  EXPECT_EQ(drain(*host), std::vector<std::string>{expected});

  leave(*host);
  run([this, state]() { return broadcast_to_session(hub, "s", state); });
  // With the host's slot empty, the broadcast still reaches the controller and is no error, unlike
  // a relay, which needs a peer.
  EXPECT_EQ(drain(*controller), std::vector<std::string>{expected});
  // No entry: dropped silently.
  run([this, state]() { return broadcast_to_session(hub, "other", state); });
}

// Connection ids decide this test: the controller gets 1, the first host 2 and its replacement 3.
// A leave empties a slot only when the id it brings is the one in that slot.
TEST_F(HubTest, LeaveEmptiesOnlyItsOwnSlotAndForgetsEmptySessions) {
  auto controller = join("s", Role::Controller);
  auto host = join("s", Role::Host);
  ASSERT_TRUE(controller && host);
  EXPECT_EQ(sessions(), 1u);

  leave(*host);
  // The remaining member is not told.
  drain(*controller);
  EXPECT_TRUE(drain(*controller).empty());
  // This is the SESSION_READY from pairing. Leaving drops the hub's sender, but the receiver can
  // still read what was queued before.
  EXPECT_EQ(drain(*host).size(), 1u) << "what was queued before the leave is still there";
  EXPECT_EQ(host->receiver.end_reason(), QueueEnd::SenderGone) << "the slot released its sender";

  // A new host fills the slot again: both get SESSION_READY again.
  auto host2 = join("s", Role::Host);
  ASSERT_TRUE(host2);
  EXPECT_EQ(drain(*controller).size(), 1u);
  EXPECT_EQ(drain(*host2).size(), 1u);

  // The old host's leave, run late, does not empty the new host's slot.
  leave(*host);
  // The late leave brought id 2 while the slot holds id 3, so it changed nothing. Without that
  // check the relay would fail with PeerNotJoined.
  ASSERT_TRUE(relay("s", Role::Controller, offer("s"))) << "the new host is still joined";
  EXPECT_EQ(drain(*host2).size(), 1u);

  leave(*controller);
  leave(*host2);
  // The entry goes away when its second slot empties. A member left behind in it would count as a
  // peer for the join below, and that join would then queue a SESSION_READY.
  EXPECT_EQ(sessions(), 0u);
  auto fresh = join("s", Role::Host);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(drain(*fresh).empty()) << "a fresh entry with one member";
}

// A joined connection relays and broadcasts into its own session without a
// lookup: that still reaches the member who joined last, after the peer was
// replaced and after thousands of other sessions made the table grow.
TEST_F(HubTest, AJoinedConnectionReachesItsCurrentPeer) {
  auto controller = join("s", Role::Controller);
  ASSERT_TRUE(controller);
  // relay_from returns its result directly, so it needs no run(). The connection leads it to its
  // session, and with one member there the answer is the same as from a lookup by id.
  EXPECT_EQ(relay_from(*controller, offer("s")).error(), SignalingHubError::PeerNotJoined);
  auto first_host = join("s", Role::Host);
  ASSERT_TRUE(first_host);
  leave(*first_host);
  drain(*first_host);
  // Keeps the connections of the 3000 filler sessions, so their receivers stay in place while the
  // table grows around session "s".
  std::vector<SignalingConnection> others;
  for (int i = 0; i < 3000; ++i) {
    auto other = join(numbered("other-", i), i % 2 ? Role::Host : Role::Controller);
    ASSERT_TRUE(other);
    others.push_back(std::move(*other));
  }
  auto host = join("s", Role::Host);
  ASSERT_TRUE(host);
  // Holds two SESSION_READY frames by now, one for each host that joined; both have to go before
  // the later counts.
  drain(*controller);
  drain(*host);
  // The controller's connection dates from before the growth and before the second host. Delivery
  // to that host shows that the connection finds the present member and not a remembered one.
  EXPECT_TRUE(relay_from(*controller, offer("s")));
  EXPECT_EQ(drain(*host), std::vector<std::string>{R"({"type":"OFFER","sessionId":"s","sdp":"v=0","sentAtMs":5})"});
  broadcast_from(*host, SignalingOutbound::session_state("s", TransportSignalingState::Connected,
                                                         TransportPath::Direct));
  EXPECT_EQ(drain(*controller).size(), 1u);
  EXPECT_EQ(drain(*host).size(), 1u);
  EXPECT_TRUE(drain(*first_host).empty());
}

// Sessions fill one home before the next; both members share theirs; when
// every home is full a session goes to the emptiest; a home that lost its
// sessions takes new ones first again.
TEST_F(HubTest, SessionsFillOneHomeBeforeTheNext) {
  hub.set_homes(3);
  std::vector<SignalingConnection> members;
  std::vector<std::uint32_t> homes;
  // Fills all three homes exactly, with one session per join, since each id is new.
  for (std::uint32_t i = 0; i < 3 * kSessionsPerHome; ++i) {
    auto c = join(numbered("s", i), Role::Controller);
    ASSERT_TRUE(c);
    homes.push_back(c->home);
    members.push_back(std::move(*c));
  }
  for (std::uint32_t i = 0; i < homes.size(); ++i) {
    // Integer division gives the expected home: the first kSessionsPerHome sessions are in home 0,
    // the next run of the same length in home 1, and the rest in home 2.
    ASSERT_EQ(homes[i], i / kSessionsPerHome) << "session " << i;
  }
  // Index 700 has to exist among the sessions made above, so this test needs kSessionsPerHome to
  // be 234 or more (3 * 234 = 702).
  auto host = join("s700", Role::Host);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->home, members[700].home) << "both members of a session share a home";
  // Home 1 loses two sessions: it is the one with room.
  leave(members[kSessionsPerHome]);
  leave(members[kSessionsPerHome + 1]);
  // The returned connection is dropped at the end of the statement, but its session keeps its
  // place in the home, because no leave was run for it. After these two joins home 1 is full
  // again.
  EXPECT_EQ(join("new-1", Role::Host)->home, 1u);
  EXPECT_EQ(join("new-2", Role::Host)->home, 1u);
  // Home 0 fills again; past the fill of every home, a session goes to the
  // one with the fewest (the first of equals).
  leave(members[0]);
  leave(members[1]);
  std::vector<std::uint32_t> later;
  for (int i = 3; i <= 7; ++i) later.push_back(join(numbered("new-", i), Role::Host)->home);
  // new-3 and new-4 take the two places freed in home 0. Then all homes are equally full, so new-5
  // goes to home 0 as the first of equals, new-6 to home 1 and new-7 to home 2.
  EXPECT_EQ(later, (std::vector<std::uint32_t>{0, 0, 0, 1, 2}));
}

// Starts sixteen joins for the same slot on two threads without waiting in between. Whichever is
// first wins, so the test counts winners and does not care which join it was.
TEST_F(HubTest, ConcurrentJoinsOfOneRoleLetExactlyOneIn) {
  constexpr int kJoins = 16;
  std::vector<std::future<Result<SignalingConnection, SignalingHubError>>> joins;
  for (int i = 0; i < kJoins; ++i) {
    joins.push_back(asio::co_spawn(
        pool, [this]() { return join_session(hub, "race", Role::Host); }, asio::use_future));
  }
  int admitted = 0;
  // Holds the winner's connection until the end. Left in r, it would be destroyed after its pass
  // of the loop, while other joins may still be running.
  std::vector<SignalingConnection> kept;
  for (auto& f : joins) {
    auto r = f.get();
    if (r) {
      ++admitted;
      kept.push_back(std::move(*r));
    } else {
      EXPECT_EQ(r.error(), SignalingHubError::RoleAlreadyConnected);
    }
  }
  EXPECT_EQ(admitted, 1);
}

TEST(OutboundQueue, CutsOffAReceiverPastItsBound) {
  asio::thread_pool pool(1);
  const std::size_t limit = 4 * (100 + kOutboundFrameOverheadBytes);
  auto [tx, rx] = make_outbound_queue(pool.get_executor(), limit);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tx.push(OutboundFrame{std::string(100, 'x')}), PushOutcome::Queued) << i;
  }
  EXPECT_EQ(rx.queued_bytes(), limit);
  EXPECT_EQ(tx.push(OutboundFrame{"y"}), PushOutcome::ReceiverGone) << "one byte past the bound";
  EXPECT_EQ(rx.end_reason(), QueueEnd::Overflowed);
  EXPECT_EQ(rx.queued_bytes(), 0u) << "what it held is dropped";
  EXPECT_TRUE(tx.receiver_gone());
  auto next = asio::co_spawn(pool, rx.next(), asio::use_future).get();
  EXPECT_FALSE(next);
  auto cut = asio::co_spawn(pool, rx.wait_cut(), asio::use_future);
  EXPECT_EQ(cut.wait_for(5s), std::future_status::ready);
  // Cut off for good: the emptied queue has room again, and takes nothing.
  EXPECT_EQ(tx.push(OutboundFrame{"z"}), PushOutcome::ReceiverGone);
  EXPECT_EQ(rx.push_local(OutboundFrame{"z"}), PushOutcome::ReceiverGone);
  EXPECT_EQ(rx.queued_bytes(), 0u);
  OutboundBatch batch;
  EXPECT_EQ(rx.try_take(batch), OutboundReceiver::Take::Ended);
  EXPECT_TRUE(batch.empty());
}

// The bound is on what waits, not on what a connection has sent in all: a
// client that reads may be sent any amount.
TEST(OutboundQueue, ATakeGivesItsBytesBackToTheBound) {
  asio::thread_pool pool(1);
  auto [tx, rx] = make_outbound_queue(pool.get_executor());
  const std::string frame(64 * 1024, 'x');
  OutboundBatch batch;
  std::size_t sent = 0;
  for (int i = 0; sent < 3 * kOutboundQueueLimitBytes; ++i) {
    ASSERT_EQ(tx.push(OutboundFrame{frame}), PushOutcome::Queued) << "after " << sent << " bytes";
    ASSERT_EQ(tx.push(OutboundFrame{frame}), PushOutcome::Queued) << "after " << sent << " bytes";
    EXPECT_EQ(rx.queued_bytes(), 2 * (frame.size() + kOutboundFrameOverheadBytes));
    ASSERT_EQ(rx.try_take(batch), OutboundReceiver::Take::Taken);
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(rx.queued_bytes(), 0u) << "after a take of " << i;
    sent += 2 * frame.size();
  }
  EXPECT_EQ(rx.end_reason(), std::nullopt);
}

TEST(OutboundQueue, DeliversInOrderThenEndsWhenTheSenderGoes) {
  asio::thread_pool pool(1);
  auto [tx, rx] = make_outbound_queue(pool.get_executor());
  // A reader that waits before anything is pushed is woken by the push.
  auto first = asio::co_spawn(pool, rx.next(), asio::use_future);
  // Lets the reader suspend on the empty queue first, so that the push has to wake it and not just
  // leave a frame for it to find.
  std::this_thread::sleep_for(20ms);
  tx.push(OutboundFrame{"a"});
  // The second value is the mark that the frame ends the connection. It travels with the frame and
  // is checked after delivery; the queue's own end is reported separately, as SenderGone.
  tx.push(OutboundFrame{"b", true});
  auto a = first.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "a");
  { auto released = std::move(tx); }
  auto b = asio::co_spawn(pool, rx.next(), asio::use_future).get();
  ASSERT_TRUE(b) << "frames queued before the sender went are still delivered";
  EXPECT_EQ(b->text, "b");
  EXPECT_TRUE(b->ends_connection);
  // With the last frame read and the sender gone, next() returns empty instead of waiting.
  EXPECT_FALSE(asio::co_spawn(pool, rx.next(), asio::use_future).get());
  EXPECT_EQ(rx.end_reason(), QueueEnd::SenderGone);
}

// A connection's writer reuses one batch for its whole life: after a take
// that a large frame or a burst grew, the batch and the queue's own buffer
// (swapped with it at every take) keep no more than kKeptBufferBytes, while
// small traffic keeps its buffer for the next take.
TEST(OutboundQueue, GivesBackWhatALargeTakeGrewItsBuffersTo) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::size_t frame_bytes;
    bool kept;  // the buffer stays for the next take
  };
  const Case cases[] = {
      {"one 60,000-byte frame", 1, 60000, false},
      {"a burst of 2,000 small frames", 2000, 40, false},
      {"one small frame", 1, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_outbound_queue(io.get_executor());
    OutboundBatch batch;
    for (std::size_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(tx.push(OutboundFrame{std::string(c.frame_bytes, 'x')}), PushOutcome::Queued);
    }
    ASSERT_EQ(rx.try_take(batch), OutboundReceiver::Take::Taken);
    ASSERT_EQ(batch.size(), c.frames);
    ASSERT_EQ(rx.try_take(batch), OutboundReceiver::Take::Empty);
    if (c.kept) {
      EXPECT_GE(batch.capacity_bytes(), c.frame_bytes);
    } else {
      EXPECT_LE(batch.capacity_bytes(), kKeptBufferBytes);
    }
    // The next take hands over the queue's buffer, and the batch's goes back.
    ASSERT_EQ(tx.push(OutboundFrame{"y"}), PushOutcome::Queued);
    ASSERT_EQ(rx.try_take(batch), OutboundReceiver::Take::Taken);
    EXPECT_LE(batch.capacity_bytes(), kKeptBufferBytes);
    ASSERT_EQ(rx.try_take(batch), OutboundReceiver::Take::Empty);
    EXPECT_LE(batch.capacity_bytes(), kKeptBufferBytes);
  }
}

// The same rule on the reading side's buffer and on a plain string: a
// buffer past the bound is given back, one within it is kept.
TEST(KeptBuffer, ClearForReuseGivesBackOnlyWhatGrewPastTheBound) {
  for (std::size_t bytes : {kKeptBufferBytes, kKeptBufferBytes + 1, std::size_t{60000}}) {
    SCOPED_TRACE(bytes);
    const bool kept = bytes <= kKeptBufferBytes;
    boost::beast::flat_buffer read;
    read.commit(asio::buffer_copy(read.prepare(bytes), asio::buffer(std::string(bytes, 'r'))));
    std::string text(bytes, 't');
    text.shrink_to_fit();
    const std::size_t read_capacity = read.capacity();
    const std::size_t text_capacity = text.capacity();
    clear_for_reuse(read);
    clear_for_reuse(text);
    EXPECT_EQ(read.size(), 0u);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(read.capacity(), kept ? read_capacity : 0u);
    EXPECT_LE(text.capacity(), kKeptBufferBytes);
    if (kept) EXPECT_EQ(text.capacity(), text_capacity);
  }
}

}  // namespace
}  // namespace crossprobe::signaling

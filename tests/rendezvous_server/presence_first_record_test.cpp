// A code's first presence record, with a clock of the test's choosing: it
// lasts exactly 15 s, and at that instant another identity takes the code.
#include "rendezvous_server/tables.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace crossprobe::rendezvous {
namespace {

using namespace std::chrono_literals;

RendezvousHostListenRequest identity(std::string id, std::string key) {
  RendezvousHostListenRequest r;
  r.host_device_id = std::move(id);
  r.host_public_key = std::move(key);
  return r;
}

TEST(PresenceFirstRecord, LastsFifteenSecondsThenAnotherIdentityTakesTheCode) {
  const MonoInstant start = MonoClock::now();
  const std::string code = "987654321";
  // Seen through a read of presence at the instant of expiry.
  {
    PresenceTable p;
    ASSERT_EQ(p.record(code, identity("A", "ka"), start), PresenceRecord::Recorded);
    EXPECT_TRUE(p.present(code, start + 15s - 1ns));
    EXPECT_EQ(p.record(code, identity("B", "kb"), start + 15s - 1ns), PresenceRecord::Collision);
    EXPECT_FALSE(p.present(code, start + 15s)) << "expires when now reaches 15 s after the first record";
    EXPECT_EQ(p.record(code, identity("B", "kb"), start + 15s), PresenceRecord::Recorded);
    // The new holder's own first record lasts 15 s as well.
    EXPECT_EQ(p.record(code, identity("A", "ka"), start + 30s - 1ns), PresenceRecord::Collision);
    EXPECT_EQ(p.record(code, identity("A", "ka"), start + 30s), PresenceRecord::Recorded);
  }
  // Seen through the other identity's own request at that instant, with no
  // read in between.
  {
    PresenceTable p;
    ASSERT_EQ(p.record(code, identity("A", "ka"), start), PresenceRecord::Recorded);
    EXPECT_EQ(p.record(code, identity("B", "kb"), start + 15s), PresenceRecord::Recorded);
    EXPECT_EQ(p.size(), 1u);
    EXPECT_TRUE(p.present(code, start + 30s - 1ns)) << "B holds the code now";
  }
}

}  // namespace
}  // namespace crossprobe::rendezvous

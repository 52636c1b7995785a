#include "host/lanes/lane_queue/key_custody.h"

#include <gtest/gtest.h>

#include <sstream>

#include "host/lanes/lane_queue/testing/fake_lane_ports.h"

namespace tavric_host::lane_queue {
namespace {

class KeyInDeliveryTest : public ::testing::Test {
 protected:
  KeyInDelivery::Flag key_pending_ = std::make_shared<std::atomic<bool>>(false);
  KeyInDelivery::Flag reference_pending_ = std::make_shared<std::atomic<bool>>(false);
  testing::FakeRepair repair_;
};

TEST_F(KeyInDeliveryTest, FlagsFollowQueueAndDelivery) {
  KeyInDelivery k(key_pending_, reference_pending_);
  k.queued(true, false);
  EXPECT_TRUE(*key_pending_);
  EXPECT_FALSE(*reference_pending_);
  k.set(true, false, true, false);
  EXPECT_TRUE(*key_pending_);
  EXPECT_TRUE(*reference_pending_);
  k.queued(false, false);  // the recovery key in delivery still counts
  EXPECT_TRUE(*reference_pending_);
  k.set(false, false, false, false);
  EXPECT_FALSE(*key_pending_);
  EXPECT_FALSE(*reference_pending_);
}

TEST_F(KeyInDeliveryTest, RefusalOfKeyInDeliveryOnlyOnce) {
  KeyInDelivery k(key_pending_, reference_pending_);
  k.set(true, false, false, false);
  k.handed(repair_, 1, 40, 1000);
  const KeyDelivery in_delivery{1, 40, 1000, 1};
  // Not the key in delivery: nothing changes.
  EXPECT_FALSE(KeyInDelivery::failed(*k.publication(), *key_pending_, KeyDelivery{1, 41, 1000, 1}));
  EXPECT_TRUE(*key_pending_);
  EXPECT_TRUE(KeyInDelivery::failed(*k.publication(), *key_pending_, in_delivery));
  EXPECT_FALSE(*key_pending_);  // nothing queued
  EXPECT_FALSE(KeyInDelivery::failed(*k.publication(), *key_pending_, in_delivery));
  // A failed delivery no longer holds the flag, even while in delivery.
  k.queued(false, false);
  EXPECT_FALSE(*key_pending_);
  k.clear_publication();
  k.queued(false, false);
  EXPECT_TRUE(*key_pending_);
}

TEST_F(KeyInDeliveryTest, DropClearsFlags) {
  {
    KeyInDelivery k(key_pending_, reference_pending_);
    k.set(true, true, true, true);
    k.handed(repair_, 1, 3, 10);
  }
  EXPECT_FALSE(*key_pending_);
  EXPECT_FALSE(*reference_pending_);
}

TEST(KeyStateText, NamesAndTrack) {
  std::ostringstream os;
  os << KeyState::Delivered;
  EXPECT_EQ(os.str(), "Delivered");
  EXPECT_EQ(key_track_text(KeyTrack{{}, 12, KeyState::Progressing}), "(12, Progressing)");
  EXPECT_EQ(key_track_text(std::nullopt), "none");
}

}  // namespace
}  // namespace tavric_host::lane_queue

/*
 * Checks the arithmetic and sharing of write plans, how retired writes are told from ordinary
 * errors, the lane ranks, and the one-way latch of the multistream wire. The plan tests pass fixed
 * instants instead of reading a clock, so their expected shifts are exact. The wire tests also
 * count logged warnings, for which their fixture swaps the global log receiver.
 */
#include "host/media/carrier/media_write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/media/carrier/lane_priority.h"
#include "host/media/carrier/wire_negotiation.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::carrier {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;

// Each case combines an ended pause and a running one, either of which may be missing. With both,
// 250 ms and 40 ms move the deadline by 290 ms.
TEST(MediaWritePlan, EffectiveDeadlineAddsOnlyTimeSpentPaused) {
  const rt::Instant start{std::chrono::seconds(100)};
  const rt::Instant deadline = start + milliseconds(1'000);
  struct Case {
    const char* name;
    bool with_pause;
    milliseconds finished_pause;              // accumulated by an ended pause
    std::optional<milliseconds> running_for;  // a pause still running, begun this long before `now`
    milliseconds expected_shift;
  };
  const Case cases[] = {
      {"no pause", false, milliseconds(0), std::nullopt, milliseconds(0)},
      {"pause that never paused", true, milliseconds(0), std::nullopt, milliseconds(0)},
      {"finished pause of 250 ms", true, milliseconds(250), std::nullopt, milliseconds(250)},
      {"running pause of 40 ms", true, milliseconds(0), milliseconds(40), milliseconds(40)},
      {"both", true, milliseconds(250), milliseconds(40), milliseconds(290)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pause takes the early return in effective_deadline, a path separate from a pause that
    // never began.
    MediaWritePlan plan{c.with_pause ? std::make_shared<MediaWritePause>() : nullptr, nullptr, deadline};
    rt::Instant now = start + milliseconds(300);
    if (c.finished_pause.count() > 0) {
      // This pause ends at 250 ms and the running one starts at 260 ms (300 minus 40), so they do
      // not overlap.
      plan.pause->begin(start);
      plan.pause->end(start + c.finished_pause);
    }
    if (c.running_for) plan.pause->begin(now - *c.running_for);
    EXPECT_EQ(plan.effective_deadline(now), deadline + c.expected_shift);
    if (c.running_for) {
      // A running pause keeps pushing the deadline while it lasts.
      EXPECT_EQ(plan.effective_deadline(now + milliseconds(10)), deadline + c.expected_shift + milliseconds(10));
    }
  }
}

// One hour of pause on a deadline 1 second before the clock's last instant would wrap if simply
// added.
TEST(MediaWritePlan, DeadlineNearTheClocksEndIsClampedNotWrapped) {
  auto pause = std::make_shared<MediaWritePause>();
  const rt::Instant t0{std::chrono::seconds(1)};
  pause->begin(t0);
  pause->end(t0 + std::chrono::hours(1));
  MediaWritePlan plan{pause, nullptr, rt::Instant::max() - std::chrono::seconds(1)};
  // Asked at t0, before the pause ended; a finished pause counts in full whatever instant is
  // passed.
  EXPECT_EQ(plan.effective_deadline(t0), rt::Instant::max());
}

// Separates the two conditions: a retired pause ends live demand while the owner still wants the
// unit, and a lost owner ends it without a retired pause.
TEST(MediaWritePlan, LiveDemandNeedsTheOwnerAndAnUnretiredPause) {
  bool wanted = true;
  auto pause = std::make_shared<MediaWritePause>();
  // The predicate captures the local by reference, so later assignments to it show through the
  // plan.
  MediaWritePlan plan{pause, std::make_shared<const std::function<bool()>>([&] { return wanted; }), {}};
  EXPECT_TRUE(plan.counts_as_live());
  pause->set_retired(true);
  EXPECT_TRUE(plan.owner_live());
  EXPECT_FALSE(plan.counts_as_live());
  pause->set_retired(false);
  wanted = false;
  EXPECT_FALSE(plan.owner_live());
  EXPECT_FALSE(plan.counts_as_live());
  // A copy of the plan shares the pause.
  MediaWritePlan copy = plan;
  copy.pause->set_retired(true);
  EXPECT_TRUE(plan.pause->retired());
}

// Errors with the very text of a retirement must not count as one; otherwise an unrelated failure
// could pass for a planned end of the unit.
TEST(MediaWriteRetired, IsRecognisedByItsMarkerNotItsText) {
  struct Case {
    const char* name;
    LaneIoError error;
    bool retired;
  };
  const Case cases[] = {
      {"plain error", LaneIoError{"connection reset"}, false},
      {"other error that reads like a retirement", LaneIoError{"media owner retired"}, false},
      {"timed out with the deadline text",
       LaneIoError{"original media deadline expired", false, IoErrorKind::timed_out}, false},
      {"owner retired", kOwnerRetired.error(), true},
      {"deadline expired", kDeadlineExpired.error(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_write_retired(c.error), c.retired);
  }
  // The texts and the kind are fixed here as well, although recognition does not rest on them.
  EXPECT_EQ(kOwnerRetired.error().text, "media owner retired");
  EXPECT_EQ(kOwnerRetired.error().kind, IoErrorKind::other);
  EXPECT_EQ(kDeadlineExpired.debug(), "MediaWriteRetired(\"original media deadline expired\")");
}

// The numbers matter beyond ordering: the memory carrier indexes its five channel queues with
// them, so Bulk at 4 is the last slot.
TEST(LanePriority, ValuesAreRanksAndNamesAreTheTextForm) {
  struct Case {
    LanePriority p;
    int value;
    const char* name;
  };
  const Case cases[] = {{LanePriority::Control, 0, "Control"},
                        {LanePriority::Audio, 1, "Audio"},
                        {LanePriority::Video, 2, "Video"},
                        {LanePriority::VideoEnhancement, 3, "VideoEnhancement"},
                        {LanePriority::Bulk, 4, "Bulk"}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.p), c.value);
    EXPECT_EQ(lane_priority_name(c.p), c.name);
  }
}

// Records global log output during a test and restores the receiver afterwards, so one test's
// lines do not reach the next.
class WireNegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  // Matches the message text, so rewording that warning makes the counts here fall to zero.
  std::size_t warnings() const {
    return log_->count("caps changed the multistream advertisement after the wire format was latched");
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

// Before the latch the value may change freely and the last one counts, here true followed by
// false. After it, a differing advertisement leaves the value alone and logs one warning.
TEST_F(WireNegotiationTest, LastAdvertisementBeforeTheLatchWinsAndLaterChangesAreRefused) {
  WireNegotiation wire;
  EXPECT_EQ(wire.latched(), std::nullopt);
  wire.advertise(true);
  wire.advertise(false);
  EXPECT_EQ(wire.latched(), std::nullopt);  // advertising never latches
  EXPECT_FALSE(wire.latch());
  EXPECT_FALSE(wire.latch());  // idempotent
  EXPECT_EQ(wire.latched(), std::optional<bool>(false));
  EXPECT_EQ(warnings(), 0u);

  wire.advertise(true);
  EXPECT_EQ(wire.latched(), std::optional<bool>(false));
  EXPECT_EQ(warnings(), 1u);
  // The warning names the refused value, not the latched one.
  EXPECT_NE(log_->lines().back().find("on=true"), std::string::npos) << log_->lines().back();

  wire.advertise(false);  // equal to the latched value: accepted silently
  EXPECT_EQ(warnings(), 1u);
}

// The opposite direction: a wire latched on cannot be turned off, and latching again returns the
// same answer.
TEST_F(WireNegotiationTest, LatchedOnStaysOn) {
  WireNegotiation wire;
  wire.advertise(true);
  EXPECT_TRUE(wire.latch());
  wire.advertise(false);
  EXPECT_EQ(wire.latched(), std::optional<bool>(true));
  EXPECT_TRUE(wire.latch());
  EXPECT_EQ(warnings(), 1u);
}

}  // namespace
}  // namespace tavric_host::carrier

/*
 * Tests the start-up signal and the custody rows. A table of literal key records fixes the rate
 * arithmetic and its edge cases. A small book built on a real feedback hub then shows which lane's
 * key is chosen as lanes are hidden and shown again. The last test replaces the global log
 * receiver to compare what is written at the warn and info levels.
 */
#include "host/viewer_feedback/link_tick/ledger_signals.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/link_estimate/link_estimate.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::link_tick {
namespace {

// Used to push the byte count, the generation and the times to their limit, where plain arithmetic
// would wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PromotionSignal, RateOfTheFirstHandedKey) {
  struct Case {
    const char* what;
    feedback::FirstKey first;
    std::optional<PromotionSignal> signal;
  };
  // Each record lists the hand-off time, delivery time, bytes, source generation, frame id and
  // whether it was written off. In the saturating case kMax × 1,000,000 stays at kMax and is
  // divided by 1 µs, so the rate is kMax too.
  const std::vector<Case> cases = {
      {"not yet received", {1'000'000, 0, 100'000, 3, 9, false}, std::nullopt},
      {"100 kB in 0.5 s", {1'000'000, 1'500'000, 100'000, 3, 9, false}, PromotionSignal{200'000, 3, 100'000, false, 9}},
      {"completion equals hand-off",
       {1'000'000, 1'000'000, 100'000, 3, 9, false},
       PromotionSignal{0, 3, 100'000, false, 9}},
      {"completion before hand-off",
       {2'000'000, 1'000'000, 100'000, 3, 9, false},
       PromotionSignal{0, 3, 100'000, false, 9}},
      {"damaged keeps its identity",
       {1'000'000, 1'500'000, 100'000, 3, 9, true},
       PromotionSignal{0, 3, 100'000, true, 9}},
      {"hand-off time unknown",
       {std::nullopt, 1'500'000, 100'000, 3, 9, false},
       PromotionSignal{0, 3, 100'000, false, 9}},
      {"bytes at the type maximum saturate", {1, 2, kMax, kMax, 9, false}, PromotionSignal{kMax, kMax, kMax, false, 9}},
      {"times at the type maximum", {kMax - 1, kMax, 1, 0, 9, false}, PromotionSignal{1'000'000, 0, 1, false, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(promotion_signal_of(c.first), c.signal) << c.what;
}

// A book whose lanes the test publishes; the lanes in `hidden` are live but
// not measured.
struct Book {
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create();
  // Shared with the permission callback, which holds its own reference, so a test can change the
  // set later and the hub sees it on its next query.
  std::shared_ptr<std::set<std::uint32_t>> hidden = std::make_shared<std::set<std::uint32_t>>();
  Book() {
    hub->video_permission().attach([h = hidden](std::uint32_t sid, std::uint32_t) { return !h->contains(sid); });
  }
  // Hands the lane's first key at `at` and has the viewer report it `took` µs later.
  void first_key(std::uint32_t sid, std::uint32_t fid, std::uint64_t bytes, std::uint64_t at, std::uint64_t took) {
    // Takes the lane's cell from the hub, so publishing the lane and filling its ledger happen in
    // one call.
    auto cell = hub->claim_lane(sid, 1);
    auto locked = cell->lock();
    locked.ledger.record_handed_after_ingest(fid, bytes, at, at, false);
    // The 5 is the source generation that the expected signals carry.
    locked.ledger.note_handed_full_key(fid, bytes, 5, true, at, 0, at);
    // A took of 0 leaves the key handed but unreceived.
    if (took != 0) locked.ledger.credit_link_report({.rfid = fid}, at + took);
  }
};

TEST(PromotionSignal, FirstMeasuredLaneWithAReceivedKey) {
  Book b;
  EXPECT_EQ(promotion_signal(*b.hub), std::nullopt);
  b.first_key(0, 4, 50'000, 10'000'000, 0);         // handed, not yet received
  b.first_key(1, 6, 400'000, 10'000'000, 500'000);  // live but never measured
  b.hidden->insert(1);
  EXPECT_EQ(promotion_signal(*b.hub), std::nullopt);
  // Lane 0 has no received key and lane 1 is hidden, so lane 2 answers: 300,000 bytes in one
  // second.
  b.first_key(2, 8, 300'000, 10'000'000, 1'000'000);
  EXPECT_EQ(promotion_signal(*b.hub), (PromotionSignal{300'000, 5, 300'000, false, 8}));
  // Once shown, lane 1 comes before lane 2 and wins with 400,000 bytes in half a second, or
  // 800,000 bytes per second.
  b.hidden->clear();
  EXPECT_EQ(promotion_signal(*b.hub), (PromotionSignal{800'000, 5, 400'000, false, 6}));
}

TEST(LedgerCustody, RowsOnlyWhenInfoIsOn) {
  Book b;
  b.first_key(0, 4, 50'000, 10'000'000, 200'000);
  link_estimate::AccountingObserver observer;
  // The window from 9 to 11 surrounds second 10, in which the key was handed and received.
  const auto seen = observer.observe(*b.hub, 9, 11);
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("warn").value());
  log_ledger_custody(77, false, false, seen);
  EXPECT_TRUE(log->lines().empty());
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  log_ledger_custody(77, true, false, seen);
  // The global receiver is put back before the assertion, which leaves the test at once if it
  // fails.
  platform::log::testing::reset_global();
  // One row for the set and one for its single lane.
  ASSERT_EQ(log->lines().size(), 2U);
  EXPECT_EQ(log->count("ledger custody set session_reporter=77 game=true capacity_event=false window_from_sec=9 "
                       "window_to_sec=11"),
            1U);
  EXPECT_EQ(log->count("ledger custody session_reporter=77 game=true capacity_event=false sid=0 epoch=1"), 1U);
}

}  // namespace
}  // namespace tavric_host::link_tick

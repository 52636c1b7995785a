#include "host/viewer_feedback/feedback/native_send.h"

#include <gtest/gtest.h>

#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {
namespace {

TEST(NativeSend, SourceWorkIsBoundOnceAfterTheActivation) {
  auto hub = SessionFeedback::create();
  int hooked = 0;
  ASSERT_TRUE(hub->native_send().set_native_binding_hook([&] { ++hooked; }));
  EXPECT_FALSE(hub->native_send().set_native_binding_hook([] {}));  // the first hook stays

  auto stats = std::make_shared<adaptive::NativeTxStats>();
  EXPECT_FALSE(hub->native_send().bind_native_source_work(stats));  // no activation yet
  EXPECT_FALSE(stats->source_work().has_value());
  EXPECT_EQ(hub->native_send().native_tx(), nullptr);

  stats->set_activation(native_googcc_root::Activation::make());
  EXPECT_TRUE(hub->native_send().bind_native_source_work(stats));
  EXPECT_TRUE(stats->source_work().has_value());
  EXPECT_EQ(hub->native_send().native_tx(), stats);
  EXPECT_EQ(hooked, 1);

  // Again, or with other statistics: the first binding stays, no second hook.
  auto other = std::make_shared<adaptive::NativeTxStats>();
  other->set_activation(native_googcc_root::Activation::make());
  EXPECT_FALSE(hub->native_send().bind_native_source_work(stats));
  EXPECT_FALSE(hub->native_send().bind_native_source_work(other));
  EXPECT_EQ(hub->native_send().native_tx(), stats);
  EXPECT_EQ(hooked, 1);
}

TEST(NativeSend, SupportCountersComeFromTheNativePathOrStreamZerosLedger) {
  auto hub = SessionFeedback::create();
  const auto epoch = hub->epochs().at(0);
  {
    auto ledger = hub->ledger_for(0, epoch);
    ASSERT_NE(ledger, nullptr);
    auto locked = ledger->lock();
    locked.ledger.record_handed_after_ingest(1, 100, 1, 1'000, false);
    locked.ledger.count_ingested();
    locked.ledger.record_handed_after_ingest(2, 100, 2, 2'000, true);  // the caller counted it
  }
  EXPECT_EQ(support_video_counters(*hub),
            (SupportVideoCounters{
                .unflagged_handed_units = 1, .handed_units = 2, .lane_epoch = epoch, .native_counter = std::nullopt}));

  auto stats = std::make_shared<adaptive::NativeTxStats>();
  stats->note_native_video_unit();
  stats->note_native_video_unit();
  hub->native_send().attach_support_native_tx(stats);
  EXPECT_EQ(support_video_counters(*hub), (SupportVideoCounters{.native_counter = 2}));

  // Statistics that are gone fall back to the ledger; a hub without stream 0 has nothing.
  stats.reset();
  EXPECT_EQ(support_video_counters(*hub).handed_units, 2u);
  hub->enter_supervised();
  EXPECT_EQ(support_video_counters(*hub), SupportVideoCounters{});
}

}  // namespace
}  // namespace tavric_host::feedback

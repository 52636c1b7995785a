// The hub's guards: pending hand-offs, local queue leases, audio offers.
#include "host/feedback/guards.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/feedback/switches.h"

namespace tavric_host::feedback {
namespace {

using BoolSwitch = platform::env::Switch<bool>;

TEST(PendingHandoffGuard, OnlyItsOwnHandoffIsCleared) {
  const auto hub = SessionFeedback::create();
  const SharedLedger ledger = hub->ledger_for(0, 0);
  // Held in an optional so that the older guard can be destroyed while the newer one lives, the
  // reverse of normal scope order.
  std::optional<PendingHandoffGuard> older(PendingHandoffGuard::begin(ledger, 4, 1, 900, 10));
  {
    const auto newer = PendingHandoffGuard::begin(ledger, 5, 1, 700, 20);
    // Tokens grow by one per hand-off on a ledger, so two guards on it can be told apart.
    EXPECT_EQ(newer.token(), older->token() + 1);
    older.reset();  // replaced: the newer hand-off stays pending
    EXPECT_EQ(ledger->lock().ledger.pending()->fid, 5u);
  }
  // The newer guard left its scope with its own hand-off still pending, so this time the slot is
  // emptied.
  EXPECT_FALSE(ledger->lock().ledger.pending().has_value());
}

TEST(LocalQueueLease, NewerBindingSurvivesAnOlderLease) {
  auto hub = SessionFeedback::create();
  using media_core::ladder::LocalQueuePressure;
  std::optional<LocalQueueLease> older(bind_local_queue(hub, 0, 0, [] { return LocalQueuePressure{10, 100}; }));
  older->bind_sctp_diagnostic([] { return SctpQueueSample{1, 1}; });
  auto newer = bind_local_queue(hub, 0, 0, [] { return LocalQueuePressure{20, 100}; });
  newer.bind_sctp_diagnostic([] { return SctpQueueSample{2, 2}; });
  // Bound to the same lane as the two before it. Its sampler returns none, and the hub must not
  // fall back to the 20 ms of the binding it replaced.
  auto silent = bind_local_queue(hub, 0, 0, [] { return std::optional<LocalQueuePressure>{}; });
  EXPECT_TRUE(hub->local_queue_pressure().empty());  // the latest sampler has nothing to say
  auto lane = bind_local_queue(hub, 0, 0, [] { return LocalQueuePressure{30, 100}; });
  // Releasing the first of four leases must not unbind the last: one sample remains, with 30 ms
  // pending rather than 10.
  older.reset();
  const auto pressure = hub->local_queue_pressure();
  ASSERT_EQ(pressure.size(), 1u);
  EXPECT_EQ(pressure[0].pending_ms, 30u);
  // Diagnostics are replaced separately from pressure samplers. The last two leases have bound
  // none so far, so the one from newer still answers, under its id.
  EXPECT_EQ(hub->sctp_queue_diagnostics(), (std::vector<SctpDiagnostic>{{0, 0, newer.id(), {2, 2}}}));

  // Lanes whose video is not sent are not measured.
  hub->attach_actor_video_permission([](std::uint32_t, std::uint32_t) { return false; });
  EXPECT_TRUE(hub->local_queue_pressure().empty());
  // A lease outliving its hub does nothing.
  hub.reset();
  lane.bind_sctp_diagnostic([] { return SctpQueueSample{}; });
}

TEST(AudioOfferGuard, AnUnfinishedOfferSpoilsItsProbe) {
  struct Case {
    const char* what;
    // observed drives the mixed-audio switch; spoiled is the expected state of the book.
    bool complete, topology_changed, observed;
    bool spoiled;
  };
  const std::vector<Case> cases = {
      {"dropped unfinished", false, false, true, true},
      {"completed", true, false, true, false},
      {"the audio writer changed meanwhile", false, true, true, false},
      {"audio not observed", false, false, false, false},
  };
  for (const Case& c : cases) {
    BoolSwitch::ScopedOverride mixed(MIXED_AUDIO_CAPACITY, c.observed);
    BoolSwitch::ScopedOverride single(WT_SINGLE_AUDIO_CAPACITY_FORCED, false);
    const auto hub = SessionFeedback::create();
    const dc_capacity::ProbeKey probe{0, 0, 3};
    // The book carries the same key as the offer, and must exist because the last check
    // dereferences it.
    hub->with_capacity_book([&](auto& book) { book = dc_capacity::DcCapacityBook::create(probe, 1, 1'000'000); });
    {
      // The inner scope ends the offer's life before the final checks, so dropping it is what they
      // measure.
      auto offer = begin_audio_offer(hub, AudioOfferKind::CapacityBook, probe);
      // The offer counts as in flight in every row, including the one where audio is not observed.
      EXPECT_EQ(hub->audio_offers_in_flight().load(), 1u);
      if (c.complete) offer.complete();
      // Happens while the offer is alive, so its drop meets a newer topology and must leave the
      // book valid.
      if (c.topology_changed) hub->invalidate_audio_topology();
    }
    EXPECT_EQ(hub->audio_offers_in_flight().load(), 0u) << c.what;
    EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book->invalidated(); }), c.spoiled) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::feedback

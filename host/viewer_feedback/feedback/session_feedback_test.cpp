#include "host/viewer_feedback/feedback/session_feedback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host/policy/adaptive/decoded.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chain_facts/testing/owner_fact_sink.h"

namespace tavric_host::feedback {
namespace {

// A hub reporting into `decoded`, as the host's sessions report into its book.
std::shared_ptr<SessionFeedback> hub_on(std::shared_ptr<adaptive::DecodedFrames> decoded) {
  return SessionFeedback::create({}, {}, nullptr, nullptr, nullptr, std::move(decoded));
}

class RecordingOwner : public recovery_publication::LaneOwner {
 public:
  void register_reporter(std::uint64_t reporter, std::uint32_t epoch) override {
    std::lock_guard lock(mutex);
    registered.emplace_back(reporter, epoch);
  }
  void viewer_fact_observed(std::uint64_t reporter, std::uint32_t epoch, std::optional<std::uint64_t>,
                            const recovery_publication::LaneFacts&, bool reference, std::uint64_t) override {
    std::lock_guard lock(mutex);
    facts.push_back({reporter, epoch, reference});
  }
  void detach(std::uint64_t reporter, std::uint32_t epoch) override {
    std::lock_guard lock(mutex);
    detached.emplace_back(reporter, epoch);
  }
  struct Fact {
    std::uint64_t reporter;
    std::uint32_t epoch;
    bool reference;
  };
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> registered, detached;
  std::vector<Fact> facts;
};

TEST(SessionFeedback, NewHubHasThePrimaryStreamAndTheNextReporterId) {
  const auto a = SessionFeedback::create();
  const auto b = SessionFeedback::create();
  EXPECT_EQ(b->context().reporter_id, a->context().reporter_id + 1);
  EXPECT_EQ(a->epochs(), (std::map<std::uint32_t, std::uint32_t>{{0, 0}}));
  EXPECT_NE(a->ledger_for(0, 0), nullptr);
  EXPECT_EQ(a->ledger_for(0, 1), nullptr);
  EXPECT_EQ(a->ledger_for(1, 0), nullptr);
  EXPECT_TRUE(a->hevc_capable.load());
}

TEST(SessionFeedback, LanesAreClaimedPublishedAndOutliveTheirEpoch) {
  const auto hub = SessionFeedback::create();
  hub->enter_supervised();
  EXPECT_TRUE(hub->epochs().empty());
  EXPECT_EQ(hub->ledger_for(0, 0), nullptr);

  const auto first = hub->claim_lane(2, 5);
  EXPECT_EQ(hub->claim_lane(2, 5), first);
  EXPECT_EQ(hub->ledger_for(2, 5), first);
  first->lock().ledger.record_handed_after_ingest(1, 100, 0, 1, false);

  EXPECT_EQ(hub->claim_lane(2, 6), nullptr) << "a claim never re-epochs a published stream";
  EXPECT_EQ(hub->ledger_for(2, 5), first);
  const auto second = hub->publish_lane(2, 6);  // republished: a fresh ledger
  EXPECT_NE(second, first);
  EXPECT_EQ(hub->claim_lane(2, 6), second);
  EXPECT_EQ(hub->ledger_for(2, 5), nullptr);
  EXPECT_EQ(second->lock().ledger.handed_bytes(), 0u);
  EXPECT_EQ(first->lock().ledger.handed_bytes(), 100u);  // still usable by its holders
}

// Entering supervised mode drops only the placeholder primary: a stream 0
// already published at a later epoch, and other published lanes, stay.
TEST(SessionFeedback, SupervisedModeDropsOnlyThePlaceholderPrimary) {
  const auto fresh = SessionFeedback::create();
  fresh->publish_lane(3, 1);
  fresh->enter_supervised();
  EXPECT_EQ(fresh->epochs(), (std::map<std::uint32_t, std::uint32_t>{{3, 1}}));
  EXPECT_NE(fresh->ledger_for(3, 1), nullptr);

  const auto published = SessionFeedback::create();
  const auto primary = published->publish_lane(0, 2);
  published->enter_supervised();
  EXPECT_EQ(published->current_epoch(0), 2u);
  EXPECT_EQ(published->ledger_for(0, 2), primary);
}

// A retired stream stays retired for claimers: the pump that claims it late
// must not bring back a lane its owner has closed, while the owner itself can
// publish it again.
TEST(SessionFeedback, ARetiredStreamIsNotClaimedBack) {
  const auto hub = SessionFeedback::create();
  ASSERT_NE(hub->claim_lane(3, 2), nullptr);
  hub->retire_lane(3);
  EXPECT_EQ(hub->claim_lane(3, 2), nullptr);
  EXPECT_EQ(hub->claim_lane(3, 3), nullptr);
  EXPECT_FALSE(hub->epochs().contains(3));
  // An older epoch published later does not lower what the stream reached.
  ASSERT_NE(hub->publish_lane(3, 1), nullptr);
  EXPECT_EQ(hub->current_epoch(3), 1u);
  EXPECT_NE(hub->claim_lane(3, 1), nullptr);
}

TEST(SessionFeedback, ReferenceLaneNeedsTheCurrentEpoch) {
  const auto hub = SessionFeedback::create();
  const auto id = hub->context().reporter_id;
  auto& decoded = *hub->context().decoded;
  hub->claim_lane(7, 3);
  decoded.register_reporter(id, 7, 3);

  auto stale_owner = std::make_shared<RecordingOwner>();
  hub->set_reference_lane_with_owner(7, 2, 1, stale_owner);
  EXPECT_TRUE(stale_owner->registered.empty());
  EXPECT_EQ(stale_owner.use_count(), 1);  // not kept
  EXPECT_FALSE(decoded.report(id, 7)->reference);

  auto owner = std::make_shared<RecordingOwner>();
  hub->set_reference_lane_with_owner(7, 3, 1, owner);
  ASSERT_EQ(owner->registered.size(), 1u);
  EXPECT_EQ(owner->registered[0], (std::pair<std::uint64_t, std::uint32_t>{id, 3}));
  ASSERT_EQ(owner->facts.size(), 1u);
  EXPECT_TRUE(owner->facts[0].reference);
  EXPECT_TRUE(decoded.report(id, 7)->reference);

  // Clearing the mark without a new owner reports to the bound one.
  hub->set_reference_lane_with_owner(7, 3, 0, nullptr);
  ASSERT_EQ(owner->facts.size(), 2u);
  EXPECT_FALSE(owner->facts[1].reference);
  EXPECT_FALSE(decoded.report(id, 7)->reference);
}

TEST(SessionFeedback, TeardownDetachesOwnersAndLeavesTheRegistry) {
  const auto decoded = std::make_shared<adaptive::DecodedFrames>();
  auto hub = hub_on(decoded);
  const auto id = hub->context().reporter_id;
  auto owner = std::make_shared<RecordingOwner>();
  hub->claim_lane(1, 4);
  hub->set_reference_lane_with_owner(1, 4, 1, owner);
  hub->set_reference_lane_with_owner(0, 0, 1, owner);
  decoded->report_fid(id, 1, 4, 10);
  const auto ledger = hub->ledger_for(1, 4);

  hub.reset();
  std::sort(owner->detached.begin(), owner->detached.end());
  EXPECT_EQ(owner->detached, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{id, 0}, {id, 4}}));
  EXPECT_FALSE(decoded->report(id, 1).has_value());
  ledger->lock().ledger.record_handed_after_ingest(1, 1, 0, 1, false);  // the ledger lives on
}

// The viewer's latest activity follows both its forwarded input and the
// base frames a lane queues for it (the base-media mark), whichever is later.
// The host's one book holds every session's reports: a stream's minimum is
// over all the hubs handed it, a hub with a book of its own is not among
// them, and a hub's teardown takes only its own reports out.
TEST(SessionFeedback, HubsHandedTheHostsBookReportIntoIt) {
  const auto decoded = std::make_shared<adaptive::DecodedFrames>();
  auto a = hub_on(decoded);
  const auto b = hub_on(decoded);
  const auto apart = SessionFeedback::create();
  EXPECT_EQ(b->context().decoded, decoded);
  EXPECT_NE(apart->context().decoded, decoded);
  ASSERT_NE(apart->context().decoded, nullptr);
  decoded->report_fid(a->context().reporter_id, 1, 1, 30);
  decoded->report_fid(b->context().reporter_id, 1, 1, 40);
  apart->context().decoded->report_fid(apart->context().reporter_id, 1, 1, 10);
  EXPECT_EQ(decoded->minimum(1, false), 30u);
  a.reset();
  EXPECT_EQ(decoded->minimum(1, false), 40u);
  EXPECT_TRUE(decoded->report(b->context().reporter_id, 1).has_value());
}

TEST(SessionFeedback, LatestActivityFollowsInputAndQueuedBaseFrames) {
  auto hub = SessionFeedback::create();
  EXPECT_EQ(hub->lane_hooks().latest_activity_us(), 0u);
  hub->lane_hooks().raise_base_media_mark(500);
  EXPECT_EQ(hub->lane_hooks().latest_activity_us(), 500u);
  hub->lane_hooks().note_activity(300);  // an earlier input moves nothing back
  EXPECT_EQ(hub->lane_hooks().latest_activity_us(), 500u);
  hub->lane_hooks().note_activity(900);
  EXPECT_EQ(hub->lane_hooks().latest_activity_us(), 900u);
  hub->lane_hooks().raise_base_media_mark(700);
  EXPECT_EQ(hub->lane_hooks().latest_activity_us(), 900u);
  hub->lane_hooks().raise_base_media_mark(1'200);
  EXPECT_EQ(hub->lane_hooks().latest_activity_us(), 1'200u);
}

TEST(FeedbackReject, DiagnosticForm) {
  struct Case {
    FeedbackReject reject;
    const char* text;
  };
  const Case cases[] = {
      {{FeedbackReject::UnknownStream{3}}, "UnknownStream { sid: 3 }"},
      {{FeedbackReject::StaleEpoch{1, 2, 3}}, "StaleEpoch { sid: 1, claimed: 2, current: 3 }"},
      {{FeedbackReject::EpochRequired{4}}, "EpochRequired { sid: 4 }"},
      {{FeedbackReject::StaleSeq{1, 5, 9}}, "StaleSeq { sid: 1, seq: 5, last: 9 }"},
      {{FeedbackReject::KeyframeTooSoon{0}}, "KeyframeTooSoon { sid: 0 }"},
      {{FeedbackReject::KeyInDelivery{2}}, "KeyInDelivery { sid: 2 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reject.diagnostic(), c.text);
  EXPECT_EQ(end_notice_name(EndNotice::OutboxRefused), "OutboxRefused");
}

// Lane pumps, the control loop, a republishing carrier and the link tick use
// one hub at once and then let it go. Whatever the interleaving, the result
// is the same, and TSan checks the lock order (topology, inner, registries;
// ledger locks only alone).
TEST(SessionFeedback, ConcurrentReportersThenTeardown) {
  const auto decoded = std::make_shared<adaptive::DecodedFrames>();
  auto hub = hub_on(decoded);
  const auto id = hub->context().reporter_id;
  auto owner = std::make_shared<RecordingOwner>();
  constexpr std::uint32_t kRounds = 200;
  std::vector<std::thread> threads;
  hub->carriers().install_quic_path_sampler(
      [] { return std::optional<quic_path::QuicPathSample>(quic_path::QuicPathSample{}); });
  for (std::uint32_t sid = 1; sid <= 2; ++sid) {
    threads.emplace_back([&hub, sid] {  // lane pump
      const auto ledger = hub->claim_lane(sid, 1);
      for (std::uint32_t fid = 0; fid < kRounds; ++fid) {
        ledger->lock().ledger.record_handed_after_ingest(fid, 100, fid, 1'000'000 + fid, false);
      }
    });
  }
  threads.emplace_back([&hub, &owner, &decoded, id] {  // control loop
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      decoded->report_fid(id, 0, 0, i);
      hub->set_reference_lane_with_owner(0, 0, static_cast<std::uint8_t>(i % 2), i == 0 ? owner : nullptr);
      hub->link_reports().set_primary(LinkFeedback{1, 2, i});
      if (const auto ledger = hub->ledger_for(0, 0)) ledger->lock().ledger.write_off(i, 1'000'000);
    }
  });
  threads.emplace_back([&hub] {  // carrier republishing stream 3
    for (std::uint32_t epoch = 1; epoch <= kRounds; ++epoch) hub->publish_lane(3, epoch);
  });
  threads.emplace_back([&hub] {  // link tick: reads lanes, plans trials, takes outcomes
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      const auto fb = hub->link_reports().primary();
      for (const auto& [sid, epoch] : hub->epochs()) {
        if (const auto ledger = hub->ledger_for(sid, epoch)) ledger->lock().ledger.assemble(fb, 2'000'000, {}, true);
      }
      hub->capacity_plan().set_plan(CapacityPlan{i, 1'000'000});
      hub->capacity_outcomes().take();
      hub->carriers().quic_path_reading(1'000'000);
    }
  });
  threads.emplace_back([&hub] {  // probe runner, audio lane and carrier bindings
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      hub->probe_topology().set_wt_probe_capable(i % 2 == 0);
      hub->capacity_plan().set_trial(ActiveTrial{i, 0, 1'000'000, dc_capacity::TrialWindow::starting_at(start)});
      hub->capacity_plan().take_trial_in_deadline(i, 1'000'000, 0, start);
      hub->capacity_outcomes().queue(media_core::ladder::ProbeWindowEvidence{});
      hub->probe_budget().set_missing_units(MissingUnits{{0, 0, i}, {dc_capacity::UnitId::marker(1)}});
      hub->probe_budget().observe_dc_late_receipt(0, 0, true, i, dc_capacity::UnitId::marker(1));
      hub->audio_writer().note_audio_permission(true, start);
      hub->audio_writer().wt_capacity_audio_quiet();
      const auto guard = hub->chroma_activity().begin_mixed_chroma_write();
      hub->probe_topology().set_wt_chroma_gate(
          0, 0, ChromaGate{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(i % 2 == 0)});
      hub->chroma_activity().gate_quiet();
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(hub->epochs(), (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {1, 1}, {2, 1}, {3, kRounds}}));
  EXPECT_EQ(hub->ledger_for(1, 1)->lock().ledger.handed_record_counts().all, kRounds);
  EXPECT_EQ(hub->chroma_activity().mixed_chroma_writes(), 0u);
  hub.reset();
  EXPECT_EQ(owner->detached, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{id, 0}}));
  EXPECT_FALSE(decoded->report(id, 0).has_value());
}

// A chain sink that serves the chain's recovery owner.
using OwnerSink = chain_facts::testing::OwnerFactSink;

TEST(SessionFeedback, PublishedLanesRegisterWithTheirChainsRecoveryOwner) {
  constexpr std::uint32_t kSid = 41;
  const auto owner = recovery_publication::Owner::make();
  const auto sink = std::make_shared<OwnerSink>(std::make_shared<chain_facts::ChainRecovery>(owner));
  const auto sinks = std::make_shared<chain_facts::SinkTable>();
  sinks->install(kSid, sink);
  const auto hub = SessionFeedback::create({}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, sinks);
  const auto lane = [&] { return owner.view().viewers.at(hub->context().reporter_id); };
  hub->publish_lane(kSid, 1);
  EXPECT_EQ(std::get<0>(lane()), 1u);
  EXPECT_TRUE(std::get<1>(lane()));
  // A new epoch re-registers; the old registration is detached first.
  hub->publish_lane(kSid, 2);
  EXPECT_EQ(std::get<0>(lane()), 2u);
  EXPECT_TRUE(std::get<1>(lane()));
  hub->retire_lane(kSid);
  EXPECT_FALSE(owner.view().viewers.contains(hub->context().reporter_id));
  sinks->uninstall(kSid, sink);
}

}  // namespace
}  // namespace tavric_host::feedback

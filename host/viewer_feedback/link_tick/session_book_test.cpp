#include "host/viewer_feedback/link_tick/session_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/encode/chain_ladder/ports.h"
#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "platform/env/env.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The host's chain tables as far as the cut before a key reads them: each
// stream's key size estimate.
std::shared_ptr<chain_api::ChainTablesBook> estimate_tables() {
  return std::make_shared<chain_api::ChainTablesBook>([](std::uint32_t) {
    auto tables = std::make_shared<chain_api::ChainTables>();
    tables->key_sizes = std::make_shared<key_budget::KeySizeEstimates>();
    return tables;
  });
}

// The session's rows in the allocation registry: (sid, epoch, bps) per lane.
struct Row {
  std::uint32_t sid;
  std::uint32_t epoch;
  bool operator==(const Row&) const = default;
};

std::optional<std::vector<Row>> published_lanes(feedback::SessionFeedback& hub, SessionTickBook& book,
                                                std::uint32_t* bps = nullptr) {
  for (const auto& row : hub.quality_requests().allocations()->snapshot(book.wall_now_us())) {
    if (row.id != hub.quality_requests().allocator()->id()) continue;
    std::vector<Row> lanes;
    for (const auto& a : row.allocations) {
      lanes.push_back({a.sid, a.epoch});
      if (bps != nullptr && a.sid == 0) *bps = a.bps;
    }
    return lanes;
  }
  return std::nullopt;
}

// A session's estimator over its real hub: its passes publish the lanes the
// hub holds into the registry the chain ladders read, a lane set change is
// published at once on a kick, and a viewer that has not reported yet keeps
// the session alive.
TEST(SessionTickBook, TheEstimatorPublishesTheHubsLanesAndFollowsALaneSetChange) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, 1);
    auto book = std::make_shared<SessionTickBook>(hub, 30, 8'000'000, nullptr);
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));

    co_await rt::sleep(11s);  // two warm-up passes
    std::uint32_t bps = 0;
    EXPECT_EQ(published_lanes(*hub, *book, &bps), (std::vector<Row>{{0, 1}}));
    EXPECT_GT(bps, 0U);
    EXPECT_LE(bps, 8'000'000U);

    // A second lane is published on the kick, before the next pass.
    hub->publish_lane(2, 4);
    est.kick->notify_one();
    co_await rt::sleep(10ms);
    EXPECT_EQ(published_lanes(*hub, *book), (std::vector<Row>{{0, 1}, {2, 4}}));

    // Minutes without a report reap nothing: no evidence is not a stall.
    co_await rt::sleep(120s);
    EXPECT_FALSE(est.reaped->load());
    EXPECT_FALSE(running.is_finished());
    running.abort();
    (void)co_await std::move(running);
  }());
}

// A native session's estimator over its real hub publishes the intent the
// native root reads: the lanes the actor lets send, each at the link's rate
// (the top rate before the viewer reports), with the base and chroma top
// rates, 60 frames a second and chroma once its lane is live and permitted.
// An ordinary session's estimator publishes no intent.
TEST(SessionTickBook, ASelectedNativeEstimatorPublishesTheNativeIntent) {
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool native) -> rt::Task<void> {
      auto hub = feedback::SessionFeedback::create();
      hub->publish_lane(0, 1);
      hub->publish_lane(2, 3);
      hub->video_permission().attach([](std::uint32_t sid, std::uint32_t) { return sid == 0; });
      auto book = std::make_shared<SessionTickBook>(hub, 30, 24'000'000, nullptr);
      TickShared shared;
      shared.chroma_live->store(true);
      shared.chroma_permit->store(true);
      auto activation = native_googcc_root::Activation::make();
      std::optional<SelectedNative> selected;
      if (native) selected = SelectedNative{activation, 8'000'000};
      LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000, selected);
      auto running = rt::spawn(std::move(est.task));
      co_await rt::sleep(10ms);

      const auto& allocator = *hub->quality_requests().allocator();
      const auto intent = allocator.native_source_intent(book->wall_now_us());
      if (!native) {
        EXPECT_EQ(intent, std::nullopt);
      } else {
        EXPECT_EQ(intent, (ladder_alloc::NativeSourceIntent{
                              {{.sid = 0, .epoch = 1, .bps = 24'000'000, .primary_share = 8'000'000, .frame_rate = 60}},
                              24'000'000,
                              8'000'000,
                              true}));
        // Chroma that is no longer permitted leaves the intent at the next
        // publication (a kick).
        shared.chroma_permit->store(false);
        est.kick->notify_one();
        co_await rt::sleep(10ms);
        const auto later = allocator.native_source_intent(book->wall_now_us());
        EXPECT_TRUE(later.has_value());
        if (later) {
          EXPECT_FALSE(later->flag);
          EXPECT_EQ(later->lanes.at(0).primary_share, 0U);
        }
      }
      running.abort();
      (void)co_await std::move(running);
    }(native));
  }
}

// A started estimator tells the chains that the link now yields rate
// evidence: their frame pacing follows the published rates from then on.
TEST(SessionTickBook, AStartedEstimatorMarksTheChainsRateEvidence) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, 1);
    auto hints = std::make_shared<chain_api::ChainHints>();
    auto book = std::make_shared<SessionTickBook>(hub, 30, 8'000'000, nullptr, nullptr, TierSources{.hints = hints});
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    EXPECT_FALSE(hints->rate_has_evidence.load());  // nothing runs before the task does
    auto running = rt::spawn(std::move(est.task));
    co_await rt::sleep(10ms);
    EXPECT_TRUE(hints->rate_has_evidence.load());
    running.abort();
    (void)co_await std::move(running);
  }());
}

// A pass whose tier changed hands the new tier to the chains bound by the
// session's ceiling at once: the chain that encoded AV1 for it goes back to
// the base codec without waiting for the chain ladder's next heartbeat.
TEST(SessionTickBook, ATierChangeReachesTheCeilingBoundChainsAtOnce) {
  // The registry outlives the runtime, whose heartbeat reads it.
  ladder_alloc::AllocRegistry registry;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&registry]() -> rt::Task<void> {
    auto ports = std::make_shared<chain_ladder::testing::FakePorts>();
    auto table = chain_ladder::ChainLadderTable::make(registry, ports);
    table->ensure(0, 8'000'000, 0);
    auto hub = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table));
    hub->publish_lane(0, 1);
    hub->av1_capable.store(true);
    SessionTickBook book(hub, 30, 8'000'000, nullptr, nullptr, {}, table);
    const std::uint64_t now = book.wall_now_us();
    book.set_allocator_tier(media_core::ladder::Tier::Av1);
    book.publish(8'000'000, true, now);
    table->tick_all(now);
    EXPECT_EQ(table->published_targets(0).value_or(chain_ladder::ChainTargets{}).codec, 2U);

    platform::log::testing::ScopedCapture log;
    ports->keyframes.clear();
    book.set_allocator_tier(media_core::ladder::Tier::Main);
    book.publish(8'000'000, true, now);
    book.reconcile_tier(now);
    EXPECT_EQ(table->published_targets(0).value_or(chain_ladder::ChainTargets{}).codec, 0U);
    EXPECT_EQ(log.count("chain published tier transition sid=0 codec=0"), 1U);
    EXPECT_EQ(ports->keyframes, (std::vector<std::string>{"0:chain-ladder-codec"}));
    co_return;
  }());
}

// The hub's answers the estimator reads, against what the hub holds.
TEST(SessionTickBook, ReadsVisibilityLanesAndLinkFeedbackFromTheHub) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    const auto tables = estimate_tables();
    SessionTickBook book(hub, 30, 8'000'000, nullptr, nullptr, {.tables = tables});
    const std::uint64_t t0 = book.wall_now_us();
    co_await rt::sleep(3s);
    EXPECT_EQ(book.wall_now_us() - t0, 3'000'000U);  // the runtime's clock

    EXPECT_FALSE(book.hidden());
    hub->link_reports().note_visibility(false);
    EXPECT_TRUE(book.hidden());

    // Without a report there is no evidence; with one, its age and frame id.
    hub->publish_lane(0, 1);
    EXPECT_EQ(book.live_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}}));
    PassEstimate none = book.assemble(book.wall_now_us(), false);
    EXPECT_EQ(none.evidence_us, std::nullopt);
    EXPECT_EQ(none.ack_age_ms, 0U);
    const std::uint64_t at = book.wall_now_us();
    EXPECT_TRUE(
        hub->lane_reports().apply_link_fb_at({.sid = 0, .epoch = 1, .pts = 5, .rfid = 17, .seq = 1}, at).has_value());
    PassEstimate est = book.assemble(at + 2'500'000, false);
    EXPECT_EQ(est.evidence_us, at);
    EXPECT_EQ(est.ack_age_ms, 2'500U);
    EXPECT_EQ(est.rfid, 17U);
    EXPECT_EQ(est.painted_age_us, 2'500'000U);  // the first stamp is a paint
    // A report with the same stamp says the viewer has not painted since.
    EXPECT_TRUE(hub->lane_reports()
                    .apply_link_fb_at({.sid = 0, .epoch = 1, .pts = 5, .rfid = 18, .seq = 2}, at + 1'000'000)
                    .has_value());
    EXPECT_EQ(book.assemble(at + 4'000'000, false).painted_age_us, 4'000'000U);
    EXPECT_TRUE(hub->lane_reports()
                    .apply_link_fb_at({.sid = 0, .epoch = 1, .pts = 9, .rfid = 19, .seq = 3}, at + 3'000'000)
                    .has_value());
    EXPECT_EQ(book.assemble(at + 4'000'000, false).painted_age_us, 1'000'000U);
    EXPECT_EQ(book.assemble(at + 2'000'000, false).painted_age_us, 0U);  // a clock behind the paint

    // The answers that stand for no evidence.
    // Key-size estimates come from the host's chain tables, for their generation only.
    tables->tables(61)->key_sizes->note({90'000, 3, 1});
    EXPECT_EQ(book.key_size_estimate(61, 3), (key_budget::KeySizeEstimate{90'000, 3, 1}));
    EXPECT_EQ(book.key_size_estimate(61, 4), std::nullopt);
    EXPECT_EQ(book.key_size_estimate(62, 3), std::nullopt);
    EXPECT_TRUE(book.take_recovery_requests().empty());
    EXPECT_FALSE(book.capacity_topology_active({}, false, false));
    // The probe markers the last probe left pending are the hub's missing
    // units: the budget the book hands the tick is the hub's own.
    hub->probe_budget().set_missing_units(feedback::MissingUnits{{0, 1, 4}, {dc_capacity::UnitId::marker(1)}});
    book.probe_budget().set_missing_units(std::nullopt);
    EXPECT_FALSE(hub->probe_budget().missing_units().has_value());
    EXPECT_FALSE(hub->probe_budget().observe_dc_late_receipt(0, 1, true, 4, dc_capacity::UnitId::marker(1)));
    EXPECT_FALSE(book.tier_input({0, 5}, 3'000'000, false, at).av1_available);
  }());
}

// ---- what the session's chains answer, and the lane ledgers' records ----

constexpr std::uint32_t kEpoch = 3;
constexpr std::uint32_t kKeyFid = 40;
constexpr std::uint64_t kGen = 9;

// A prepared key as the test's chain queues it on the hub, with the discard
// the request carries.
struct QueuedKey final : feedback::PreparedRecovery {
  std::optional<DiscardEvidence> discard;
  explicit QueuedKey(std::optional<DiscardEvidence> d) : discard(d) {}
  bool equivalent_to(const feedback::PreparedRecovery&) const override { return false; }
};

struct KeyRequest final : TickRecovery {
  std::uint32_t sid_;
  std::uint32_t epoch_;
  std::optional<DiscardEvidence> evidence;
  std::shared_ptr<int> armed;
  // The encoder-plan generation the tick attached; none: not kept.
  std::shared_ptr<std::optional<std::uint64_t>> revision;
  KeyRequest(std::uint32_t s, std::uint32_t e, std::optional<DiscardEvidence> d, std::shared_ptr<int> a,
             std::shared_ptr<std::optional<std::uint64_t>> r = nullptr)
      : sid_(s), epoch_(e), evidence(d), armed(std::move(a)), revision(std::move(r)) {}
  std::uint32_t sid() const override { return sid_; }
  std::uint32_t epoch() const override { return epoch_; }
  bool current() const override { return true; }
  bool ready_to_arm(std::uint64_t) const override { return true; }
  std::optional<DiscardEvidence> discard() const override { return evidence; }
  std::optional<std::uint64_t> source_generation() const override { return kGen; }
  std::optional<DcFreshness> freshness() const override { return std::nullopt; }
  bool leading_part() const override { return true; }
  void arm() override { ++*armed; }
  void attach_plan_revision(std::uint64_t generation) override {
    if (revision) *revision = generation;
  }
  std::unique_ptr<TickRecovery> share() const override {
    return std::make_unique<KeyRequest>(sid_, epoch_, evidence, armed, revision);
  }
};

// A software producer at source generation 9 whose recovery budget is open.
struct TestFacts final : ChainFacts {
  std::shared_ptr<int> armed = std::make_shared<int>(0);
  std::shared_ptr<std::optional<std::uint64_t>> revision = std::make_shared<std::optional<std::uint64_t>>();
  std::unique_ptr<TickRecovery> recovery(feedback::QueuedRecovery request) override {
    const auto* key = dynamic_cast<const QueuedKey*>(request.prepared.get());
    return std::make_unique<KeyRequest>(request.sid, request.epoch, key ? key->discard : std::nullopt, armed, revision);
  }
  bool software_producer() override { return true; }
  std::uint64_t producer_generation(std::uint32_t) override { return kGen; }
  bool budget_eligible(std::uint32_t, std::uint64_t) override { return true; }
};

// A session book over `hub` whose chains answer as TestFacts, with the
// chains' key-size tables, as the cut before a recovery key reads them.
struct CutBook {
  std::shared_ptr<TestFacts> facts;
  std::shared_ptr<chain_api::ChainTablesBook> tables;
  std::shared_ptr<SessionTickBook> book;
};
CutBook cut_book(const std::shared_ptr<feedback::SessionFeedback>& hub) {
  auto facts = std::make_shared<TestFacts>();
  auto tables = estimate_tables();
  auto book = std::make_shared<SessionTickBook>(hub, 30, 8'000'000, nullptr, facts, TierSources{.tables = tables});
  return {std::move(facts), std::move(tables), std::move(book)};
}

// The lane handed key 40 (generation 9) at `at`, the viewer received it and
// then replaced its decoder before the key decoded: the ledger's discard
// record, stamped with the report that saw the decoder move.
std::uint64_t discard_key(feedback::SessionFeedback& hub, std::uint64_t at) {
  feedback::SharedLedger cell = hub.ledger_for(0, kEpoch);
  auto locked = cell->lock();
  auto& ledger = locked.ledger;
  ledger.begin_key_delivery(kKeyFid);
  for (std::uint32_t fid = kKeyFid - 8; fid < kKeyFid; ++fid) {
    ledger.record_handed_after_ingest(fid, 40'000, at, at + std::uint64_t{fid - kKeyFid + 8} * 50'000, false);
  }
  ledger.record_handed_after_ingest(kKeyFid, 500'000, at, at + 400'000, false);
  ledger.note_handed_full_key(kKeyFid, 500'000, kGen, true, at + 400'000, 8, at + 400'000);
  feedback::LinkReport report;
  for (std::uint32_t fid = kKeyFid - 8; fid <= kKeyFid; ++fid) {
    report.rfid = fid;
    report.dfid = kKeyFid - 9;
    report.dgen = 1;
    ledger.credit_link_report(report, at + 500'000 + std::uint64_t{fid - kKeyFid + 8} * 100'000);
  }
  report.dgen = 2;
  const std::uint64_t moved = at + 1'500'000;
  ledger.credit_link_report(report, moved);
  return moved;
}

// Two seconds ago the viewer replaced its decoder before recovery key 40
// decoded; the chain's tables now expect a 2 MB key and the chain asks the
// hub for one, with the discard the lane recorded. Whether the hub took the
// request.
bool ask_for_recovery_key(feedback::SessionFeedback& hub, SessionTickBook& book, chain_api::ChainTablesBook& tables) {
  const std::uint64_t moved = discard_key(hub, book.wall_now_us() - 2'000'000);
  tables.tables(0)->key_sizes->note({2'000'000, kGen, 1});
  return hub.recovery_queue().post_recovery_request(
             0, kEpoch, std::make_unique<QueuedKey>(DiscardEvidence{kGen, moved, kEpoch, kKeyFid})) == nullptr;
}

// The lane ledger's discard record, key hand and the commit that consumes
// the record, as the cut before key reads them.
TEST(SessionTickBook, ReadsTheLanesDiscardRecordAndACommitConsumesIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    SessionTickBook book(hub, 30, 8'000'000, nullptr);
    EXPECT_EQ(book.discard_records(0, kEpoch), std::nullopt);  // no ledger
    EXPECT_EQ(book.key_hand_mark(0, kEpoch), std::nullopt);
    hub->publish_lane(0, kEpoch);
    EXPECT_EQ(book.key_hand_mark(0, kEpoch), KeyHandMark{});  // no key handed yet

    const std::uint64_t at = book.wall_now_us();
    const std::uint64_t moved = discard_key(*hub, at);
    const auto records = book.discard_records(0, kEpoch);
    if (!records) {
      ADD_FAILURE() << "no records";
      co_return;
    }
    EXPECT_EQ(records->handed, (feedback::FullKey{500'000, kKeyFid, kGen}));
    const DiscardEvidence evidence{kGen, moved, kEpoch, kKeyFid};
    EXPECT_EQ(records->discard, evidence);
    EXPECT_TRUE(records->delivered_mark);
    EXPECT_FALSE(records->superseded);
    EXPECT_TRUE(records->anchored.anchored);
    EXPECT_GT(records->anchored.bytes_per_s, 0.0);
    EXPECT_EQ(book.key_hand_mark(0, kEpoch), (KeyHandMark{true, kKeyFid}));

    const std::uint64_t now = moved + 1'000;
    DiscardEvidence other = evidence;
    other.at_us += 1;
    EXPECT_FALSE(book.commit_discard_cut(0, kEpoch, other, now));                   // not the record
    EXPECT_FALSE(book.commit_discard_cut(0, kEpoch, evidence, moved + 5'000'001));  // too old
    EXPECT_TRUE(book.commit_discard_cut(0, kEpoch, evidence, now));
    // The record fed its cut: neither the book nor a new request sees it.
    EXPECT_EQ(book.discard_records(0, kEpoch)->discard, std::nullopt);
    {
      auto locked = hub->ledger_for(0, kEpoch)->lock();
      EXPECT_EQ(feedback::key_records_of(locked.ledger, kEpoch).discard, std::nullopt);
    }
    EXPECT_FALSE(book.commit_discard_cut(0, kEpoch, evidence, now));
  }());
}

// The delivered-key record the owned budget reads: the handed key once the
// viewer reported it delivered. A cut consumes it under the ledger's lock
// only when it still proves the claim's evidence, and then it proves no
// other; handing a different key starts a new record.
TEST(SessionTickBook, ADeliveredKeyRecordFeedsOneOwnedCut) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    SessionTickBook book(hub, 30, 8'000'000, nullptr);
    EXPECT_EQ(book.owned_inputs().lane_records(0, kEpoch), std::nullopt);  // no ledger
    EXPECT_FALSE(book.consume_delivered_key(0, kEpoch, {kGen, 1, kKeyFid}, kGen, 2));
    hub->publish_lane(0, kEpoch);
    (void)discard_key(*hub, book.wall_now_us());
    const std::uint64_t delivered = hub->ledger_for(0, kEpoch)->lock().ledger.feedback().key_delivery.value_or(0);
    EXPECT_NE(delivered, 0U);
    const auto records = book.owned_inputs().lane_records(0, kEpoch);
    if (!records) {
      ADD_FAILURE() << "no records";
      co_return;
    }
    EXPECT_EQ(records->handed, (feedback::FullKey{500'000, kKeyFid, kGen}));
    EXPECT_EQ(records->delivered, (DeliveredKey{kGen, delivered, kKeyFid, false}));
    EXPECT_TRUE(records->anchored.anchored);

    const DcFreshness fresh{kGen, delivered, kKeyFid};
    const std::uint64_t now = delivered + 1'000;
    struct Miss {
      const char* what;
      DcFreshness evidence;
      std::uint64_t claim_gen;
      std::uint64_t now_us;
    };
    const Miss misses[] = {
        {"another generation", {kGen + 1, delivered, kKeyFid}, kGen + 1, now},
        {"another delivery time", {kGen, delivered + 1, kKeyFid}, kGen, now},
        {"another key", {kGen, delivered, kKeyFid + 1}, kGen, now},
        {"the claim's generation differs", fresh, kGen + 1, now},
        {"delivered over 5 s ago", fresh, kGen, delivered + 5'000'001},
    };
    for (const Miss& m : misses) {
      EXPECT_FALSE(book.consume_delivered_key(0, kEpoch, m.evidence, m.claim_gen, m.now_us)) << m.what;
    }
    EXPECT_FALSE(book.owned_inputs().lane_records(0, kEpoch)->delivered->consumed);
    EXPECT_TRUE(book.consume_delivered_key(0, kEpoch, fresh, kGen, now));
    EXPECT_TRUE(book.owned_inputs().lane_records(0, kEpoch)->delivered->consumed);
    EXPECT_FALSE(book.consume_delivered_key(0, kEpoch, fresh, kGen, now));  // it fed its cut

    // A new key: no delivery yet, and its delivery is not consumed.
    hub->ledger_for(0, kEpoch)->lock().ledger.note_handed_full_key(kKeyFid + 10, 400'000, kGen, true, now, 8, now);
    EXPECT_EQ(book.owned_inputs().lane_records(0, kEpoch)->delivered, std::nullopt);
    EXPECT_FALSE(hub->ledger_for(0, kEpoch)->lock().ledger.delivered_key_consumed());
  }());
}

// The chains' answers with the key evidence they prove of the handed key.
struct KeyEvidenceFacts final : ChainFacts {
  std::optional<key_budget::KeyEvidence> evidence;
  std::unique_ptr<TickRecovery> recovery(feedback::QueuedRecovery) override { return nullptr; }
  bool software_producer() override { return true; }
  std::uint64_t producer_generation(std::uint32_t) override { return kGen; }
  bool budget_eligible(std::uint32_t, std::uint64_t) override { return true; }
  std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t sid, std::uint32_t fid,
                                                      std::uint64_t gen) override {
    if (sid != 0 || fid != kKeyFid || gen != kGen) return std::nullopt;
    return evidence;
  }
};

// The owned data-channel budget decided through the real book: the chain's
// key evidence against the lane's handed key and the key budget of the
// targets the chain ladders published for the stream.
TEST(SessionTickBook, AnOwnedCutWeighsTheChainsKeyEvidenceAgainstThePublishedTargets) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", "1");
    ladder_alloc::AllocRegistry registry;
    auto table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<chain_ladder::testing::FakePorts>());
    table->ensure(0, 8'000'000, 0);
    auto hub = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table));
    hub->dc_session.store(true);
    auto facts = std::make_shared<KeyEvidenceFacts>();
    SessionTickBook book(hub, 30, 8'000'000, nullptr, facts, {}, table);
    hub->publish_lane(0, kEpoch);
    (void)discard_key(*hub, book.wall_now_us());
    const std::uint64_t delivered = hub->ledger_for(0, kEpoch)->lock().ledger.feedback().key_delivery.value_or(0);
    const std::uint64_t now = delivered + 1'000;
    const std::uint32_t target_budget = table->published_targets(0).value_or(chain_ladder::ChainTargets{}).bitrate_bps;
    EXPECT_EQ(target_budget, 8'000'000U);  // the top rung, where the ladder starts
    EXPECT_EQ(book.owned_inputs().target_key_budget(0), target_budget);
    EXPECT_EQ(book.owned_inputs().target_key_budget(3), std::nullopt);  // no ladder

    const OwnedCutClaim claim{0, true, kGen, DcFreshness{kGen, delivered, kKeyFid}};
    const key_budget::KeyEvidence proven{"avc1.640028", 500'000, kGen, kKeyFid, 1280, 720, target_budget};
    struct Case {
      const char* what;
      std::optional<key_budget::KeyEvidence> evidence;
      std::string_view verdict;  // empty: a cut
    };
    auto other_budget = proven;
    other_budget.key_budget = target_budget - 1;
    auto other_bytes = proven;
    other_bytes.key_bytes = 499'999;
    const Case cases[] = {
        {"no evidence", std::nullopt, "applied-key-evidence-unavailable"},
        {"encoded under another budget", other_budget, "key-budget-mismatch"},
        {"another key size", other_bytes, "key-bytes-mismatch"},
        {"the handed key proven", proven, ""},
    };
    for (const Case& c : cases) {
      facts->evidence = c.evidence;
      const auto decided = recovery_cut_decision(book.owned_inputs(), claim, kEpoch, now);
      if (c.verdict.empty()) {
        EXPECT_TRUE(decided.has_value()) << c.what << ": " << (decided ? "" : decided.error());
        if (decided) EXPECT_GT(*decided, 0U) << c.what;
      } else {
        EXPECT_EQ(decided, std::unexpected(c.verdict)) << c.what;
      }
    }
    // The delivered-key record feeds one cut only.
    EXPECT_TRUE(book.consume_delivered_key(0, kEpoch, *claim.freshness, kGen, now));
    EXPECT_EQ(recovery_cut_decision(book.owned_inputs(), claim, kEpoch, now),
              std::unexpected(std::string_view("key-freshness-evidence-mismatch")));

    // Without the chain ladder table there are no published targets.
    auto bare = feedback::SessionFeedback::create();
    bare->dc_session.store(true);
    SessionTickBook unplanned(bare, 30, 8'000'000, nullptr, facts);
    bare->publish_lane(0, kEpoch);
    (void)discard_key(*bare, unplanned.wall_now_us());
    const std::uint64_t bare_delivered = bare->ledger_for(0, kEpoch)->lock().ledger.feedback().key_delivery.value_or(0);
    const OwnedCutClaim bare_claim{0, true, kGen, DcFreshness{kGen, bare_delivered, kKeyFid}};
    EXPECT_EQ(recovery_cut_decision(unplanned.owned_inputs(), bare_claim, kEpoch, bare_delivered + 1'000),
              std::unexpected(std::string_view("target-unavailable")));
    co_return;
  }());
}

// With the chains' facts the book is the hub's recovery consumer: a request
// the chain posts waits for the estimator and wakes it; without them the
// hub hands every key back to be armed at once.
TEST(SessionTickBook, TakesTheHubsRecoveryRequestsOnlyWithTheChainsFacts) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    {
      SessionTickBook plain(hub, 30, 8'000'000, nullptr);
      EXPECT_NE(hub->recovery_queue().post_recovery_request(0, kEpoch, std::make_unique<QueuedKey>(std::nullopt)),
                nullptr);
      EXPECT_TRUE(plain.take_recovery_requests().empty());
      EXPECT_FALSE(plain.software_producer());
      EXPECT_FALSE(plain.budget_eligible(0, 0));
    }
    auto facts = std::make_shared<TestFacts>();
    {
      SessionTickBook book(hub, 30, 8'000'000, nullptr, facts);
      EXPECT_EQ(hub->recovery_queue().post_recovery_request(2, kEpoch, std::make_unique<QueuedKey>(std::nullopt)),
                nullptr);
      co_await book.recovery_posted().notified();  // the post woke the consumer
      auto taken = book.take_recovery_requests();
      EXPECT_EQ(taken.size(), 1U);
      if (taken.size() != 1) co_return;
      EXPECT_EQ(taken[0]->sid(), 2U);
      EXPECT_EQ(taken[0]->epoch(), kEpoch);
      EXPECT_TRUE(book.software_producer());
      EXPECT_EQ(book.producer_generation(2), kGen);
    }
    // The book's end released the hub for the next consumer.
    SessionTickBook next(hub, 30, 8'000'000, nullptr, facts);
    EXPECT_EQ(hub->recovery_queue().post_recovery_request(0, kEpoch, std::make_unique<QueuedKey>(std::nullopt)),
              nullptr);
  }());
}

// A real session's estimator cuts before the recovery key its lane asked for
// once warm-up is over: the hub holds the lane's discard record and the
// chain's key-size estimate, the cut is committed on the ledger (its record
// feeds no second cut), the allocation drops, and the key is armed.
TEST(SessionTickBook, AnEstimatorOverTheHubCutsBeforeARecoveryKey) {
  platform::log::testing::ScopedCapture log;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, kEpoch);
    const auto [facts, tables, book] = cut_book(hub);
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));
    co_await rt::sleep(11s);  // past warm-up
    std::uint32_t before = 0;
    EXPECT_TRUE(published_lanes(*hub, *book, &before).has_value());
    EXPECT_EQ(before, 8'000'000U);

    EXPECT_TRUE(ask_for_recovery_key(*hub, *book, *tables));
    co_await rt::sleep(10ms);  // the request's wake, no pass
    EXPECT_EQ(*facts->armed, 1);
    EXPECT_EQ(log.count("WT recovery cut before key arm sid=0 epoch=3"), 1U);
    std::uint32_t after = 0;
    EXPECT_TRUE(published_lanes(*hub, *book, &after).has_value());
    EXPECT_LT(after, before);
    EXPECT_EQ(book->discard_records(0, kEpoch).value_or(DiscardLaneRecords{}).discard, std::nullopt);
    running.abort();
    (void)co_await std::move(running);
  }());
}

// The primary's cut before a key is rate-only: through the host's chain
// ladder table, the cut's publication reaches the encoder plan within the
// tick, lowers the encoders' bit rate at once and holds the AV1 frame rate
// for the plan's cut phase; the request carries the cut's plan generation.
TEST(SessionTickBook, ThePrimarysRecoveryCutHoldsTheAv1RateThroughTheEncoderPlan) {
  platform::log::testing::ScopedCapture log;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    ladder_alloc::AllocRegistry registry;
    auto hints = std::make_shared<chain_api::ChainHints>();
    auto plan = std::make_shared<encoder_plan::EncoderPlan>();
    auto table = chain_ladder::ChainLadderTable::make(
        registry, std::make_shared<chain_ladder::HostChainPorts>(native_policy::Policy{}, hints, nullptr, plan));
    table->ensure(0, 8'000'000, 0);
    auto hub = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table));
    hub->publish_lane(0, kEpoch);
    auto facts = std::make_shared<TestFacts>();
    const auto tables = estimate_tables();
    auto book = std::make_shared<SessionTickBook>(hub, 30, 8'000'000, nullptr, facts,
                                                  TierSources{.tables = tables, .encoder_plan = plan}, table);
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));
    co_await rt::sleep(11s);  // past warm-up
    // Publish the session's allocation to the chain the way its heartbeat would.
    table->tick_all(book->wall_now_us());
    const std::uint32_t av1_fps = hints->av1_fps.load();
    EXPECT_EQ(av1_fps, 60U);
    EXPECT_EQ(plan->phase(), encoder_plan::Phase::Idle);

    EXPECT_TRUE(ask_for_recovery_key(*hub, *book, *tables));
    co_await rt::sleep(10ms);  // the request's wake, no pass
    EXPECT_EQ(*facts->armed, 1);
    EXPECT_EQ(log.count("WT recovery cut before key arm sid=0 epoch=3"), 1U);
    std::uint32_t after = 0;
    EXPECT_TRUE(published_lanes(*hub, *book, &after).has_value());
    EXPECT_LT(after, 8'000'000U);
    EXPECT_EQ(hints->target_bitrate.load(), after) << "the encoders take the cut's rate within the tick";
    // 1.5 Mbit/s alone would give the AV1 tier 8 fps.
    EXPECT_EQ(hints->av1_fps.load(), av1_fps) << "the AV1 frame rate holds for the cut phase";
    EXPECT_EQ(plan->phase(), encoder_plan::Phase::Cut);
    EXPECT_EQ(*facts->revision, plan->generation());
    running.abort();
    (void)co_await std::move(running);
  }());
}

// How the viewer's activity reaches the hub: its forwarded input, or the
// base frames its lane queues for it.
enum class Activity : std::uint8_t { Input, QueuedBaseFrames };

// A viewer that receives everything the lane (0, 3) hands it, 100,000 bytes
// every 200 ms (4 Mbit/s), painted 10 ms before it reports, with activity; while the estimator's
// capacity plan stands it receipts the probe window in full at the plan's
// rate, as a link whose capacity has returned does.
rt::Task<void> steady_viewer(std::shared_ptr<feedback::SessionFeedback> hub, std::shared_ptr<SessionTickBook> book,
                             std::shared_ptr<int> windows, Activity activity = Activity::Input) {
  std::uint64_t seq = 100;
  std::uint32_t fid = kKeyFid;
  std::optional<feedback::CapacityPlan> answered;
  co_await rt::sleep(100ms);  // between the estimator's passes: its reading is never of this very instant
  for (;;) {
    const std::uint64_t now = book->wall_now_us();
    if (activity == Activity::Input) {
      hub->lane_hooks().note_activity(now);
    } else {
      hub->lane_hooks().raise_base_media_mark(now);
    }
    {
      auto locked = hub->ledger_for(0, kEpoch)->lock();
      locked.ledger.record_handed_after_ingest(++fid, 100'000, now, now, false);  // 4 Mbit/s
      locked.ledger.credit_sec(now / 1'000'000, 500'000, 500'000);
    }
    (void)hub->lane_reports().apply_link_fb_at(
        {.sid = 0, .epoch = kEpoch, .pts = now - 10'000, .rfid = fid, .seq = seq}, now);
    ++seq;
    const auto plan = hub->capacity_plan().plan();
    if (plan && plan != answered) {
      answered = plan;
      const std::uint64_t bytes = std::uint64_t{plan->target_bps} / 8 / 4;  // a quarter second at the rate
      // As the hub queues it: the plan's trial id, then the lanes' train number.
      hub->capacity_outcomes().queue({plan->trial_id, bytes, bytes, 250'000, 250'000, 0,
                                      static_cast<std::uint32_t>(++*windows), plan->target_bps, true, true});
    }
    co_await rt::sleep(200ms);
  }
}

// The value of `key` in the last row that starts with `prefix`; none
// without such a row.
std::optional<std::uint64_t> last_field(const platform::log::testing::ScopedCapture& log, std::string_view prefix,
                                        std::string_view key) {
  std::optional<std::uint64_t> out;
  const std::string needle = " " + std::string(key) + "=";
  for (const std::string& line : log.lines()) {
    if (!line.starts_with(prefix)) continue;
    const auto at = line.find(needle);
    if (at == std::string::npos) continue;
    out = std::stoull(line.substr(at + needle.size()));
  }
  return out;
}

// The full passes over a real hub with reports flowing log the rate the
// viewer's reports demonstrate: the lane delivers 4 Mbit/s.
TEST(SessionTickBook, TheLadderRowsCarryTheRateTheViewersReportsShow) {
  platform::log::testing::ScopedCapture log;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, kEpoch);
    auto book = std::make_shared<SessionTickBook>(hub, 30, 8'000'000, nullptr);
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));
    auto windows = std::make_shared<int>(0);
    auto viewer = rt::spawn(steady_viewer(hub, book, windows));
    co_await rt::sleep(21s);  // warm-up, then full passes
    const auto rate = last_field(log, "ladder step=", "rate_kbps");
    const auto delivered = last_field(log, "budget ", "deliv_kbps");
    EXPECT_TRUE(rate.has_value()) << "no full pass logged";
    EXPECT_GE(rate.value_or(0), 3'600U);
    EXPECT_LE(rate.value_or(0), 4'400U);
    EXPECT_EQ(delivered, rate);
    viewer.abort();
    (void)co_await std::move(viewer);
    running.abort();
    (void)co_await std::move(running);
  }());
}

// The cut before a recovery key over the carrier's QUIC path: a path that
// lost nothing in the last 3 s cuts exactly one rung, however low the
// demonstrated rate; a lost packet, or no reading at all, cuts at least to
// the rung within 80 % of the demonstrated rate.
TEST(SessionTickBook, TheCutReadsTheCarriersQuicPath) {
  struct Case {
    const char* what;
    bool sampler;
    std::uint64_t lost;  // packets lost 1 s before the request
  };
  for (const Case c : {Case{"clean path", true, 0}, Case{"one lost packet", true, 1}, Case{"no sampler", false, 0}}) {
    platform::log::testing::ScopedCapture log;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto hub = feedback::SessionFeedback::create();
      hub->publish_lane(0, kEpoch);
      const auto [facts, tables, book] = cut_book(hub);
      auto lost = std::make_shared<std::uint64_t>(0);
      if (c.sampler) {
        EXPECT_TRUE(hub->carriers().install_quic_path_sampler([book = std::weak_ptr(book), lost]() {
          const auto held = book.lock();
          return held ? std::optional(quic_path::QuicPathSample{{}, held->wall_now_us(), *lost, 0, 20'000, 15'000})
                      : std::nullopt;
        }));
      }
      LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
      auto running = rt::spawn(std::move(est.task));
      co_await rt::sleep(10s);  // past warm-up
      *lost += c.lost;
      co_await rt::sleep(1s);

      (void)ask_for_recovery_key(*hub, *book, *tables);
      co_await rt::sleep(10ms);
      const auto budget = last_field(log, "WT recovery cut before key arm", "budget_bps");
      const auto demonstrated = last_field(log, "WT recovery cut before key arm", "jump_rate_bytesps");
      const auto path_lost = last_field(log, "WT recovery cut before key arm", "path_lost");
      const auto rungs = media_core::ladder::build_ladder(8'000'000);
      const std::size_t by_rate = media_core::ladder::rung_at_or_below_delivery(rungs, demonstrated.value_or(0), 80);
      EXPECT_GT(by_rate, 1U) << c.what << ": the demonstrated rate alone would cut deeper than one rung";
      const std::uint32_t expected = c.sampler && c.lost == 0 ? rungs[1] : rungs[std::max<std::size_t>(by_rate, 1)];
      EXPECT_EQ(budget, std::optional<std::uint64_t>(expected)) << c.what;
      EXPECT_EQ(path_lost, std::optional<std::uint64_t>(c.lost)) << c.what;
      EXPECT_EQ(*facts->armed, 1) << c.what;
      running.abort();
      (void)co_await std::move(running);
    }());
  }
}

// After the cut, a viewer whose link carries again: the hub's probe-capable,
// base-only primary lane runs the estimator's capacity passes, each probe is
// planned and its window confirmed, and the ladder climbs back to the top.
void climbs_after_a_cut(Activity activity) {
  platform::log::testing::ScopedCapture log;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, kEpoch);
    hub->audio_off = true;
    hub->probe_topology().set_wt_probe_capable(true);
    hub->probe_topology().set_wt_capacity_base_only(true);
    const auto [facts, tables, book] = cut_book(hub);
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));
    co_await rt::sleep(11s);

    (void)ask_for_recovery_key(*hub, *book, *tables);
    co_await rt::sleep(10ms);
    std::uint32_t cut = 0;
    EXPECT_TRUE(published_lanes(*hub, *book, &cut).has_value());
    EXPECT_LT(cut, 8'000'000U);

    auto windows = std::make_shared<int>(0);
    auto viewer = rt::spawn(steady_viewer(hub, book, windows, activity));
    co_await rt::sleep(60s);
    std::uint32_t climbed = 0;
    EXPECT_TRUE(published_lanes(*hub, *book, &climbed).has_value());
    EXPECT_GT(*windows, 0) << "no probe was planned";
    EXPECT_GE(log.count("ladder probe probe=\"Confirmed"), 1U);
    EXPECT_EQ(climbed, 8'000'000U) << "one confirmed rung at a time, back to the top";
    viewer.abort();
    (void)co_await std::move(viewer);
    running.abort();
    (void)co_await std::move(running);
  }());
}

TEST(SessionTickBook, AfterACutTheEstimatorProbesAndClimbsWhenCapacityReturns) { climbs_after_a_cut(Activity::Input); }

// A viewer that only watches: the base frames its lane queues are its
// activity, so the probes still find demand.
TEST(SessionTickBook, AWatchingViewersQueuedFramesAreActivityForTheClimb) {
  climbs_after_a_cut(Activity::QueuedBaseFrames);
}

}  // namespace
}  // namespace tavric_host::link_tick

#include "host/viewer_feedback/feedback/recovery_modes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/encoder_plan/encoder_plan.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/key_budget/frame_identity.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::feedback {
namespace {

using platform::env::Value;
using R = KeyframeReason;

constexpr std::uint64_t kAt = 1'000'000;
constexpr std::uint32_t kFid = 120;
constexpr std::uint64_t kGen = 9;

RecoverySwitches switches(std::optional<std::string> dc, std::optional<std::string> wt) {
  return {Value::of(std::move(dc)), Value::of(std::move(wt))};
}

TEST(RecoveryMode, ChosenFromTheSessionTheReasonAndTheSwitches) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::string name;
    bool dc;
    R reason;
    bool game;
    RecoverySwitches env;
    RecoveryMode mode;
  };
  const std::string not_text("\xff\xfe");
  const Case cases[] = {
      {"data channels, budget on", true, R::ClientRequest, false, switches("1", std::nullopt), RecoveryMode::DcBudget},
      {"data channels, lane damage", true, R::HostLaneDamage, false, switches("1", "0"), RecoveryMode::DcBudget},
      {"data channels, budget unset", true, R::ClientRequest, false, switches(std::nullopt, std::nullopt),
       RecoveryMode::Ordinary},
      {"budget must be exactly 1", true, R::ClientRequest, false, switches("1 ", std::nullopt), RecoveryMode::Ordinary},
      {"data channels never cut", true, R::HostLaneDamage, false, switches("0", std::nullopt), RecoveryMode::Ordinary},
      {"game mode arms at once", true, R::ClientRequest, true, switches("1", std::nullopt), RecoveryMode::Ordinary},
      {"a start-up key is never budgeted", true, R::PrimaryStartup, false, switches("1", std::nullopt),
       RecoveryMode::Ordinary},
      {"WebTransport lane damage, cut unset", false, R::HostLaneDamage, false, switches(std::nullopt, std::nullopt),
       RecoveryMode::WtCut},
      {"cut \"00\" is not \"0\"", false, R::HostLaneDamage, false, switches(std::nullopt, "00"), RecoveryMode::WtCut},
      {"cut not text stays on", false, R::HostLaneDamage, false, switches(std::nullopt, not_text), RecoveryMode::WtCut},
      {"cut off", false, R::HostLaneDamage, false, switches(std::nullopt, "0"), RecoveryMode::Ordinary},
      {"only lane damage is cut", false, R::CarrierOutage, false, switches("1", std::nullopt), RecoveryMode::Ordinary},
      {"game mode never cuts", false, R::HostLaneDamage, true, switches(std::nullopt, std::nullopt),
       RecoveryMode::Ordinary},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_recovery_mode(c.dc, c.reason, c.game, c.env), c.mode) << c.name;
}

// A ledger whose current full key is (kFid, kGen) with a failure and a
// discard of that key recorded at kAt.
LaneKeyRecords evidence_records() {
  LaneKeyRecords r;
  r.full_key = FullKey{4000, kFid, kGen};
  r.freshness = KeyFreshnessFailure{kFid, kGen, kAt};
  r.discard = DeliveredKeyDiscard{3, kGen, kFid, kAt};
  r.second_key_flag = true;
  return r;
}

TEST(RecoveryEvidence, CountsOnlyInItsWindowForTheCurrentKey) {
  struct Case {
    std::string name;
    void (*edit)(LaneKeyRecords&);
    std::uint64_t now;
    bool failure;
    bool discard;
  };
  const Case cases[] = {
      {"at the record", [](LaneKeyRecords&) {}, kAt, true, true},
      {"exactly five seconds later", [](LaneKeyRecords&) {}, kAt + 5'000'000, true, true},
      {"a microsecond too late", [](LaneKeyRecords&) {}, kAt + 5'000'001, false, false},
      {"stamped after now", [](LaneKeyRecords&) {}, kAt - 1, false, false},
      {"the key moved on", [](LaneKeyRecords& r) { r.full_key->key_fid = kFid + 1; }, kAt, false, false},
      {"another source generation", [](LaneKeyRecords& r) { r.full_key->key_source_gen = kGen + 1; }, kAt, false,
       false},
      {"no current key", [](LaneKeyRecords& r) { r.full_key.reset(); }, kAt, false, false},
      {"third flag set: no freshness failure", [](LaneKeyRecords& r) { r.third_key_flag = true; }, kAt, false, true},
      {"second flag clear: no discard", [](LaneKeyRecords& r) { r.second_key_flag = false; }, kAt, true, false},
      {"shared cell set: no discard", [](LaneKeyRecords& r) { r.first_shared_cell = true; }, kAt, true, false},
  };
  for (const auto& c : cases) {
    LaneKeyRecords records = evidence_records();
    c.edit(records);
    EXPECT_EQ(key_freshness_evidence(records, c.now).has_value(), c.failure) << c.name;
    EXPECT_EQ(delivered_key_discard(records, c.now).has_value(), c.discard) << c.name;
  }
}

TEST(RecoveryEvidence, TheCutKeyCountsForItsEpochAndTheCurrentKey) {
  LaneKeyRecords records = evidence_records();
  records.cut = LaneKeyRecords::CutKey{3, kFid, kGen, 77};
  EXPECT_TRUE(lane_cut_key(records, 3).has_value());
  EXPECT_FALSE(lane_cut_key(records, 4).has_value());
  records.cut->source_gen = kGen + 1;
  EXPECT_FALSE(lane_cut_key(records, 3).has_value());
}

TEST(RecoveryEvidence, DiagnosticForms) {
  EXPECT_EQ(debug_text(KeyFreshnessFailure{1, 2, 3}), "KeyFreshnessFailure { fid: 1, source_gen: 2, at_us: 3 }");
  EXPECT_EQ(debug_text(DeliveredKeyDiscard{1, 2, 3, 4}),
            "DeliveredKeyDiscard { epoch: 1, source_gen: 2, fid: 3, at_us: 4 }");
}

// Facts the test sets: the lane's records, whether the primary is owned
// elsewhere, whether plans settled and whether a key size is known.
struct ScriptedFacts final : RecoveryFacts {
  std::optional<LaneKeyRecords> records;
  bool owned_elsewhere = false;
  bool settled = true;
  bool size_known = false;
  bool primary_owned_elsewhere() override { return owned_elsewhere; }
  std::optional<LaneKeyRecords> lane_records(SessionFeedback&, std::uint32_t, std::uint32_t) override {
    return records;
  }
  bool key_settled(std::uint64_t) override { return settled; }
  bool key_size_known(std::uint32_t, std::uint64_t) override { return size_known; }
};

struct LogScope {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  LogScope() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  ~LogScope() { platform::log::testing::reset_global(); }
};

TEST(RecoveryRequest, EachModeEitherPostsOrArmsAndSaysWhy) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::string name;
    bool dc;
    std::optional<std::string> budget_env;
    std::optional<std::string> cut_env;
    R reason;
    std::optional<std::uint32_t> sid;  // given by the caller
    void (*script)(ScriptedFacts&);
    bool consumer;
    bool game;
    // Expected: queued for the consumer or armed, what it carries, the event.
    bool queued;
    testing::KeyExtras extras;
    std::string event;
  };
  const auto none = [](ScriptedFacts&) {};
  const auto evidence = [](ScriptedFacts& f) { f.records = evidence_records(); };
  const auto cut_pending = [](ScriptedFacts& f) {
    f.records = evidence_records();
    f.records->cut = LaneKeyRecords::CutKey{3, kFid, kGen, 77};
    f.settled = false;
  };
  const auto cut_settled = [](ScriptedFacts& f) {
    f.records = evidence_records();
    f.records->cut = LaneKeyRecords::CutKey{3, kFid, kGen, 77};
  };
  const auto discard_and_size = [](ScriptedFacts& f) {
    f.records = evidence_records();
    f.size_known = true;
  };
  const auto pinned = [](ScriptedFacts& f) { f.owned_elsewhere = true; };
  const KeyFreshnessFailure failure{kFid, kGen, kAt};
  const DeliveredKeyDiscard discard{3, kGen, kFid, kAt};
  const std::string posted = "DC recovery budget request posted";
  const std::string withheld = "DC recovery budget request withheld";
  const std::string cut_ordinary = "WT cut-before-key request armed ordinarily";
  const Case cases[] = {
      {"budget: a client request is posted", true, "1", {}, R::ClientRequest, 2, none, true, false, true, {}, posted},
      {"budget unset: armed", true, {}, {}, R::ClientRequest, 2, none, true, false, false, {}, ""},
      {"budget without a consumer: armed", true, "1", {}, R::ClientRequest, 2, none, false, false, false, {}, ""},
      {"budget: lane damage without evidence is withheld",
       true,
       "1",
       {},
       R::HostLaneDamage,
       2,
       none,
       true,
       false,
       false,
       {},
       withheld},
      {"budget: lane damage with fresh evidence is posted with it",
       true,
       "1",
       {},
       R::HostLaneDamage,
       2,
       evidence,
       true,
       false,
       true,
       {failure, {}, {}},
       posted},
      {"budget: stream 0 under a measurement pin is armed",
       true,
       "1",
       {},
       R::ClientRequest,
       0,
       pinned,
       true,
       false,
       false,
       {},
       ""},
      {"budget: another stream ignores the pin",
       true,
       "1",
       {},
       R::ClientRequest,
       2,
       pinned,
       true,
       false,
       true,
       {},
       posted},
      {"budget in game mode: armed", true, "1", {}, R::ClientRequest, 2, none, true, true, false, {}, ""},
      {"budget: no stream known: armed", true, "1", {}, R::ClientRequest, {}, none, true, false, false, {}, ""},
      {"cut off: armed, nothing said",
       false,
       {},
       "0",
       R::HostLaneDamage,
       2,
       discard_and_size,
       true,
       false,
       false,
       {},
       ""},
      {"cut: a discard and a key size: posted with the discard",
       false,
       {},
       {},
       R::HostLaneDamage,
       2,
       discard_and_size,
       true,
       false,
       true,
       {{}, discard, {}},
       posted},
      {"cut: a discard without a key size: armed",
       false,
       {},
       {},
       R::HostLaneDamage,
       2,
       evidence,
       true,
       false,
       false,
       {},
       cut_ordinary},
      {"cut: nothing on the ledger: armed",
       false,
       {},
       {},
       R::HostLaneDamage,
       2,
       none,
       true,
       false,
       false,
       {},
       cut_ordinary},
      {"cut: the cut's key still unsettled: armed with its plan",
       false,
       {},
       {},
       R::HostLaneDamage,
       2,
       cut_pending,
       true,
       false,
       false,
       {{}, {}, 77},
       ""},
      {"cut: the cut's key settled but never handed: a new key",
       false,
       {},
       {},
       R::HostLaneDamage,
       2,
       cut_settled,
       true,
       false,
       false,
       {},
       "WT cut before key re-ask"},
      {"WebTransport client request: armed",
       false,
       {},
       {},
       R::ClientRequest,
       2,
       discard_and_size,
       true,
       false,
       false,
       {},
       ""},
  };
  for (const auto& c : cases) {
    LogScope scope;
    platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", c.budget_env);
    platform::env::ScopedVar cut("TAVRIC_WT_CUT_BEFORE_KEY", c.cut_env);
    auto game = std::make_shared<game_mode::GameMode>();
    game->set(c.game);
    auto hub = SessionFeedback::create({}, {}, nullptr, game);
    hub->dc_session.store(c.dc);
    if (c.consumer) ASSERT_TRUE(hub->recovery_queue().attach_recovery_consumer());
    ScriptedFacts facts;
    c.script(facts);
    testing::FakeKeyProducer producer;
    producer.unit_gen = kGen;

    EXPECT_TRUE(request_recovery(*hub, facts, c.sid, 3, producer, c.reason, std::nullopt, kAt + 10)) << c.name;

    auto queued = hub->recovery_queue().take_recovery_requests();
    ASSERT_EQ(queued.size(), c.queued ? 1u : 0u) << c.name;
    ASSERT_EQ(producer.log->armed.size(), c.queued ? 0u : 1u) << c.name;
    if (c.queued) {
      EXPECT_EQ(queued[0].sid, *c.sid) << c.name;
      EXPECT_EQ(queued[0].epoch, 3u) << c.name;
      EXPECT_EQ(static_cast<testing::FakePreparedKey&>(*queued[0].prepared).extras(), c.extras) << c.name;
    } else {
      EXPECT_EQ(producer.log->armed_extras[0], c.extras) << c.name;
    }
    const std::vector<std::string> events = {posted, withheld, cut_ordinary, "WT cut before key re-ask"};
    for (const auto& e : events) EXPECT_EQ(scope.log->count(e), e == c.event ? 1u : 0u) << c.name << ": " << e;
  }
}

TEST(RecoveryRequest, NothingToPrepareAsksNothing) {
  platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", "1");
  auto hub = SessionFeedback::create();
  hub->dc_session.store(true);
  ASSERT_TRUE(hub->recovery_queue().attach_recovery_consumer());
  ScriptedFacts facts;
  testing::FakeKeyProducer producer;
  producer.can_prepare = false;
  EXPECT_FALSE(request_recovery(*hub, facts, 2, 3, producer, R::ClientRequest, std::nullopt, kAt));
  EXPECT_TRUE(hub->recovery_queue().take_recovery_requests().empty());
  EXPECT_TRUE(producer.log->armed.empty());
}

TEST(RecoveryRequest, AFullQueueArmsTheNewStreamsKeyButQueuesAWaitingStreams) {
  platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", "1");
  auto hub = SessionFeedback::create();
  hub->dc_session.store(true);
  ASSERT_TRUE(hub->recovery_queue().attach_recovery_consumer());
  ScriptedFacts facts;
  testing::FakeKeyProducer producer;
  for (std::uint32_t sid = 1; sid <= kMaxQueuedRecoveryStreams; ++sid) {
    ASSERT_TRUE(request_recovery(*hub, facts, sid, 1, producer, R::CarrierOutage, std::nullopt, kAt));
  }
  EXPECT_TRUE(producer.log->armed.empty());
  // A 33rd stream: armed at once. A queued stream: replaced in the queue.
  EXPECT_TRUE(request_recovery(*hub, facts, 99, 1, producer, R::CarrierOutage, std::nullopt, kAt));
  EXPECT_EQ(producer.log->armed.size(), 1u);
  EXPECT_TRUE(request_recovery(*hub, facts, 5, 2, producer, R::CarrierOutage, std::nullopt, kAt));
  EXPECT_EQ(producer.log->armed.size(), 1u);
  const auto queued = hub->recovery_queue().take_recovery_requests();
  ASSERT_EQ(queued.size(), kMaxQueuedRecoveryStreams);
  EXPECT_EQ(queued[4].sid, 5u);
  EXPECT_EQ(queued[4].epoch, 2u);
}

TEST(RecoveryRequest, TheBooksOwnEntryUsesThePreparedStream) {
  // Through the book, the stream comes from the preparation: known, the
  // request is posted; unknown, it is armed.
  platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", "1");
  for (const std::optional<std::uint32_t> sid : {std::optional<std::uint32_t>(4), std::optional<std::uint32_t>()}) {
    auto hub = SessionFeedback::create();
    hub->dc_session.store(true);
    ASSERT_TRUE(hub->recovery_queue().attach_recovery_consumer());
    testing::FakeKeyProducer producer;
    producer.sid = sid;
    EXPECT_TRUE(
        hub->actor_recovery().request_actor_recovery_evidence(1, producer, R::ClientRequest, KeyEvidence{7, 8}));
    EXPECT_EQ(hub->recovery_queue().take_recovery_requests().size(), sid ? 1u : 0u);
    EXPECT_EQ(producer.log->armed.size(), sid ? 0u : 1u);
  }
}

// ---- the records a real lane ledger holds ----

constexpr std::uint32_t kEpoch = 3;

// A ledger whose current full key (kFid, kGen) was handed at kAt.
void hand_key(ByteLedger& ledger) {
  ledger.begin_key_delivery(kFid);
  ledger.record_handed_after_ingest(kFid, 4000, kAt, kAt, false);
  ledger.note_handed_full_key(kFid, 4000, kGen, true, kAt, 8, kAt);
}

// The viewer's report: `rfid` received, decoded below the key with decoder
// generation `dgen`.
void report(ByteLedger& ledger, std::uint32_t rfid, std::uint64_t dgen, std::uint64_t now) {
  LinkReport r;
  r.rfid = rfid;
  r.dfid = kFid - 1;
  r.dgen = dgen;
  ledger.credit_link_report(r, now);
}

TEST(RecoveryEvidence, TheLedgerRecordsTheHandedKeyAndTheKeyAReplacedDecoderDropped) {
  struct Case {
    std::string name;
    void (*steps)(ByteLedger&);
    bool failure;
    std::optional<DeliveredKeyDiscard> discard;
  };
  const DeliveredKeyDiscard dropped{kEpoch, kGen, kFid, kAt + 300};
  const Case cases[] = {
      {"no key handed", [](ByteLedger&) {}, false, std::nullopt},
      {"a key handed, not yet received", hand_key, true, std::nullopt},
      {"the key received",
       [](ByteLedger& l) {
         hand_key(l);
         report(l, kFid, 1, kAt + 200);
       },
       false, std::nullopt},
      {"received, then the decoder replaced before it decoded the key",
       [](ByteLedger& l) {
         hand_key(l);
         report(l, kFid, 1, kAt + 200);
         report(l, kFid, 2, kAt + 300);
         report(l, kFid, 3, kAt + 400);  // the first move is the one recorded
       },
       false, dropped},
      {"decoder replaced while the key is still in delivery: the lane fails it itself",
       [](ByteLedger& l) {
         hand_key(l);
         l.cell_one()->store(true);
         report(l, kFid - 1, 1, kAt + 200);
         report(l, kFid - 1, 2, kAt + 300);
       },
       true, std::nullopt},
      {"a newer key handed after the drop",
       [](ByteLedger& l) {
         hand_key(l);
         report(l, kFid, 1, kAt + 200);
         report(l, kFid, 2, kAt + 300);
         l.note_handed_full_key(kFid + 30, 4000, kGen, true, kAt + 500, 8, kAt + 500);
       },
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    ByteLedger ledger;
    c.steps(ledger);
    const LaneKeyRecords records = key_records_of(ledger, kEpoch);
    EXPECT_EQ(key_freshness_evidence(records, kAt + 1'000).has_value(), c.failure) << c.name;
    EXPECT_EQ(delivered_key_discard(records, kAt + 1'000), c.discard) << c.name;
    EXPECT_FALSE(records.cut.has_value()) << c.name;
  }
}

// The process's facts, but with a known key size and no pin.
struct LedgerFacts final : RecoveryFacts {
  bool primary_owned_elsewhere() override { return false; }
  bool key_size_known(std::uint32_t, std::uint64_t) override { return true; }
};

TEST(RecoveryRequest, BothModesWeighWhatTheLanesLedgerRecorded) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::string name;
    bool dc;
    std::optional<std::string> budget_env;
    void (*steps)(ByteLedger&);
    bool queued;
    testing::KeyExtras extras;
  };
  const Case cases[] = {
      {"budget: the handed key is the freshness evidence",
       true,
       "1",
       hand_key,
       true,
       {KeyFreshnessFailure{kFid, kGen, kAt}, {}, {}}},
      {"budget: a received key is none",
       true,
       "1",
       [](ByteLedger& l) {
         hand_key(l);
         report(l, kFid, 1, kAt + 200);
       },
       false,
       {}},
      {"cut: the key a replaced decoder dropped is posted",
       false,
       std::nullopt,
       [](ByteLedger& l) {
         hand_key(l);
         report(l, kFid, 1, kAt + 200);
         report(l, kFid, 2, kAt + 300);
       },
       true,
       {{}, DeliveredKeyDiscard{kEpoch, kGen, kFid, kAt + 300}, {}}},
      {"cut: nothing dropped, armed", false, std::nullopt, hand_key, false, {}},
  };
  for (const auto& c : cases) {
    platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", c.budget_env);
    platform::env::ScopedVar cut("TAVRIC_WT_CUT_BEFORE_KEY", std::nullopt);
    auto hub = SessionFeedback::create();
    hub->dc_session.store(c.dc);
    ASSERT_TRUE(hub->recovery_queue().attach_recovery_consumer());
    SharedLedger ledger = hub->publish_lane(2, kEpoch);
    ASSERT_NE(ledger, nullptr);
    c.steps(ledger->lock().ledger);
    LedgerFacts facts;
    testing::FakeKeyProducer producer;
    producer.unit_gen = kGen;
    EXPECT_TRUE(request_recovery(*hub, facts, 2, kEpoch, producer, R::HostLaneDamage, std::nullopt, kAt + 1'000))
        << c.name;
    auto queued = hub->recovery_queue().take_recovery_requests();
    ASSERT_EQ(queued.size(), c.queued ? 1u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(static_cast<testing::FakePreparedKey&>(*queued[0].prepared).extras(), c.extras) << c.name;
    } else {
      EXPECT_EQ(producer.log->armed_extras.at(0), c.extras) << c.name;
    }
  }
}

// The facts know a stream's key size only from the host's chain tables they
// were handed, and only for the generation it was taken for.
TEST(RecoveryFacts, KnowAKeySizeFromTheHostsChainTablesForItsGeneration) {
  const auto tables = std::make_shared<chain_api::ChainTablesBook>([](std::uint32_t) {
    auto made = std::make_shared<chain_api::ChainTables>();
    made->key_sizes = std::make_shared<key_budget::KeySizeEstimates>();
    return made;
  });
  tables->tables(4)->key_sizes->note({90'000, 7, 1});
  RecoveryFacts facts({}, tables);
  EXPECT_TRUE(facts.key_size_known(4, 7));
  EXPECT_FALSE(facts.key_size_known(4, 8));
  EXPECT_FALSE(facts.key_size_known(5, 7));
  EXPECT_FALSE(RecoveryFacts().key_size_known(4, 7));
  // A hub handed the facts weighs its requests against them; one handed
  // none against the defaults.
  EXPECT_TRUE(SessionFeedback::create({}, {}, nullptr, nullptr, std::make_shared<RecoveryFacts>(facts))
                  ->context()
                  .recovery_facts->key_size_known(4, 7));
  EXPECT_FALSE(SessionFeedback::create()->context().recovery_facts->key_size_known(4, 7));
}

// A cut's plan generation settles only once the host's encoder plan says a
// key encoded under it went out; facts without a plan hold every one settled.
TEST(RecoveryFacts, AskTheHostsEncoderPlanWhetherACutsKeySettled) {
  auto plan = std::make_shared<encoder_plan::EncoderPlan>();
  chain_api::ChainHints hints;
  (void)plan->begin_rate_only_cut(1'000'000);
  (void)plan->publish(1'000'000, 60, false, 1'000'000, 1'000'000, hints);
  const auto cut = plan->finish_rate_only_cut(encoder_plan::CutStart{}).generation;
  ASSERT_EQ(cut, 1U);
  RecoveryFacts facts({}, nullptr, plan);
  EXPECT_FALSE(facts.key_settled(*cut));
  plan->note_key_delivered(*cut);
  EXPECT_TRUE(facts.key_settled(*cut));
  EXPECT_TRUE(RecoveryFacts().key_settled(*cut + 1));
}

}  // namespace
}  // namespace tavric_host::feedback

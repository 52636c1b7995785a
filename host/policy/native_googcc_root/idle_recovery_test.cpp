// Idle recovery as every reply's publication runs it: the requirement, the
// adoption of the revalidation's custody and its release once presented, the
// claims through the feedback with their retry window, the deferral while
// the producer withholds and the terminal outcomes.
#include "host/policy/native_googcc_root/idle_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"
#include "host/policy/native_googcc_root/plan_publication.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_root {
namespace {

using namespace std::chrono_literals;
using native_recovery_timeline::testing::RecordingScope;
using Row = native_recovery_timeline::testing::RecordingTimeline::Row;
using platform::log::Level;
using recovery_publication::NativeReceipt;

constexpr std::uint64_t kRoot = 7;
constexpr std::uint64_t kSource = 3;
// The scripted recovery owner's clock starts here too.
constexpr Instant kT{std::chrono::hours(1)};

constexpr const char* kCouldNotAcquire = "idle source revalidation could not acquire existing recovery custody";
constexpr const char* kExhaustedCap = "idle source revalidation exhausted original recovery owner cap";

class FakeIdle final : public IdleRecoveryPorts {
 public:
  bool applies = true;
  bool primary = true;
  std::optional<IdlePlan> plan;
  ProducerLookup lookup;
  // The reopening's answer: none reopens.
  std::optional<std::string_view> reopen_answer;
  std::vector<Instant> renewed;
  std::vector<Instant> reopened_at;

  bool admission_applies() override { return applies; }
  bool primary_source_work(const native_source_work::Work&) override { return primary; }
  std::optional<IdlePlan> primary_plan() override { return plan; }
  ProducerLookup primary_producer() override { return lookup; }
  // As the chain does: the renewal retires the revalidation of that receipt.
  void renew_after_presentation(const NativeReceipt& receipt, const recovery_publication::NativeReceiptState&,
                                Instant presented) override {
    renewed.push_back(presented);
    if (plan && plan->revalidation && plan->revalidation->same(receipt)) plan->revalidation.reset();
  }
  std::optional<std::string_view> reopen_after_withholding(Instant now, const native_source_work::Work&) override {
    reopened_at.push_back(now);
    return reopen_answer;
  }
  DiscoveryFacts discovery_facts(const native_source_work::Work&) override {
    return {.zero_marker_origin = "None",
            .discovery_owner_count = 1,
            .discovery_first_two = "[work 5]",
            .discovery = "work 5",
            .sampling = "none"};
  }
};

class FakePreparedKey final : public IdlePreparedKey {
 public:
  explicit FakePreparedKey(std::optional<NativeReceipt> answer) : answer_(std::move(answer)) {}
  std::optional<NativeReceipt> arm_native() && override { return answer_; }

 private:
  std::optional<NativeReceipt> answer_;
};

// Records each preparation (purpose, fresh); the test decides whether a key
// is prepared and what arming it answers.
class FakeProducer final : public IdleProducer {
 public:
  std::function<bool()> withhold;
  bool can_prepare = true;
  std::optional<NativeReceipt> native;
  mutable std::vector<std::pair<std::uint8_t, bool>> prepared;

  std::optional<bool> withholding() const override {
    if (!withhold) return std::nullopt;
    return withhold();
  }
  std::unique_ptr<IdlePreparedKey> prepare_with(std::uint8_t purpose, bool fresh) const override {
    prepared.emplace_back(purpose, fresh);
    if (!can_prepare) return nullptr;
    return std::make_unique<FakePreparedKey>(native);
  }
};

class Clock final : public PlanPorts {
 public:
  Instant at = kT;
  Instant now() override { return at; }
  std::expected<Instant, std::string> instant_at(std::uint64_t us) override {
    return kT + std::chrono::microseconds(us);
  }
  std::uint64_t wallclock_us() override { return 70'000'000; }
  void publish_source_service(const SourceService&) override {}
};

// A plan whose idle deadline has passed and which lists the session.
IdlePlan idle_plan() {
  IdlePlan plan;
  plan.services = {kRoot};
  plan.idle_deadline = kT - 1s;
  return plan;
}

// One session's publication with its idle-recovery ports, timeline and log.
struct Rig {
  Rig() {
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
    evidence.set_timeline_root(kRoot);
    idle.plan = idle_plan();
    idle.lookup = {.feedback = true, .producer = producer};
  }
  ~Rig() { platform::log::testing::reset_global(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // A reply at `at` after kT; with `feedback_us`, fresh feedback observed then.
  std::expected<void, std::string> reply(std::chrono::milliseconds at,
                                         std::optional<std::uint64_t> feedback_us = std::nullopt) {
    clock.at = kT + at;
    PlanReply r{.time_us = static_cast<std::uint64_t>(std::chrono::microseconds(at).count()),
                .encoder_target_bps = 1'000'000};
    if (feedback_us) {
      r.feedback_accepted = true;
      r.reader_observed_at_us = *feedback_us;
      r.feedback_packets = true;
    }
    return publish_plan_response(r, session, tracker, evidence);
  }

  // The producer arms the owner's next native claim.
  NativeReceipt arm_next_claim() {
    auto receipt = owner.owner.claim_native_with_source(kSource, owner.clock->wall_us, 15'000'000, {});
    EXPECT_TRUE(receipt);
    producer->native = *receipt;
    return *receipt;
  }

  std::vector<Row> idle_rows() const {
    std::vector<Row> out;
    for (const Row& row : timeline.timeline->rows()) {
      if (row.channel == 3) out.push_back(row);
    }
    return out;
  }
  std::vector<std::pair<Level, std::string>> logged(std::string_view prefix) const {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& e : log->events()) {
      if (e.payload.starts_with(prefix)) out.emplace_back(e.level, e.payload);
    }
    return out;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  RecordingScope timeline;
  recovery_publication::testing::ScriptedOwner owner;
  std::shared_ptr<FakeProducer> producer = std::make_shared<FakeProducer>();
  FakeIdle idle;
  Clock clock;
  native_source_work::Work work{5};
  std::shared_ptr<native_policy::Book> book = native_policy::Book::make();
  adaptive::NativeTxStats stats{native_policy::adaptive_book(book)};
  PlanSession session{.tx_stats = stats, .ports = &clock, .work = &work, .idle = &idle};
  FeedbackTracker tracker;
  SourceEvidence evidence;
};

TEST(IdleRecoveryRequirement, EveryConditionMustHold) {
  struct Case {
    const char* what;
    std::function<void(FakeIdle&, IdlePlan&)> edit;
    bool receipt_held;
    bool required;
  };
  const std::vector<Case> cases = {
      {"the idle deadline passed", [](FakeIdle&, IdlePlan&) {}, false, true},
      {"native source admission off", [](FakeIdle& p, IdlePlan&) { p.applies = false; }, false, false},
      {"not a primary source work", [](FakeIdle& p, IdlePlan&) { p.primary = false; }, false, false},
      {"the session is not served", [](FakeIdle&, IdlePlan& plan) { plan.services = {kRoot + 1}; }, false, false},
      {"held custody needs no listing", [](FakeIdle&, IdlePlan& plan) { plan.services.clear(); }, true, true},
      {"no idle deadline", [](FakeIdle&, IdlePlan& plan) { plan.idle_deadline.reset(); }, false, false},
      {"at the deadline", [](FakeIdle&, IdlePlan& plan) { plan.idle_deadline = kT; }, false, true},
      {"before the deadline", [](FakeIdle&, IdlePlan& plan) { plan.idle_deadline = kT + 1s; }, false, false},
      {"before the deadline, stale without a live service",
       [](FakeIdle&, IdlePlan& plan) {
         plan.idle_deadline = kT + 1s;
         plan.stale_check = true;
         plan.stale_at = kT;
       },
       false, true},
      {"before the deadline, stale check but a live service",
       [](FakeIdle&, IdlePlan& plan) {
         plan.idle_deadline = kT + 1s;
         plan.stale_check = true;
         plan.any_service_live = true;
         plan.stale_at = kT;
       },
       false, false},
  };
  for (const Case& c : cases) {
    FakeIdle ports;
    IdlePlan plan = idle_plan();
    c.edit(ports, plan);
    ports.plan = plan;
    EXPECT_EQ(requires_idle_recovery(ports, native_source_work::Work{5}, kRoot, c.receipt_held, kT), c.required)
        << c.what;
  }
  FakeIdle none;
  EXPECT_FALSE(requires_idle_recovery(none, native_source_work::Work{5}, kRoot, true, kT)) << "no source plan";
}

// Custody offered by the revalidation is adopted only while its output is
// live and unpresented; once its key is presented the session gives it up,
// the chain renews the revalidation and refusals are counted for 15 s.
TEST(IdleRecoveryCustody, TheRevalidationsLiveCustodyIsAdoptedAndReleasedOncePresented) {
  Rig rig;
  NativeReceipt offered = *rig.owner.owner.claim_native_with_source(kSource, rig.owner.clock->wall_us, 15'000'000, {});
  rig.idle.plan->revalidation = offered;
  ASSERT_TRUE(rig.reply(0ms));
  ASSERT_TRUE(rig.evidence.recovery.receipt);
  EXPECT_TRUE(rig.evidence.recovery.receipt->same(offered));
  EXPECT_EQ(rig.evidence.recovery.serial, offered.serial());
  EXPECT_TRUE(rig.producer->prepared.empty()) << "adopted, not claimed";

  ASSERT_TRUE(offered.published(4, 30));
  ASSERT_TRUE(offered.mark_presented(kT + 1s, kT + 1s));
  rig.producer->can_prepare = false;
  ASSERT_TRUE(rig.reply(2s));
  EXPECT_EQ(rig.idle.renewed, (std::vector<Instant>{kT + 1s}));
  EXPECT_EQ(rig.evidence.recovery.retry.retry_until(), kT + 16s);
  EXPECT_EQ(rig.evidence.recovery.retry.refusals(), 1u) << "the claim after it was refused inside the window";
  EXPECT_FALSE(rig.evidence.recovery.receipt);
}

TEST(IdleRecoveryCustody, RetiredOrPresentedCustodyIsNotAdopted) {
  struct Case {
    const char* what;
    std::function<void(const NativeReceipt&, recovery_publication::testing::ScriptedOwner&)> spoil;
  };
  const std::vector<Case> cases = {
      {"retired", [](const NativeReceipt&, auto& owner) { owner.owner.invalidate(); }},
      {"presented",
       [](const NativeReceipt& r, auto&) {
         r.published(4, 30);
         r.mark_presented(kT, kT);
       }},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Another chain generation's owner made the revalidation's claim.
    recovery_publication::testing::ScriptedOwner earlier;
    const NativeReceipt offered =
        *earlier.owner.claim_native_with_source(kSource, earlier.clock->wall_us, 15'000'000, {});
    c.spoil(offered, earlier);
    rig.idle.plan->revalidation = offered;
    const NativeReceipt claimed = rig.arm_next_claim();
    ASSERT_TRUE(rig.reply(0ms)) << c.what;
    ASSERT_TRUE(rig.evidence.recovery.receipt) << c.what;
    EXPECT_TRUE(rig.evidence.recovery.receipt->same(claimed)) << c.what << ": claimed through the feedback";
    EXPECT_EQ(rig.producer->prepared, (std::vector<std::pair<std::uint8_t, bool>>{{kIdleClaimPurpose, true}}))
        << c.what << ": a fresh key outside any window";
    const auto rows = rig.idle_rows();
    ASSERT_FALSE(rows.empty()) << c.what;
    EXPECT_EQ(rows.back().code, 30) << c.what;
    EXPECT_EQ(rows.back().values[0], claimed.serial()) << c.what;
  }
}

// Refused claims: inside the 15 s after a presented key they are counted
// (the first logged once with the time left, the later steps at debug);
// outside it, or once it ran out, custody cannot be acquired.
TEST(IdleRecoveryClaims, RefusalsAreCountedOnlyInsideTheWindowAfterAPresentedKey) {
  struct Case {
    const char* what;
    bool presented;
    std::vector<std::chrono::milliseconds> refused_at;  // after the presentation at kT + 1 s
    bool ends;
    std::vector<Level> step_levels;
  };
  const std::vector<Case> cases = {
      {"a refusal 3 s after the key", true, {3s}, false, {Level::warn}},
      {"further refusals in the window", true, {3s, 5s}, false, {Level::warn, Level::debug}},
      {"the window ran out after two refusals", true, {3s, 5s, 16s}, true, {Level::warn, Level::debug, Level::warn}},
      {"no key was ever presented", false, {3s}, true, {Level::warn}},
  };
  for (const Case& c : cases) {
    Rig rig;
    const NativeReceipt held = rig.arm_next_claim();
    ASSERT_TRUE(rig.reply(0ms)) << c.what;
    ASSERT_TRUE(rig.evidence.recovery.receipt) << c.what;
    if (c.presented) {
      ASSERT_TRUE(held.published(4, 30));
      ASSERT_TRUE(held.mark_presented(kT + 1s, kT + 1s));
    } else {
      rig.evidence.recovery.receipt.reset();  // custody lost without a presentation
    }
    rig.producer->can_prepare = false;
    std::expected<void, std::string> last;
    for (const auto at : c.refused_at) last = rig.reply(1s + at);

    EXPECT_EQ(last.has_value(), !c.ends) << c.what;
    if (c.ends) EXPECT_EQ(last.error(), kCouldNotAcquire) << c.what;
    std::vector<Level> levels;
    for (const auto& [level, line] : rig.logged("idle recovery custody claim refused")) {
      EXPECT_EQ(line, "idle recovery custody claim refused step=\"prepare\"") << c.what;
      levels.push_back(level);
    }
    EXPECT_EQ(levels, c.step_levels) << c.what;
    const auto retrying = rig.logged("native recovery claim refused after a presented key, retrying");
    if (c.presented) {
      EXPECT_EQ(
          retrying,
          (std::vector<std::pair<Level, std::string>>{{Level::warn,
                                                       "native recovery claim refused after a presented key, retrying "
                                                       "retry_ms_left=12000"}}))
          << c.what;
    } else {
      EXPECT_TRUE(retrying.empty()) << c.what;
    }
    using Lines = std::vector<std::pair<Level, std::string>>;
    const Lines window_ended =
        c.ends && c.presented ? Lines{{Level::warn, "native recovery claim retry window ended refusals=2"}} : Lines{};
    EXPECT_EQ(rig.logged("native recovery claim retry window ended"), window_ended) << c.what;
    EXPECT_EQ(rig.evidence.recovery.retry.terminal(), c.ends) << c.what;
    EXPECT_EQ(rig.idle_rows().back().code, c.ends ? 78 : 30) << c.what;
    EXPECT_EQ(rig.logged("native idle recovery discovery terminal snapshot").size(), c.ends ? 1u : 0u) << c.what;
  }
}

// Withholding drops the held custody and defers recovery; when it stops the
// revalidation is reopened (its refusal logged by its text) and the custody
// exhausted meanwhile is dropped quietly once. Custody exhausted again is
// terminal, and so is every later reply's feedback.
TEST(IdleRecoveryDeferral, WithholdingDefersAndTheReopenedCustodyIsDroppedQuietlyOnce) {
  Rig rig;
  rig.idle.reopen_answer = reopen_refusal(2);
  bool withholding = false;
  rig.producer->withhold = [&] { return withholding; };
  (void)rig.arm_next_claim();
  ASSERT_TRUE(rig.reply(0ms));
  ASSERT_TRUE(rig.evidence.recovery.receipt);

  withholding = true;
  ASSERT_TRUE(rig.reply(100ms));
  EXPECT_FALSE(rig.evidence.recovery.receipt) << "the held custody is dropped";
  EXPECT_EQ(rig.producer->prepared.size(), 1u) << "no claim while withheld";
  ASSERT_TRUE(rig.reply(200ms));
  EXPECT_EQ(rig.logged("native idle recovery deferral changed").size(), 1u) << "logged on a change only";

  // The owner is gone: whatever is claimed now is exhausted.
  {
    const auto gone = recovery_publication::Owner::make();
    const NativeReceipt orphan = *gone.claim_native_with_source(kSource, 1'000, 15'000'000, {});
    rig.producer->native = orphan;
  }
  withholding = false;
  ASSERT_TRUE(rig.reply(300ms)) << "the reopened revalidation's custody is dropped quietly";
  EXPECT_EQ(rig.idle.reopened_at, (std::vector<Instant>{kT + 300ms}));
  EXPECT_EQ(rig.logged("native idle recovery deferral changed"),
            (std::vector<std::pair<Level, std::string>>{
                {Level::info, "native idle recovery deferral changed withheld=true"},
                {Level::info, "native idle recovery deferral changed withheld=false"}}));
  EXPECT_EQ(rig.logged("native revalidation lease after withholding"),
            (std::vector<std::pair<Level, std::string>>{
                {Level::info, "native revalidation lease after withholding reopened=false reason=\"live_grant\""}}));
  EXPECT_FALSE(rig.evidence.recovery.receipt);
  EXPECT_FALSE(rig.evidence.recovery.reopen_pending);
  EXPECT_FALSE(rig.evidence.recovery.retry.terminal());
  EXPECT_EQ(rig.idle_rows().back(), (Row{kRoot, 3, 77, {}}));

  const auto ended = rig.reply(400ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kExhaustedCap);
  EXPECT_EQ(rig.idle_rows().back().code, 79);
  EXPECT_EQ(rig.idle_rows().back().values.size(), 6u);
  EXPECT_EQ(rig.logged("native idle recovery cap terminal snapshot").size(), 1u);
  EXPECT_EQ(rig.logged("native idle recovery discovery terminal snapshot").size(), 1u);

  const auto feedback = rig.reply(500ms, 450'000);
  ASSERT_FALSE(feedback);
  EXPECT_EQ(feedback.error(), "idle source recovery is terminal when feedback was observed");
  const auto service = rig.reply(600ms);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "idle source recovery is terminal when service was requested");
}

// A session whose viewer keeps the picture needs no idle recovery: its
// custody is kept while the owner still has a deadline for it, and nothing
// ends the publication.
TEST(IdleRecoveryCustody, WithoutARequirementHeldCustodyIsOnlyServiced) {
  Rig rig;
  (void)rig.arm_next_claim();
  ASSERT_TRUE(rig.reply(0ms));
  ASSERT_TRUE(rig.evidence.recovery.receipt);
  rig.idle.plan->idle_deadline = kT + 10s;
  ASSERT_TRUE(rig.reply(100ms));
  EXPECT_TRUE(rig.evidence.recovery.receipt) << "the owner still serves it";
  rig.owner.owner.invalidate();
  ASSERT_TRUE(rig.reply(200ms));
  EXPECT_FALSE(rig.evidence.recovery.receipt) << "nothing left to service";
  EXPECT_FALSE(rig.evidence.recovery.retry.terminal());
}

}  // namespace
}  // namespace tavric_host::native_googcc_root

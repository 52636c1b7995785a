// The session's idle-recovery ports over a scripted key producer behind the
// session feedback's actor recovery and a scripted primary ladder: what
// each port answers, and what the ladder is asked.
#include "host/sessions/signaling/idle_recovery_ports.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "host/media/native_source_work/ledger.h"
#include "host/policy/recovery_publication/ledger_receipt.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::signaling {
namespace {

using namespace std::chrono_literals;
namespace ngr = native_googcc_root;
namespace nsw = native_source_work;
namespace rp = recovery_publication;
using platform::runtime::Instant;

constexpr Instant kIdleT0 = Instant{} + 100s;

rp::NativeReceipt receipt_of(const rp::Owner& owner, std::uint64_t serial) {
  rp::NativeReceiptState state;
  state.serial = serial;
  return rp::NativeReceipt(state, owner);
}

// A ladder's grant receipt as capture keeps it: the ledger's link to the
// recovery owner's receipt, with the claim's state beside it.
class GrantReceipt final : public chain_ladder::NativeReceipt {
 public:
  explicit GrantReceipt(rp::NativeReceipt receipt) : link_(std::move(receipt)) {}
  std::uint64_t owner_identity() const override { return link_.owner_identity(); }
  bool owner_live() const override { return link_.owner_live(); }
  std::optional<nsw::ReceiptState> snapshot() const override { return link_.snapshot(); }
  std::array<std::uint64_t, 3> identity_figures() const override { return link_.identity_figures(); }
  void bind_timeline(std::optional<std::uint64_t> allocator) const override { link_.bind_timeline(allocator); }
  void output_refused(const nsw::NativeOutputRefusal& refusal, const nsw::NativeReceipt& expected) const override {
    link_.output_refused(refusal, expected);
  }
  chain_ladder::ReceiptSnapshot claim_snapshot() const override { return {}; }

 private:
  rp::LedgerReceipt link_;
};

nsw::RecoveryLimit limit_for(std::uint64_t session, bool live = true) {
  nsw::RecoveryLimit limit;
  limit.allowance.root = session;
  limit.allowance.live = std::make_shared<std::atomic<bool>>(live);
  limit.committed = std::make_shared<std::atomic<std::uint64_t>>(0);
  limit.send_until = kIdleT0 + 1s;
  return limit;
}

source_plan::SharedList<nsw::RecoveryLimit> limits_for(std::vector<nsw::RecoveryLimit> limits) {
  return std::make_shared<const std::vector<nsw::RecoveryLimit>>(std::move(limits));
}

struct FakeLadder final : PrimaryLadder {
  std::optional<source_plan::SourcePlan> plan;
  std::vector<std::tuple<std::uint64_t, chain_ladder::ReceiptRef, Instant>> renewed;
  std::vector<Instant> reopened;
  std::uint8_t reopen_code = 255;

  std::optional<source_plan::SourcePlan> source_plan() override { return plan; }
  bool renew_after_presentation(std::uint64_t generation, const chain_ladder::ReceiptRef& receipt,
                                Instant presented) override {
    renewed.emplace_back(generation, receipt, presented);
    return true;
  }
  std::uint8_t reopen_after_withholding(Instant now, const nsw::Work& /*work*/) override {
    reopened.push_back(now);
    return reopen_code;
  }
};

struct FakePreparedKey final : feedback::PreparedKey {
  std::optional<rp::NativeReceipt> armed;
  bool equivalent_to(const feedback::PreparedRecovery& /*queued*/) const override { return false; }
  void attach_evidence(const feedback::KeyEvidence& /*evidence*/) override {}
  bool arm() && override { return false; }
  std::optional<feedback::ArmedNativeKey> arm_native() && override {
    if (!armed) return std::nullopt;
    return feedback::ArmedNativeKey{.receipt = *armed, .is_current = [] { return true; }};
  }
};

struct FakeProducer final : feedback::KeyProducer {
  std::optional<bool> withhold;
  bool prepares = true;
  std::optional<rp::NativeReceipt> armed;
  mutable std::vector<std::pair<feedback::KeyframeReason, bool>> prepared;

  void set_checks(Check /*admission*/, Check /*withhold*/) override {}
  std::optional<bool> withholding() const override { return withhold; }
  std::unique_ptr<feedback::PreparedKey> prepare(feedback::KeyframeReason reason, bool loud) const override {
    prepared.emplace_back(reason, loud);
    if (!prepares) return nullptr;
    auto key = std::make_unique<FakePreparedKey>();
    key->armed = armed;
    return key;
  }
  bool native_key_pending() const override { return false; }
};

struct Ports {
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create();
  std::shared_ptr<FakeLadder> ladder = std::make_shared<FakeLadder>();
  std::shared_ptr<FakeProducer> producer = std::make_shared<FakeProducer>();
  nsw::Work work;
  bool listed = true;
  bool admission = true;

  SessionIdleRecoveryPorts make(bool with_ladder = true) {
    return SessionIdleRecoveryPorts(IdleRecoveryReadings{
        .feedback = hub,
        .ladder = with_ladder ? ladder : nullptr,
        .primary_owners = [this] { return listed ? std::vector<nsw::Work>{work} : std::vector<nsw::Work>{}; },
        .admission = [this] { return admission; }});
  }
  void attach(const std::shared_ptr<const feedback::KeyProducer>& p) {
    ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery(
        [p](std::uint32_t sid)
            -> std::optional<std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>> {
          if (sid != 0) return std::nullopt;
          return std::pair{std::uint32_t{1}, p};
        }));
  }
};

TEST(SessionIdleRecoveryPorts, ChainZerosProducerComesThroughTheSessionFeedbacksActorRecovery) {
  struct Case {
    const char* what;
    bool hub_kept;
    bool hook;
    bool producer;
    std::optional<bool> withhold;
    bool feedback;
    bool found;
  };
  const Case cases[] = {
      {"the session's feedback is gone", false, true, true, true, false, false},
      {"no actor recovery attached", true, false, true, true, true, false},
      {"the actor recovery has no producer for chain 0", true, true, false, true, true, false},
      {"a producer without a withhold check", true, true, true, std::nullopt, true, true},
      {"a producer that withholds", true, true, true, true, true, true},
      {"a producer that sends", true, true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ports p;
    p.producer->withhold = c.withhold;
    if (c.hook) p.attach(c.producer ? p.producer : nullptr);
    auto ports = p.make();
    if (!c.hub_kept) p.hub.reset();
    const ngr::ProducerLookup lookup = ports.primary_producer();
    EXPECT_EQ(lookup.feedback, c.feedback);
    ASSERT_EQ(lookup.producer != nullptr, c.found);
    if (c.found) EXPECT_EQ(lookup.producer->withholding(), c.withhold);
  }
}

TEST(SessionIdleRecoveryPorts, AClaimPreparesForItsPurposeAndArmsTheRecoveryOwnersReceipt) {
  const rp::Owner owner = rp::Owner::make();
  Ports p;
  p.attach(p.producer);
  auto ports = p.make();
  const auto producer = ports.primary_producer().producer;
  ASSERT_NE(producer, nullptr);

  p.producer->armed = receipt_of(owner, 41);
  auto key = producer->prepare_with(ngr::kIdleClaimPurpose, true);
  ASSERT_NE(key, nullptr);
  const auto armed = std::move(*key).arm_native();
  ASSERT_TRUE(armed.has_value());
  EXPECT_TRUE(armed->same(*p.producer->armed));

  // Inside the retry window no fresh key is asked for; a refused arm and a
  // refused preparation answer none.
  p.producer->armed.reset();
  key = producer->prepare_with(ngr::kIdleClaimPurpose, false);
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(std::move(*key).arm_native().has_value());
  p.producer->prepares = false;
  EXPECT_EQ(producer->prepare_with(ngr::kIdleClaimPurpose, true), nullptr);

  const std::vector<std::pair<feedback::KeyframeReason, bool>> expected{{feedback::KeyframeReason::NativeLag, true},
                                                                        {feedback::KeyframeReason::NativeLag, false},
                                                                        {feedback::KeyframeReason::NativeLag, true}};
  EXPECT_EQ(p.producer->prepared, expected);
}

TEST(SessionIdleRecoveryPorts, ThePrimaryPlanListsItsRevalidationsSessionsAndNeverAsksForRecovery) {
  const rp::Owner owner = rp::Owner::make();
  const rp::NativeReceipt grant_receipt = receipt_of(owner, 7);
  std::optional<rp::Owner> gone = rp::Owner::make();
  const rp::NativeReceipt orphaned = receipt_of(*gone, 8);
  gone.reset();

  auto revalidation = [](nsw::NativeReceipt link, std::vector<nsw::RecoveryLimit> limits) {
    return source_plan::NativeRevalidation{
        .token = {}, .receipt = std::move(link), .limits = limits_for(std::move(limits))};
  };
  struct Case {
    const char* what;
    std::optional<source_plan::NativeRevalidation> grant;
    std::vector<std::uint64_t> services;
    std::optional<rp::NativeReceipt> receipt;
    bool live;
  };
  const std::vector<Case> cases{
      {"no revalidation: the recovery limits' sessions", std::nullopt, {3}, std::nullopt, true},
      {"a revalidation's own sessions, with its owner's receipt",
       revalidation(rp::ledger_link(grant_receipt), {limit_for(5, false), limit_for(9)}),
       {5, 9},
       grant_receipt,
       true},
      {"a revalidation whose recovery owner is gone",
       revalidation(rp::ledger_link(orphaned), {limit_for(5, false)}),
       {5},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ports p;
    source_plan::SourcePlan plan;
    plan.source = 4;
    plan.recovery_limits = limits_for({limit_for(3)});
    plan.native_revalidation = c.grant;
    p.ladder->plan = plan;
    auto ports = p.make();
    const auto idle = ports.primary_plan();
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->services, c.services);
    EXPECT_EQ(idle->any_service_live, c.live);
    ASSERT_EQ(idle->revalidation.has_value(), c.receipt.has_value());
    if (c.receipt) EXPECT_TRUE(idle->revalidation->same(*c.receipt));
    // The plan keeps no idle-recovery deadline: a session it serves, whose
    // work is the primary's, is still never asked to recover.
    EXPECT_FALSE(idle->idle_deadline.has_value());
    EXPECT_FALSE(idle->stale_check);
    EXPECT_FALSE(ngr::requires_idle_recovery(ports, p.work, c.services.front(), false, kIdleT0));
    EXPECT_FALSE(ngr::requires_idle_recovery(ports, p.work, c.services.front(), true, kIdleT0));
  }

  Ports none;
  EXPECT_FALSE(none.make().primary_plan().has_value()) << "no plan";
  EXPECT_FALSE(none.make(false).primary_plan().has_value()) << "no ladder";
}

TEST(SessionIdleRecoveryPorts, APresentationRenewsTheBoundPlanAndDropsOnlyThePresentedGrant) {
  const rp::Owner owner = rp::Owner::make();
  const rp::NativeReceipt grant = receipt_of(owner, 7);
  const rp::NativeReceipt claimed = receipt_of(owner, 8);
  const auto grant_ref = std::make_shared<const GrantReceipt>(grant);
  Ports p;
  source_plan::SourcePlan plan;
  plan.source = 4;
  plan.native_revalidation = source_plan::NativeRevalidation{.token = {}, .receipt = grant_ref, .limits = nullptr};
  p.ladder->plan = plan;
  auto ports = p.make();

  ports.renew_after_presentation(grant, grant.snapshot(), kIdleT0);
  ports.renew_after_presentation(claimed, claimed.snapshot(), kIdleT0 + 1s);
  ASSERT_EQ(p.ladder->renewed.size(), 2u);
  EXPECT_EQ(std::get<0>(p.ladder->renewed[0]), 4u);
  EXPECT_EQ(std::get<1>(p.ladder->renewed[0]), grant_ref) << "the revalidation presented goes with its lease";
  EXPECT_EQ(std::get<2>(p.ladder->renewed[0]), kIdleT0);
  EXPECT_EQ(std::get<1>(p.ladder->renewed[1]), nullptr) << "a claim of its own leaves the revalidation";

  p.ladder->plan->source.reset();
  ports.renew_after_presentation(grant, grant.snapshot(), kIdleT0 + 2s);
  EXPECT_EQ(p.ladder->renewed.size(), 2u) << "an unbound plan has nothing to renew";
}

TEST(SessionIdleRecoveryPorts, AReopeningAnswersTheLaddersRefusalByItsText) {
  const std::vector<std::pair<std::uint8_t, std::optional<std::string_view>>> cases{
      {255, std::nullopt}, {1, "lease_still_open"}, {2, "live_grant"}, {9, "no_stale_envelope"}, {200, "unknown"}};
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    Ports p;
    p.ladder->reopen_code = code;
    auto ports = p.make();
    EXPECT_EQ(ports.reopen_after_withholding(kIdleT0, p.work), text);
    EXPECT_EQ(p.ladder->reopened, std::vector<Instant>{kIdleT0});
  }
  Ports p;
  EXPECT_EQ(p.make(false).reopen_after_withholding(kIdleT0, p.work), "no_ladder");
}

TEST(SessionIdleRecoveryPorts, ThePrimarySourceWorkIsTheBooksByIdentity) {
  Ports p;
  auto ports = p.make();
  EXPECT_TRUE(ports.primary_source_work(p.work));
  EXPECT_FALSE(ports.primary_source_work(nsw::Work{p.work.id})) << "another work of the same label";
  p.listed = false;
  EXPECT_FALSE(ports.primary_source_work(p.work));
  EXPECT_TRUE(ports.admission_applies());
  p.admission = false;
  EXPECT_FALSE(ports.admission_applies());
}

}  // namespace
}  // namespace tavric_host::signaling

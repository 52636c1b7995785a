// Native source admission as a capture run composes it: the chain handed a
// native policy (one viewer's ledger) and ladders, the run's admission ports,
// the run's sink hooks, and the stream's real recovery owner.
#include "host/capture/capture_mac/source_admission_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/internal/build.h"
#include "host/capture/capture_mac/testing/recovery_owner.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"
#include "host/policy/recovery_publication/ledger_receipt.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac {
namespace {

namespace nsa = native_source_admission;
namespace nsw = native_source_work;
namespace rp = recovery_publication;
using std::chrono::milliseconds;

// Ladders holding one scripted plan per stream; a grant is installed as the
// table installs it (one revision, key-only) and kept for inspection.
class ScriptedLadders final : public chain_ladder::Ladders {
 public:
  void ensure(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void bind_source(std::uint32_t, std::uint64_t) override {}
  std::uint32_t fps_cap(std::uint32_t) override { return 0; }
  // Returns a copy of the scripted plan, so a plan already handed out does not change when a later
  // grant rewrites the entry in `plans`. A stream without an entry gives none.
  std::optional<chain_ladder::SourcePlan> source_plan(std::uint32_t sid) override {
    const auto it = plans.find(sid);
    return it == plans.end() ? std::nullopt : std::optional(it->second);
  }
  chain_ladder::PlatformTargets targets(std::uint32_t) override { return {}; }
  // Keeps the generation and drops the stream id, so a test with several streams could not tell
  // their admissions apart here.
  void note_source_admitted(std::uint32_t, std::uint64_t generation) override { admitted.push_back(generation); }
  bool authorize_native_revalidation(std::uint32_t sid, std::uint64_t generation, std::uint64_t expected_revision,
                                     chain_ladder::Token token, chain_ladder::ReceiptRef receipt,
                                     std::vector<chain_ladder::RecoveryLimit> limits,
                                     const chain_ladder::RevalidationRequest& request, chain_ladder::Instant) override {
    // Looking up an unknown stream creates an empty entry. The comparison below then decides: a
    // grant is refused unless it quotes both the plan's current source generation and its current
    // revision.
    auto& plan = plans[sid];
    if (plan.source != generation || plan.revision != expected_revision) return false;
    source_plan::NativeRevalidation grant;
    // The token, receipt and limits are copied into the plan's grant here, because the `push_back`
    // at the end moves the originals into `grants`. Moving that step up would leave the plan with
    // emptied values.
    grant.token = source_plan::Token{token.owner, nullptr, token.identity};
    grant.receipt = receipt;
    grant.limits = std::make_shared<const std::vector<chain_ladder::RecoveryLimit>>(limits);
    plan.native_revalidation = grant;
    plan.native_key_only = true;
    // The new revision makes the grant visible as a plan change, and a second request that still
    // quotes the old revision is refused by the check above.
    plan.bump_revision();
    grants.push_back({std::move(token), std::move(receipt), std::move(limits), request});
    return true;
  }

  // One accepted request as the ladder received it. The token is kept whole, with the serial and
  // source generation the tests compare, while the plan holds a token rebuilt from its owner and
  // identity.
  struct Grant {
    chain_ladder::Token token;
    chain_ladder::ReceiptRef receipt;
    std::vector<chain_ladder::RecoveryLimit> limits;
    chain_ladder::RevalidationRequest request;
  };
  std::map<std::uint32_t, chain_ladder::SourcePlan> plans;
  std::vector<std::uint64_t> admitted;
  std::vector<Grant> grants;
};

// Wires the real admission ports, run hooks and recovery owner to a fake policy and scripted
// ladders, all on stream 0. Each test sets up a scene, calls `reserve` as the sink would for its
// next frame, then checks the decision, the viewer's ledger and what the ladders recorded.
class ComposedAdmission : public testing::SinkFixture {
 protected:
  ComposedAdmission() {
    chain_->hand_fact_sinks(fact_sinks);
    fact_sinks->install(0, fact_sink);
    chain_->hand_down(native_policy::Policy(policy), chain_ladder::ChainLadders(ladders), game_);
    // The build replaces the fixture's hooks with the run's own, bound to `admission`, and gives
    // the sink the same recovery owner that `claim` uses. A claim made by a test is therefore the
    // one the hook finds waiting.
    sink = build(0, [&](zc_sink::Build& b) {
      b.hooks = zc_base_run::internal::make_run_hooks(*chain_, admission);
      b.recovery_owner = recovery;
    });
    hooks = sink->hooks;
    // Known once the sink is built. Plans and claims must carry this generation, so scenes are set
    // up in the test bodies and not before the build.
    source = sink->built_gen;
  }
  ~ComposedAdmission() override { fact_sinks->uninstall(0, fact_sink); }

  // A plan offering a 2 Mbit/s base, and one native viewer with a fresh
  // 2 Mbit/s service under a 5 Mbit/s pacer.
  void plain_scene() {
    nsa::SourcePlan plan;
    plan.source = source;
    plan.revision = 1;
    plan.targets.base_bitrate_bps = 2'000'000;
    ladders->plans[0] = plan;
    // Stamped with the admission ports' own clock, so the service counts as fresh when the
    // decision reads that clock.
    nsw::testing::publish_service(work, admission->now(), 2'000'000, 5'000'000);
    policy->source_work = {work};
  }
  // A native key-recovery claim on the chain's source, standing `window`.
  rp::NativeReceipt claim(std::chrono::microseconds window = std::chrono::seconds(2)) {
    // Start and length are both in microseconds: the default window of 2 s is passed as 2'000'000.
    auto receipt = recovery->claim_native_with_source(source, media_core::frame::wallclock_us(),
                                                      static_cast<std::uint64_t>(window.count()));
    EXPECT_TRUE(receipt);
    return *receipt;
  }
  zc_sink::SourceReservation reserve() { return hooks->reserve_source_work(*sink, false); }

  // Declared first, so the switch is on before the other members of this class are made and is put
  // back after they are gone.
  platform::env::Switch<bool>::ScopedOverride on{nsa::switch_for_tests(), true};
  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy =
      std::make_shared<native_policy::testing::FakeNativePolicy>();
  std::shared_ptr<ScriptedLadders> ladders = std::make_shared<ScriptedLadders>();
  std::shared_ptr<chain_facts::ChainRecovery> recovery =
      std::make_shared<chain_facts::ChainRecovery>(rp::Owner::make());
  // Takes `recovery` in its initializer, so it must stay declared after it.
  std::shared_ptr<testing::OwnerFactSink> fact_sink = std::make_shared<testing::OwnerFactSink>(recovery);
  std::shared_ptr<chain_facts::SinkTable> fact_sinks = std::make_shared<chain_facts::SinkTable>();
  std::shared_ptr<source_admission_ports::ChainAdmissionPorts> admission =
      std::make_shared<source_admission_ports::ChainAdmissionPorts>(chain_);
  std::shared_ptr<zc_sink::ZcSink> sink;
  std::shared_ptr<zc_sink::SinkHooks> hooks;
  std::uint64_t source = 0;
  // The policy is given copies of this handle, yet the tests read the ledger through this one:
  // copies share one ledger.
  nsw::Work work;
};

TEST_F(ComposedAdmission, EachPrimaryFrameIsReservedInTheNativeViewersLedgerOrHeldBack) {
  plain_scene();
  {
    // The inner scope matters: the reservation holds its bytes while it lives, and the check after
    // the brace expects them returned.
    auto reservation = reserve();
    auto* reserved = std::get_if<nsa::Reserved>(&reservation.decision);
    ASSERT_NE(reserved, nullptr);
    ASSERT_EQ(reserved->work.size(), 1u);
    // 2'000'000 bit/s is 250'000 bytes a second; over 60 frames that is 4'166.67, rounded up to
    // 4'167.
    EXPECT_EQ(work.snapshot().total, 4'167u) << "one 60 fps frame of 2 Mbit/s reserved in the viewer's ledger";
    EXPECT_FALSE(reservation.selection) << "no recovery was waiting";
  }
  EXPECT_EQ(work.snapshot().total, 0u) << "the reservation went with the decision";
  EXPECT_EQ(ladders->admitted, std::vector<std::uint64_t>{source}) << "the ladder heard of the admission";
  EXPECT_EQ(admission->outcomes().of(0), 1u);

  // A congested viewer holds the frame back for every viewer.
  work.with_state([](nsw::State& s) { s.source_service.reset(); });
  auto held = reserve();
  ASSERT_TRUE(std::holds_alternative<nsa::Deferred>(held.decision));
  EXPECT_EQ(work.snapshot().total, 0u);
}

TEST_F(ComposedAdmission, FramesAdmissionDoesNotManageAreLeftAlone) {
  plain_scene();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> reset;
  };
  // Each case breaks one condition of a scene that would otherwise be managed, and its `reset`
  // restores it before the next, so a failure points to a single cause.
  const std::vector<Case> cases = {
      {"game mode", [&] { game_->set(true); }, [&] { game_->set(false); }},
      {"AV1 on the wire", [&] { chain_->hints().active_codec.store(chain_api::kActiveCodecAv1); },
       [&] { chain_->hints().active_codec.store(0); }},
      {"no native viewer", [&] { policy->source_work.clear(); }, [&] { policy->source_work = {work}; }},
      {"the switch off", [&] { nsa::set_enabled(false); }, [&] { nsa::set_enabled(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key request is waiting in every case. Without one, the check for an empty selection would
    // pass whatever admission did.
    const auto receipt = claim();
    c.set();
    auto reservation = reserve();
    EXPECT_TRUE(std::holds_alternative<nsa::Unmanaged>(reservation.decision));
    EXPECT_FALSE(reservation.selection) << "the key request is left for the encode path";
    EXPECT_EQ(work.snapshot().total, 0u);
    c.reset();
    // Ends this case's claim, which nothing took, so the next pass starts with its own.
    receipt.retire_pending(rp::Retirement{});
  }
}

TEST_F(ComposedAdmission, AWaitingRecoveryRidesTheAdmittedFrameAndADeferralHandsItBack) {
  plain_scene();
  const rp::NativeReceipt receipt = claim();
  {
    auto reservation = reserve();
    ASSERT_TRUE(std::holds_alternative<nsa::Reserved>(reservation.decision));
    ASSERT_TRUE(reservation.selection) << "the recovery selection goes on to the encoder";
    // Equal serials show that the selection carries this very claim and not a newly opened one.
    EXPECT_EQ(reservation.selection->serial(), receipt.serial());
  }
  // Dropped unused, the selection returned its claim; a deferred frame drops
  // it too, and the next capture can take it again.
  work.with_state([](nsw::State& s) { s.source_service.reset(); });
  auto held = reserve();
  ASSERT_TRUE(std::holds_alternative<nsa::Deferred>(held.decision));
  EXPECT_FALSE(held.selection);
  // Asks the recovery owner directly while `held` is still alive, so the claim must have come back
  // during the deferral itself and not when the decision is destroyed.
  auto again = recovery->take_key_request(source, false);
  ASSERT_TRUE(again.second) << "the claim is back with the chain";
  EXPECT_EQ(again.second->serial(), receipt.serial());
}

TEST_F(ComposedAdmission, ARecoveryKeyPassesOnARevalidationGrantFromTheLadder) {
  // The plan's one envelope expired 10 ms ago and it offers no base: only a
  // revalidation grant lets the recovery key through.
  nsa::testing::FakePorts scene;
  // The scene is built around the real ports' current time, so an envelope that is expired for the
  // fake is expired for the decision under test too.
  scene.clock = admission->now();
  nsa::testing::expired_envelope_scene(scene, work, source);
  // The fake ports serve just to build the plan. The decision runs through the real ports, which
  // read this copy from the ladders.
  ladders->plans[0] = scene.plans[0];
  policy->source_work = {work};
  policy->source_cap_bps = 10'000'000;
  const rp::NativeReceipt receipt = claim();

  auto reservation = reserve();
  ASSERT_EQ(ladders->grants.size(), 1u) << "the ladder was asked for the grant";
  const auto& grant = ladders->grants[0];
  EXPECT_NE(grant.token.owner, nullptr);
  EXPECT_EQ(grant.token.serial, receipt.serial());
  EXPECT_EQ(grant.token.source_generation, source);
  // `reservation` still holds the selection at this point, which keeps the claim held; the check
  // has to come before it goes out of scope.
  EXPECT_TRUE(grant.receipt->claim_snapshot().live()) << "the ladder sees the claim held and unpresented";
  EXPECT_EQ(grant.receipt->owner_identity(), rp::ledger_link(receipt)->owner_identity());
  ASSERT_EQ(grant.limits.size(), 1u);
  // The installed limit ends exactly where the requested window does, so the grant gives the key
  // no sending time beyond it.
  EXPECT_EQ(grant.limits[0].send_until, grant.request.window_end);

  auto* reserved = std::get_if<nsa::Reserved>(&reservation.decision);
  ASSERT_NE(reserved, nullptr) << "the key is admitted on the grant";
  ASSERT_EQ(reserved->work.size(), 1u);
  EXPECT_TRUE(reserved->work[0].source_frame()->recovery_limit()) << "bound to the grant's limit";
  ASSERT_TRUE(reservation.selection);
  EXPECT_EQ(reservation.selection->serial(), receipt.serial());
  // Dropping the work alone empties the ledger, although the decision and its selection are still
  // alive: the bytes belong to the work items.
  reserved->work.clear();
  EXPECT_EQ(work.snapshot().total, 0u);
}

}  // namespace
}  // namespace tavric_host::capture_mac

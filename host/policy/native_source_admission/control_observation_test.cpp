/*
 * Checks when a registered wake fires, which streams yield primary works and what a plan leaves in
 * a receipt. Each test scripts the fake ports, takes an observation or makes a decision, then
 * moves a revision and reads the counter. Since works hold wakes weakly, whether a test keeps its
 * wake in a local or passes a temporary is part of what it checks.
 */
#include "host/policy/native_source_admission/control_observation.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/source_admission.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"

namespace tavric_host::native_source_admission {
namespace {

using std::chrono::milliseconds;

class ControlObservations : public ::testing::Test {
 protected:
  void SetUp() override {
    ports = std::make_shared<testing::FakePorts>();
    SourcePlan plan;
    plan.source = 42;
    plan.revision = 3;
    ports->plans[0] = plan;
  }
  // The returned pointer is the sole owner of the callback. A test that expects a work to call it
  // later must keep it in a local.
  ControlWake counting_wake() {
    return std::make_shared<const std::function<void()>>([this] { ++woken; });
  }
  // With admission off managed_stream answers false and no primary works are listed; as a member,
  // the override lasts for the whole test.
  platform::env::Switch<bool>::ScopedOverride on{switch_for_tests(), true};
  std::shared_ptr<testing::FakePorts> ports;
  int woken = 0;
};

TEST_F(ControlObservations, ADeferredCaptureWakesOnAControlRevisionBump) {
  Work w;
  native_source_work::testing::publish_service(w, ports->clock, 2'000'000, 5'000'000);
  w.with_state([](native_source_work::State& s) { s.source_service.reset(); });  // refuses: no service
  ports->works = {w};
  ports->plans[0].targets.base_bitrate_bps = 1'000'000;
  auto result = reserve_source(ports, 0, 42, milliseconds(20), nullptr);
  auto* deferred = std::get_if<Deferred>(&result.decision);
  ASSERT_NE(deferred, nullptr);
  // Held in a local so that the work's weak reference can still be locked at the bump.
  const auto wake = counting_wake();
  deferred->deferral.controls.register_wake(wake);
  EXPECT_EQ(woken, 0);
  testing::bump_control_revision(w);
  EXPECT_EQ(woken, 1) << "woken before the due time";
}

TEST_F(ControlObservations, AnObservationStaleAtRegisterWakesInsideIt) {
  Work w;
  ports->works = {w};
  const auto observation = ControlObservation::primary(ports, 0);
  testing::bump_control_revision(w);  // the bump comes before the registration
  // A temporary wake is enough, as the call comes before register_wake returns. The plan is still
  // at revision 3, so the count of 1 comes from the work alone.
  observation.register_wake(counting_wake());
  EXPECT_EQ(woken, 1);
}

TEST_F(ControlObservations, APlanRevisionBumpWakes) {
  Work w;
  ports->works = {w};
  const auto observation = ControlObservation::primary(ports, 0);
  // The fixture's plan names no services and so has no trial; the one listed work is what brings
  // the plan part in.
  ASSERT_TRUE(observation.plan());
  observation.register_wake(counting_wake());
  ports->bump_plan(0);
  EXPECT_EQ(woken, 1);
}

TEST_F(ControlObservations, AClosedWorkInstallsNothing) {
  Work w;
  ports->works = {w};
  // Without a plan no plan watch is registered, so only the work could raise the counter.
  ports->plans.clear();
  const auto observation = ControlObservation::primary(ports, 0);
  w.close_because("explicit-or-lifecycle");
  observation.register_wake(counting_wake());
  // The flag shows directly that no waiter was installed. The counter alone could not, since the
  // temporary wake is gone before the bump.
  EXPECT_FALSE(w.with_state([](native_source_work::State& s) { return s.allocation_waiter_set; }));
  testing::bump_control_revision(w);
  EXPECT_EQ(woken, 0);
}

TEST_F(ControlObservations, ASecondRegisterReplacesAndADroppedWakeIsNeverCalled) {
  Work w;
  ports->works = {w};
  ports->plans.clear();
  const auto observation = ControlObservation::primary(ports, 0);
  int first = 0;
  auto first_wake = std::make_shared<const std::function<void()>>([&] { ++first; });
  observation.register_wake(first_wake);
  // The revision has not moved since the capture, so this registration installs too and overwrites
  // the work's single waiter slot.
  observation.register_wake(counting_wake());
  // Drops the last strong reference to the first wake; the second went with its temporary.
  first_wake.reset();
  testing::bump_control_revision(w);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(woken, 0) << "the second wake was dropped by its owner too";
}

TEST_F(ControlObservations, PrimaryOwnersOnlyForAManagedStream) {
  ports->works = {Work{}};
  EXPECT_EQ(bounded_primary_owners(*ports, 0).size(), 1u);
  // The ports still list the work, so it is the gate on sid that empties the answer.
  EXPECT_TRUE(bounded_primary_owners(*ports, 1).empty());
  ports->game = true;
  EXPECT_TRUE(bounded_primary_owners(*ports, 0).empty());
}

TEST_F(ControlObservations, ContentDemandSaysWhetherANativeOwnerIsPresent) {
  // Demand is noted even without works; only the native flag differs between the two calls.
  note_content_demand(*ports, 0, 42);
  ports->works = {Work{}};
  note_content_demand(*ports, 0, 42);
  ASSERT_EQ(ports->content_notes.size(), 2u);
  EXPECT_FALSE(ports->content_notes[0].native);
  EXPECT_TRUE(ports->content_notes[1].native);
}

TEST_F(ControlObservations, RecordingWithoutAReceiptDoesNothingAndAPlanIsObserved) {
  // Returns at the null check, before the plan is looked at.
  record_source_plan(nullptr, PlanObservationKind::Start, ports->plans[0], nullptr, ports->clock);
  auto receipt = std::make_shared<testing::FakeReceipt>();
  SourcePlan plan = ports->plans[0];
  plan.native_key_only = true;
  record_source_plan(receipt, PlanObservationKind::Refused, plan, nullptr, ports->clock);
  ASSERT_EQ(receipt->observations.size(), 1u);
  const auto& o = receipt->observations[0];
  EXPECT_EQ(o.kind, PlanObservationKind::Refused);
  ASSERT_TRUE(o.plan);
  EXPECT_EQ(o.plan->revision, 3u);
  EXPECT_EQ(o.plan->source, 42u);
  EXPECT_TRUE(o.plan->native_key_only);
  // No selection was passed and the plan holds no grant, so the match keeps its default.
  EXPECT_FALSE(o.plan->grant_matches);
}

}  // namespace
}  // namespace tavric_host::native_source_admission
